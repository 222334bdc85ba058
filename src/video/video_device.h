// video_device: the record of one open local capture device and what both capture
// interfaces (v4l1_capture for the first-generation Video4Linux, v4l2_capture for
// Video4Linux2) use on it: the palette numbers of the frames a device delivers, the
// signal mask held while waiting for the driver, and the automatic brightness step. The
// device registry and the per-frame dispatch (video_common) create, share and free the
// records; the interfaces fill them. This module calls nothing else of the video code.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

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
    int v4l2 = 0;                 // 1: Video4Linux2, 0: Video4Linux
    void* v4l2_private = nullptr; // src_v4l2_t of v4l2_capture
    int size_map = 0;
    int v4l_fmt = 0;
    unsigned char* v4l_buffers[2] = {nullptr, nullptr};
    int v4l_curbuffer = 0, v4l_maxbuffer = 0;
    int v4l_bufsize = 0;
    bool v4l_size_warned = false; // a camera of another size was refused (logged once)
};

// One automatic brightness step on the last good frame: 1 when viddev->brightness
// changed (the caller writes it to the device), else 0.
int vid_do_autobright(context* cnt, video_dev* viddev);
