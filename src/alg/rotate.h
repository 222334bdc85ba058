// rotate: turns captured frames by 90, 180 or 270 degrees right after capture, so that
// the rest of the camera thread sees the upright picture. Set up by the camera thread
// set-up, used by the capture code of local and network cameras.
#pragma once

struct context;

#include "alg/rotdata.h"

// Sets up cnt->rotate_data and swaps imgs.width/height for 90 and 270 degrees.
void rotate_init(context* cnt);
// Rotates one captured frame in place; 0, or -1 when degrees is not 90, 180 or 270.
int rotate_map(context* cnt, unsigned char* map);
// Frees the work buffer.
void rotate_deinit(context* cnt);
