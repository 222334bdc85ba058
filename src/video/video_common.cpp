#include "video/video_common.h"

#include "core/kestal.h"

// The capture registry fills these in; until then no source opens.
void vid_init() {}
void vid_cleanup() {}
int vid_start(context*) { return -1; }
int vid_next(context*, unsigned char*) { return -1; }
void vid_close(context* cnt) { cnt->video_dev = -1; }
