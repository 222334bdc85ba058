// video_device: the record of one open local capture device and what both capture
// interfaces (v4l1_capture for the first-generation Video4Linux, v4l2_capture for
// Video4Linux2) use on it: the palette numbers of the frames a device delivers, the
// signal mask held while waiting for the driver, the capture size, and the automatic
// brightness step. The device registry and the per-frame dispatch (video_common)
// create, share and free the records; the source of the device (the interface's row,
// capture_source.h) fills them. This module calls nothing else of the video code.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "video/capture_source.h"

struct context;

// Blocks the signals the process handles while the thread queues and waits for the
// driver; the previous mask comes back when the object goes (or on restore()).
struct signal_block {
    sigset_t old;
    bool active = true;
    signal_block();
    void restore();
    ~signal_block() { restore(); }
    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;
};

// Palette numbers of the frames a device delivers (v4l_fmt); VIDEO_PALETTE_GREY (1) and
// VIDEO_PALETTE_YUV420P (15), the camera's own image types, are in core/kestal.h.
enum {
    VIDEO_PALETTE_RGB24 = 4,
    VIDEO_PALETTE_YUV422 = 7,
    VIDEO_PALETTE_YUYV = 8,
};

// One open local capture device, owned by the list of open devices. Created by the
// vid_start that first names its path, freed by the vid_close of its last user.
struct video_dev {
    video_dev* next = nullptr;
    int usage_count = 0;          // under vid_mutex
    int fd = -1;
    char* video_device = nullptr; // the device path (own copy)
    int input = 0;                // -1: the device's default input
    int norm = 0;                 // 0 PAL, 1 NTSC, 2 SECAM, 3 PAL NC
    int width = 0, height = 0;
    int open_width = 0, open_height = 0;   // the size asked for at open
    int start_width = 0, start_height = 0; // the size negotiated at open (frames come in it)
    int brightness = 0, contrast = 0, saturation = 0, hue = 0; // 0: never written
    int power_line_frequency = -1;                              // -1: never written
    unsigned long freq = 0;       // kHz, 0: none
    int tuner_number = 0;
    int fps = 0;
    pthread_mutex_t mutex;        // the turn lock, held by the owner across calls
    pthread_mutexattr_t attr;
    // Read without the turn lock by threads deciding whether they must wait for it:
    // atomic so that the read is not a data race. Only the holder writes them.
    std::atomic<int> owner{-1};   // threadnr of the thread whose turn it is, -1 none
    std::atomic<int> frames{0};   // frames left in the current turn
    // The interface that drives the device (the row that took it) and its state:
    // written under vid_mutex before the device is listed, then read by the camera
    // thread whose turn it is.
    capture_ctx src;
    int v4l_fmt = 0;              // palette of the frames the device delivers
};

// One automatic brightness step on the last good frame: 1 when viddev->brightness
// changed (the caller writes it to the device), else 0.
int vid_do_autobright(context* cnt, video_dev* viddev);
// The size a camera captures in: the unrotated size of its frames (the rotation swaps
// width and height for 90 and 270 degrees); before the rotation is set up, the image
// size.
void vid_capture_size(const context* cnt, int* width, int* height);
