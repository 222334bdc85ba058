// video_common: the registry of capture devices shared by camera threads, and the
// per-frame dispatch to a network camera or a local device.
#pragma once

struct context;

// Once by the main thread before any camera thread starts / after they all ended.
void vid_init();
void vid_cleanup();
// Opens or joins the camera's frame source: the handle (>= 0), -1 when it did not open,
// -2 when the configured size is not a multiple of 8.
int vid_start(context* cnt);
// Captures one frame into `map` (imgs.size bytes): 0 a frame, > 0 no frame this time,
// < 0 the source failed and is to be closed.
int vid_next(context* cnt, unsigned char* map);
// Leaves the frame source.
void vid_close(context* cnt);
