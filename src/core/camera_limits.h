// camera_limits: the range of the options from which a camera thread sizes its buffers.
#pragma once

struct context;

// Largest frame rate, picture side and image ring a camera runs with.
enum {
    CAMERA_MAX_FRAMERATE = 100,
    CAMERA_MIN_SIDE = 8,
    CAMERA_MAX_SIDE = 8192,
    CAMERA_MAX_RING = 1000, // pre_capture + minimum_motion_frames
};
// Largest total size of the image ring's pictures, in MiB.
constexpr long long CAMERA_MAX_RING_MIB = 1024;

// Brings framerate, width, height, pre_capture and minimum_motion_frames into the range
// that the buffers sized from them can hold, whoever set them (files, web control),
// logging a warning that names each option changed and the value used. The ring's
// memory is checked once the picture size is known (imgs.size set). Returns the number
// of options changed.
int camera_limit_options(context* cnt);
