// alg_despeckle: the despeckle filter over the changed pixels (erosion and dilation in
// the order conf.despeckle_filter gives) and the labelling of the changed areas.
#pragma once

#include "camera/context.h"

// Marks, in imgs.labels, the areas larger than the threshold (added to the area number).
constexpr int LABEL_ABOVE_MARK = 32768;
// Highest area number in imgs.labels. Area numbers start at 2 (1 = unchanged pixel);
// when a frame holds more areas than fit below the mark, the later areas all share
// this number, so that the mark never collides with an area number. Their sizes,
// marks and the counters are still taken per area.
constexpr int LABEL_MAX_NUMBER = LABEL_ABOVE_MARK - 1;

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
