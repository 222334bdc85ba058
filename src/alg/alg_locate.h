// alg_locate: the centre and size of the moving area, and its marking in a picture.
#pragma once

#include "camera/context.h"

// ---- location and marking (alg_locate.cpp) ----
void alg_locate_center_size(images* imgs, int width, int height, coord* cent);
void alg_draw_location(coord* cent, images* imgs, int width, unsigned char* new_img, int style,
                       int mode, int process_thisframe);
void alg_draw_red_location(coord* cent, images* imgs, int width, unsigned char* new_img,
                           int style, int mode, int process_thisframe);
