// alg: motion detection on the luma plane: differencing against the reference frame,
// despeckle and labelling, noise and threshold tuning, smart mask, light-switch and
// switch filters, and location and marking of the moving area. Called by the camera
// frame loop on processed frames.
#pragma once

struct context;
struct coord;
struct images;

enum { REFERENCE_UPDATE = 0, REFERENCE_RESET = 1 };

int alg_diff(context* cnt, unsigned char* new_img);
int alg_diff_standard(context* cnt, unsigned char* new_img);
void alg_update_reference_frame(context* cnt, int action);
int alg_despeckle(context* cnt, int olddiffs);
void alg_noise_tune(context* cnt, unsigned char* new_img);
void alg_threshold_tune(context* cnt, int diffs, int motion);
void alg_tune_smartmask(context* cnt);
int alg_lightswitch(context* cnt, int diffs);
int alg_switchfilter(context* cnt, int diffs, unsigned char* newimg);
void alg_locate_center_size(images* imgs, int width, int height, coord* cent);
void alg_draw_location(coord* cent, images* imgs, int width, unsigned char* new_img, int style,
                       int mode, int process_thisframe);
void alg_draw_red_location(coord* cent, images* imgs, int width, unsigned char* new_img,
                           int style, int mode, int process_thisframe);
