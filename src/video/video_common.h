// video_common: the one frame source behind every camera thread. The registry of open
// local capture devices (shared by the camera threads that name the same path, which
// take turns on it), the per-frame dispatch to a network camera or a local device, and
// the rotation of captured frames. The device record and what both capture interfaces
// use on it are in video_device.h.
//
// Callers: the main thread (vid_init/vid_cleanup around the camera threads), the camera
// thread set-up (vid_start) and its frame loop (vid_next, vid_close).
#pragma once

struct context;

// Once by the main thread before any camera thread starts / after they all ended.
void vid_init();
void vid_cleanup();
// Opens or joins the camera's frame source and sets the camera's image size and type:
// the handle (>= 0), -1 when it did not open, -2 when the configured size is not a
// multiple of 8; other negative values come from netcam_start.
int vid_start(context* cnt);
// Captures one frame into `map` (imgs.size bytes), rotated when the camera has a
// rotation: 0 a frame, > 0 no frame this time, < 0 the source failed and is to be
// closed.
int vid_next(context* cnt, unsigned char* map);
// Leaves the frame source; the handle becomes -1.
void vid_close(context* cnt);
