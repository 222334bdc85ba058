// video_common: the one frame source behind every camera thread. The dispatch to the
// camera's source (a row of the capture registry, chosen once at vid_start: see
// capture_source.h), run by the network camera framework (netcam.h) or by the registry
// of open local capture devices kept here (shared by the camera threads that name the
// same path, which take turns on it), and the rotation of captured frames. The device
// record and what both local interfaces use on it are in video_device.h.
//
// Callers: the main thread (vid_init/vid_cleanup around the camera threads), the camera
// thread set-up (vid_start, vid_first_frame) and its frame loop (vid_next, vid_close,
// vid_picture_taken_us).
#pragma once

#include <stdint.h>

struct context;

// Once by the main thread before any camera thread starts / after they all ended.
void vid_init();
void vid_cleanup();
// Opens or joins the camera's frame source and sets the camera's image size and type:
// the handle (>= 0), -1 when it did not open, -2 when the configured size is not a
// multiple of 8; other negative values come from netcam_start.
int vid_start(context* cnt);
// Captures one frame into `map` (imgs.size bytes), rotated when the camera has a
// rotation, and when `clean` is given (imgs.size bytes) the same frame into it too, in
// the pass that fills `map` where the source can: 0 a frame, > 0 no frame this time,
// < 0 the source failed and is to be closed. `clean` is written only with 0.
int vid_next(context* cnt, unsigned char* map, unsigned char* clean = nullptr);
// The camera's first frame after vid_start, for its reference: the picture a network
// camera was measured with, or the next frame. Results as vid_next.
int vid_first_frame(context* cnt, unsigned char* map);
// When the picture of the frame vid_next delivered last was taken from a network
// camera's capture thread (CLOCK_MONOTONIC microseconds, after any wait for it), so
// that the frame loop paces from there; 0 for a local device.
int64_t vid_picture_taken_us(const context* cnt);
// Leaves the frame source; the handle becomes -1.
void vid_close(context* cnt);
