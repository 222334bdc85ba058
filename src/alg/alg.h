// alg: motion detection on the luma plane: differencing against the reference frame,
// despeckle and labelling, noise and threshold tuning, smart mask, light-switch and
// switch filters, and location and marking of the moving area. Called by the camera
// frame loop on processed frames; everything runs on the camera thread and works only
// on the buffers of its context (no allocation, no state of its own).
#pragma once

#include "core/context.h" // REF_BLOCK, the pixels per byte of imgs.ref_dyn_blocks

// Actions of alg_update_reference_frame; any value other than REFERENCE_UPDATE resets.
enum { REFERENCE_UPDATE = 1, REFERENCE_RESET = 2 };

// Marks, in imgs.labels, the areas larger than the threshold (added to the area number).
constexpr int LABEL_ABOVE_MARK = 32768;
// Highest area number in imgs.labels. Area numbers start at 2 (1 = unchanged pixel);
// when a frame holds more areas than fit below the mark, the later areas all share
// this number, so that the mark never collides with an area number. Their sizes,
// marks and the counters are still taken per area.
constexpr int LABEL_MAX_NUMBER = LABEL_ABOVE_MARK - 1;

// ---- differencing and reference frame (alg.cpp) ----
// Sampled pre-check (about 10,000 pixels): 1 when more than max_n_changes of the
// samples (scaled by the step) differ by more than the noise level, else 0.
int alg_diff_fast(context* cnt, int max_n_changes, unsigned char* new_img);
// Pre-check, then the full comparison; 0 when the pre-check sees too little change
// (nothing is written then), else the result of alg_diff_standard.
int alg_diff(context* cnt, unsigned char* new_img);
// Full comparison of every luma pixel with the reference; rewrites imgs.out and raises
// imgs.smartmask_buffer; returns the number of changed pixels.
int alg_diff_standard(context* cnt, unsigned char* new_img);
// REFERENCE_UPDATE follows imgs.image_virgin while holding out the motion image; any
// other action copies the whole frame and clears imgs.ref_dyn.
void alg_update_reference_frame(context* cnt, int action);

// ---- despeckle and labelling (alg_despeckle.cpp) ----
// Runs conf.despeckle_filter over imgs.out; the new changed-pixel count, or olddiffs
// when the filter holds no filter letter.
int alg_despeckle(context* cnt, int olddiffs);
// Morphology in place with three rows of `buffer` (3 x width bytes) as the row window.
// `flag` is the border value of the erosions. Each returns the non-zero interior pixels.
int erode9(unsigned char* img, int width, int height, void* buffer, unsigned char flag);
int erode5(unsigned char* img, int width, int height, void* buffer, unsigned char flag);
int dilate9(unsigned char* img, int width, int height, void* buffer);
int dilate5(unsigned char* img, int width, int height, void* buffer);
// Labels the 4-connected areas of imgs.out into imgs.labels (uses imgs.labelsize and
// imgs.common_buffer as work space); returns the summed size of the areas above the
// threshold, or the size of the largest area when none is above.
int alg_labeling(context* cnt);
// Scan-line seed fill over the non-zero pixels of `out` whose label is `oldvalue`,
// setting them to `newvalue`; returns the number of pixels set. Its stack holds 10,000
// segments: areas of more complex shape are filled only in part.
int iflood(int x, int y, int width, int height, unsigned char* out, int* labels, int newvalue,
           int oldvalue);

// ---- tuning and false-alarm filters (alg_tune.cpp) ----
void alg_noise_tune(context* cnt, unsigned char* new_img);
void alg_threshold_tune(context* cnt, int diffs, int motion);
void alg_tune_smartmask(context* cnt);
int alg_lightswitch(context* cnt, int diffs);
int alg_switchfilter(context* cnt, int diffs, unsigned char* newimg);

// ---- location and marking (alg_locate.cpp) ----
void alg_locate_center_size(images* imgs, int width, int height, coord* cent);
void alg_draw_location(coord* cent, images* imgs, int width, unsigned char* new_img, int style,
                       int mode, int process_thisframe);
void alg_draw_red_location(coord* cent, images* imgs, int width, unsigned char* new_img,
                           int style, int mode, int process_thisframe);

// ---- comparison kernels, exposed for the tests and the benchmark ----
struct alg_diff_args {
    const unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* mask;            // or none
    const unsigned char* smartmask_final; // read when smart
    int* smartmask_buffer;                // raised when smart and accumulate
    unsigned char* out;                   // luma plane only
    int n;                                // pixels
    int noise;
    int smart;      // smart mask on
    int accumulate; // no event in progress: raise smartmask_buffer
};
enum { ALG_PATH_SCALAR = 0, ALG_PATH_SSE2 = 1, ALG_PATH_AVX2 = 2, ALG_PATH_BEST = -1 };
// 1 when the processor and the build offer the path.
int alg_path_available(int path);
// For the tests and the benchmark: runs every detection kernel (comparison, reference
// update, despeckle, the helpers) through `path` from now on, or through the best path
// the processor offers again with ALG_PATH_BEST; -1 when the path is not available.
// The daemon never calls it: its kernels are chosen once at start.
int alg_select_kernels(int path);
// The full comparison of the luma plane through one code path; the changed pixels.
int alg_diff_kernel(const alg_diff_args* a, int path);
// Highest accept_timer of the update (the frame rate gives at most 50): a counter runs
// to one above it, which must fit in the byte of imgs.ref_dyn.
constexpr int REF_ACCEPT_MAX = 254;
// The reference update of n luma pixels through one code path. smf and blocks may be
// none; blocks (n / REF_BLOCK + 1 bytes) is 0 for each block of REF_BLOCK pixels whose
// counters are all 0, and is kept so by the update; the dyn bytes of such a block are
// stale, and are not read. accept_timer is taken within 0 .. REF_ACCEPT_MAX.
void alg_reference_kernel(unsigned char* ref, const unsigned char* cur, const unsigned char* out,
                          const unsigned char* smf, unsigned char* dyn, unsigned char* blocks,
                          int n, int threshold_ref, int accept_timer, int path);
