// camera_limits: the range of the options from which a camera thread sizes its buffers.
#pragma once

#include <cstddef>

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
// Largest picture a source holds as the camera sent it, before it is converted to the
// camera's format: one of the largest size at 3 bytes a pixel (8-bit 4:4:4 or RGB), so
// that every size within the bounds of width and height fits in the usual formats.
constexpr long long CAMERA_MAX_PICTURE_BYTES = (long long)CAMERA_MAX_SIDE * CAMERA_MAX_SIDE * 3;

// Brings framerate, width, height, pre_capture and minimum_motion_frames into the range
// that the buffers sized from them can hold, whoever set them (files, web control),
// logging a warning that names each option changed and the value used. The ring's
// memory is checked once the picture size is known (imgs.size set). Returns the number
// of options changed.
int camera_limit_options(context* cnt);

// Checks a picture size that comes from outside the configuration (a camera's picture,
// a stream, a driver's answer) before anything is sized from it: each side within the
// bounds of the width and height options, and one frame of YUV 4:2:0 within the ring's
// byte bound. Every capture source asks here. 0 when a camera can run with it;
// otherwise -1, and `why` (n bytes) says what is wrong, for the caller's message,
// which names the source. Logs nothing.
int camera_size_check(long long width, long long height, char* why, size_t n);
