// image_ring: the ring of recent frames with pre- and post-capture, the hand-over of
// event frames to the outputs, and the event picture (preview).
#pragma once

struct context;
struct image_data;

// Changes the number of ring entries (may postpone the change to a later frame).
void image_ring_resize(context* cnt, int new_size);
// Frees every entry and the ring.
void image_ring_destroy(context* cnt);
// Hands marked entries on, oldest first; at most max_images (~0u: no limit).
void process_image_ring(context* cnt, unsigned int max_images);
// Handles a frame with motion; `dev` is the frame source handle.
void motion_detected(context* cnt, int dev, image_data* img);
// Makes `img` the preview picture.
void image_save_as_preview(context* cnt, image_data* img);
