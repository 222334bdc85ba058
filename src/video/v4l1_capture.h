// v4l1_capture: the first-generation Video4Linux interface, for older capture devices
// that do not answer as Video4Linux2 devices and for the older video loopback driver.
// This machine's headers no longer carry it, so the requests and structures the daemon
// uses are written out here, with the kernel's names, field order and request numbers
// (type 'v'). Only what the daemon issues is defined. The first-generation source
// (v4l1_source) captures through it, driven by the device registry (video_common) as
// the Video4Linux2 source is.
#pragma once

#include <linux/videodev2.h> // VIDEO_MAX_FRAME, shared by both interfaces
#include <stdint.h>
#include <sys/ioctl.h>

#include "video/capture_source.h"

// video_capability::type bits
constexpr int VID_TYPE_MONOCHROME = 0x100;

// Palettes are VIDEO_PALETTE_* of core/kestal.h and video_device.h.

// video_tuner::flags: frequencies in units of 1/16 kHz instead of 62.5 kHz
constexpr uint32_t VIDEO_TUNER_LOW = 8;

struct video_capability {
    char name[32];
    int type;
    int channels;
    int audios;
    int maxwidth, maxheight;
    int minwidth, minheight;
};

struct video_channel {
    int channel;
    char name[32];
    int tuners;
    uint32_t flags;
    uint16_t type;
    uint16_t norm;
};

struct video_tuner {
    int tuner;
    char name[32];
    unsigned long rangelow, rangehigh;
    uint32_t flags;
    uint16_t mode;
    uint16_t signal;
};

struct video_picture {
    uint16_t brightness;
    uint16_t hue;
    uint16_t colour;
    uint16_t contrast;
    uint16_t whiteness;
    uint16_t depth;
    uint16_t palette;
};

struct video_clip;
struct video_window {
    uint32_t x, y;
    uint32_t width, height;
    uint32_t chromakey;
    uint32_t flags;
    struct video_clip* clips;
    int clipcount;
};

struct video_mbuf {
    int size;
    int frames;
    int offsets[VIDEO_MAX_FRAME];
};

struct video_mmap {
    unsigned int frame;
    int height, width;
    unsigned int format;
};

#define VIDIOCGCAP _IOR('v', 1, struct video_capability)
#define VIDIOCGCHAN _IOWR('v', 2, struct video_channel)
#define VIDIOCSCHAN _IOW('v', 3, struct video_channel)
#define VIDIOCGTUNER _IOWR('v', 4, struct video_tuner)
#define VIDIOCGPICT _IOR('v', 6, struct video_picture)
#define VIDIOCSPICT _IOW('v', 7, struct video_picture)
#define VIDIOCGWIN _IOR('v', 9, struct video_window)
#define VIDIOCSWIN _IOW('v', 10, struct video_window)
#define VIDIOCSFREQ _IOW('v', 15, unsigned long)
#define VIDIOCSYNC _IOW('v', 18, int)
#define VIDIOCMCAPTURE _IOW('v', 19, struct video_mmap)
#define VIDIOCGMBUF _IOR('v', 20, struct video_mbuf)

struct context;
struct config;
struct video_dev;

// The source of devices that answer only the first-generation interface, tried when
// the Video4Linux2 source refuses a device; its private state is the v4l1_state.
extern const capture_source v4l1_source;

// The first-generation interface's state of a device: the driver's frame memory.
struct v4l1_state {
    int size_map = 0;                                    // bytes mapped
    unsigned char* v4l_buffers[2] = {nullptr, nullptr};  // frames 0 and 1 in the mapping
    int v4l_curbuffer = 0, v4l_maxbuffer = 0;            // frame captured last, frames
    int v4l_bufsize = 0;                                 // bytes of one captured frame
    bool v4l_size_warned = false; // a camera of another size was refused (logged once)
};

// Selects input, norm and tuner frequency, maps the driver's frame memory and starts
// the first capture in the first palette the driver accepts: the mapping, or null
// (logged; nothing left mapped).
unsigned char* v4l_start(video_dev* viddev, int width, int height, int input, int norm,
                         unsigned long freq, int tuner_number);
// Before each capture: switches the device to the camera's input, norm and frequency
// when they differ (skipping roundrobin_skip frames), and applies the picture controls.
// 0, or 1 when the camera's size is not the device's (no frame can be taken).
int v4l_set_input(context* cnt, video_dev* viddev, unsigned char* map, int width, int height,
                  config* conf);
// One frame into `map` with two-frame double buffering: 0, or -1 when starting the
// capture or waiting for it failed.
int v4l_next(video_dev* viddev, unsigned char* map, int width, int height);
// Writes the changed picture settings.
void v4l_picture_controls(context* cnt, video_dev* viddev);
