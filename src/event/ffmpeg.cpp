#include "event/ffmpeg.h"

// The movie encoder fills this in.
void ffmpeg_init() {}
