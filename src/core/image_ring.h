// image_ring: the ring of recent frames of one camera. The frame loop writes each new
// frame into the next entry and the event steps mark entries; this module hands marked
// entries, oldest first, to the outputs (EVENT_IMAGE_DETECTED), keeps movies at a
// steady frame rate with filler frames, starts events at a triggering frame
// (motion_detected) and keeps the one picture that represents an event (the preview).
// Everything runs on the camera thread that owns the context.
#pragma once

struct context;
struct image_data;

// No limit for process_image_ring.
constexpr unsigned int IMAGE_RING_ALL = ~0u;

// Changes the number of ring entries. While an event runs, or while the newest entry is
// not the last one both sizes share, nothing changes and the caller asks again at the
// next frame. Ring positions always lie within the ring afterwards.
void image_ring_resize(context* cnt, int new_size);
// Frees every entry and the ring; current_image becomes none.
void image_ring_destroy(context* cnt);
// Hands marked entries on, oldest first; at most max_images (IMAGE_RING_ALL: no limit).
void process_image_ring(context* cnt, unsigned int max_images);
// Handles a frame with motion or emulated motion; `dev` is the frame source handle.
// Starts the event when `img` has FRAME_TRIGGER and none is in progress.
void motion_detected(context* cnt, int dev, image_data* img);
// Makes `img` the preview picture (a full copy into the preview's own buffer).
void image_save_as_preview(context* cnt, image_data* img);
// An event movie is being written (movie open, or the external pipe in use and open).
bool image_ring_movie_running(const context* cnt);
