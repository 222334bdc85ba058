// v4l2_capture: capture from local devices through the Video4Linux2 interface:
// capabilities, input, norm and tuner selection, the palette table and its negotiation,
// the size negotiation, picture controls, four memory-mapped streaming buffers, and per
// frame dequeue, conversion to planar YUV 4:2:0 and requeue; and the Video4Linux2
// source (v4l2_source), which the device registry (video_common) drives on the camera
// thread that holds the device's turn.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <sys/time.h>

#include "netcam/netcam_log_limit.h"
#include "video/capture_source.h"

struct context;
struct config;
struct video_dev;
template <class T>
struct sync_word;

constexpr int MMAP_BUFFERS = 4;     // buffers requested
constexpr int MIN_MMAP_BUFFERS = 2; // fewer granted is a failure

struct video_image_buff {
    unsigned char* ptr = nullptr; // the mapping
    int content_length = 0;       // bytes used in the last dequeue
    size_t size = 0;              // mapped length
    size_t used = 0;              // bytes used in the last dequeue
    struct timeval image_time = {};
};

// The source of Video4Linux2 devices, the first tried on a device; its private state is
// the src_v4l2_t.
extern const capture_source v4l2_source;

// The state of one Video4Linux2 device (the private state of its source).
struct src_v4l2_t {
    int fd = -1;
    unsigned int fps = 0;
    struct v4l2_capability cap = {};
    struct v4l2_format src_fmt = {};
    struct v4l2_format dst_fmt = {};  // the format in use; selects the conversion
    struct v4l2_requestbuffers req = {};
    struct v4l2_buffer buf = {};      // the buffer last dequeued
    video_image_buff* buffers = nullptr;
    int pframe = -1;                  // index of the buffer last dequeued, -1 none
    bool held = false;                // buf is dequeued and not yet given back
    bool monotonic = false;           // the driver stamps buffers with CLOCK_MONOTONIC
    bool size_warned = false;         // the size mismatch has been logged
    netcam_log_limit corrupt_log;     // corrupt compressed frames, logged a few times
    unsigned int ctrl_flags = 0;
    struct v4l2_queryctrl* controls = nullptr;
    const sync_word<unsigned int>* finish = nullptr;
};

// Sets up `viddev` for streaming in the state of its source: non-null on success; null
// (nothing left mapped) on failure. May rewrite the camera's input, norm and frequency.
void* v4l2_start(context* cnt, video_dev* viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number);
// Switches the device to the camera's input, norm, frequency and size when they
// differ (skipping the frames of the old input), then applies the picture controls.
void v4l2_set_input(context* cnt, video_dev* viddev, unsigned char* map, int width, int height,
                    config* conf);
// One frame into `map`: 0 a frame; 1 none this time; 2 a corrupt compressed frame;
// -1 the device failed.
int v4l2_next(context* cnt, video_dev* viddev, unsigned char* map, int width, int height);
// Stops streaming and closes the descriptor.
void v4l2_close(video_dev* viddev);
// Unmaps the buffers and frees what the start queried (the state ends with the source).
void v4l2_cleanup(video_dev* viddev);
