// The capture device registry and the per-frame dispatch.
//
// Locks: vid_mutex guards the list `viddevs`, its `next` links and every usage_count;
// it is held only briefly and never while waiting for a device's turn lock. A device's
// `mutex` is held by the camera thread whose round-robin turn it is, across
// roundrobin_frames calls of vid_next.
#include "video/video_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "alg/rotate.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "netcam/netcam.h"
#include "netcam/netcam_retry.h"
#include "video/v4l1_capture.h"
#include "video/v4l2_capture.h"
#include "video/v4l2_sys.h"
#include "video/video_device.h"

namespace {

pthread_mutex_t vid_mutex = PTHREAD_MUTEX_INITIALIZER;
video_dev* viddevs = nullptr;

const char* device_path(context* cnt)
{
    return is_set(cnt->conf.video_device) ? cnt->conf.video_device : "/dev/video0";
}

// The camera's image type and sizes for frames the device delivers in `v4l_fmt`.
void set_image_format(context* cnt, int v4l_fmt)
{
    images& imgs = cnt->imgs;
    switch (v4l_fmt) {
    case VIDEO_PALETTE_GREY:
        images_set_geometry(&imgs, imgs.width, imgs.height, VIDEO_PALETTE_GREY);
        break;
    case VIDEO_PALETTE_RGB24:
    case VIDEO_PALETTE_YUV422:
    case VIDEO_PALETTE_YUYV:
    case VIDEO_PALETTE_YUV420P:
        // converted to 4:2:0 on capture
        images_set_geometry(&imgs, imgs.width, imgs.height, VIDEO_PALETTE_YUV420P);
        break;
    default:
        break;
    }
}

// REQUIRES: vid_mutex held.
video_dev* find_device_locked(int fd, video_dev** prev)
{
    video_dev* p = nullptr;
    for (video_dev* d = viddevs; d; p = d, d = d->next)
        if (d->fd == fd) {
            if (prev)
                *prev = p;
            return d;
        }
    return nullptr;
}

void free_device(video_dev* dev)
{
    pthread_mutexattr_destroy(&dev->attr);
    pthread_mutex_destroy(&dev->mutex);
    free(dev->video_device);
    dev->~video_dev();
    free(dev);
}

// The first-generation Video4Linux interface is tried when a device does not answer as
// a Video4Linux2 device.
int v4l1_start(video_dev* dev, int width, int height, int input, int norm, unsigned long freq,
               int tuner_number)
{
    return v4l_start(dev, width, height, input, norm, freq, tuner_number) ? 0 : -1;
}

int vid_v4lx_start(context* cnt)
{
    static const char* const prefix = "vid_v4lx_start";
    config& conf = cnt->conf;
    int width = conf.width, height = conf.height;
    if (width % 8) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: config image width (%d) is not modulo 8",
                   prefix, width);
        return -2;
    }
    if (height % 8) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: config image height (%d) is not modulo 8",
                   prefix, height);
        return -2;
    }
    const char* path = device_path(cnt);

    pthread_mutex_lock(&vid_mutex);
    cnt->imgs.width = width;
    cnt->imgs.height = height;

    for (video_dev* dev = viddevs; dev; dev = dev->next) {
        if (strcmp(dev->video_device, path) == 0) {
            dev->usage_count++;
            // Frames come in the size negotiated at open. A camera asking for the size
            // the driver adjusted gets the adjusted one, as the first camera did.
            if (dev->start_width && width == dev->open_width && height == dev->open_height) {
                cnt->imgs.width = dev->start_width;
                cnt->imgs.height = dev->start_height;
            }
            set_image_format(cnt, dev->v4l_fmt);
            int fd = dev->fd;
            pthread_mutex_unlock(&vid_mutex);
            return fd;
        }
    }

    // A missing device is tried again every 10 s by the frame loop: its lines are
    // bounded like any repeated failure.
    netcam_log_limit* lim = &cnt->source_start_log;
    netcam_log_limited_type(lim, NTC, TYPE_VID, NO_ERRNO, "%s: Using videodevice %s and input %d",
                            prefix, path, (int)conf.input);
    video_dev* dev = new (mymalloc(sizeof(video_dev))) video_dev();
    size_t n = strlen(path) + 1;
    dev->video_device = (char*)mymalloc(n);
    memcpy(dev->video_device, path, n);

    // close-on-exec: event commands and the encoder pipe must not keep the device open
    int fd = v4l2_sys()->open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        netcam_log_limited_type(lim, ERR, TYPE_VID, SHOW_ERRNO,
                                "%s: Failed to open video device %s", prefix, path);
        free(dev->video_device);
        dev->~video_dev();
        free(dev);
        pthread_mutex_unlock(&vid_mutex);
        return -1;
    }

    pthread_mutexattr_init(&dev->attr);
    pthread_mutex_init(&dev->mutex, &dev->attr);
    dev->usage_count = 1;
    dev->fd = fd;
    dev->input = conf.input;
    dev->norm = conf.norm;
    dev->width = dev->open_width = width;
    dev->height = dev->open_height = height;
    dev->freq = conf.frequency;
    dev->tuner_number = conf.tuner_number;
    dev->brightness = dev->contrast = dev->saturation = dev->hue = 0;
    dev->power_line_frequency = -1;
    dev->owner = -1;
    dev->v4l_fmt = VIDEO_PALETTE_YUV420P;
    dev->fps = 0;
    dev->v4l2 = 1;

    if (v4l2_start(cnt, dev, width, height, conf.input, conf.norm, conf.frequency,
                   conf.tuner_number)) {
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Using V4L2", prefix);
        cnt->imgs.width = dev->width;
        cnt->imgs.height = dev->height;
        dev->start_width = dev->width;
        dev->start_height = dev->height;
    } else {
        dev->width = width;
        dev->height = height;
        if (v4l1_start(dev, width, height, conf.input, conf.norm, conf.frequency,
                       conf.tuner_number) < 0) {
            v4l2_sys()->close(fd);
            free_device(dev);
            pthread_mutex_unlock(&vid_mutex);
            return -1;
        }
        dev->v4l2 = 0;
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Using V4L1", prefix);
    }

    set_image_format(cnt, dev->v4l_fmt);
    dev->next = viddevs;
    viddevs = dev;
    pthread_mutex_unlock(&vid_mutex);
    return fd;
}

} // namespace

void vid_init() { pthread_mutex_init(&vid_mutex, nullptr); }

void vid_cleanup() { pthread_mutex_destroy(&vid_mutex); }

int vid_start(context* cnt)
{
    if (is_set(cnt->conf.netcam_url)) {
        int ret = netcam_start(cnt);
        if (ret < 0) {
            if (cnt->netcam)
                netcam_cleanup(cnt->netcam, 1);
            cnt->netcam = nullptr;
        }
        return ret;
    }
    return vid_v4lx_start(cnt);
}

int vid_next(context* cnt, unsigned char* map)
{
    if (is_set(cnt->conf.netcam_url)) {
        if (cnt->video_dev == -1)
            return 2;
        return netcam_next(cnt, map);
    }

    // the unrotated size; before the rotation is set up that is the image size
    int width = cnt->rotate_data.cap_width, height = cnt->rotate_data.cap_height;
    if (width <= 0 || height <= 0) {
        width = cnt->imgs.width;
        height = cnt->imgs.height;
    }

    pthread_mutex_lock(&vid_mutex);
    video_dev* dev = find_device_locked(cnt->video_dev, nullptr);
    pthread_mutex_unlock(&vid_mutex);
    if (!dev)
        return -1;

    // Only the holder sets owner to its own number, so seeing our number means we hold
    // the turn; any other value means we wait for it.
    if (dev->owner.load() != cnt->threadnr) {
        pthread_mutex_lock(&dev->mutex);
        dev->owner = cnt->threadnr;
        dev->frames = cnt->conf.roundrobin_frames;
    }

    int ret;
    if (dev->v4l2) {
        v4l2_set_input(cnt, dev, map, width, height, &cnt->conf);
        ret = v4l2_next(cnt, dev, map, width, height);
    } else {
        ret = v4l_set_input(cnt, dev, map, width, height, &cnt->conf);
        if (ret == 0)
            ret = v4l_next(dev, map, width, height);
    }

    if (--dev->frames <= 0) {
        dev->owner = -1;
        dev->frames = 0;
        pthread_mutex_unlock(&dev->mutex);
    }

    if (cnt->rotate_data.degrees > 0)
        rotate_map(cnt, map);
    return ret;
}

void vid_close(context* cnt)
{
    static const char* const prefix = "vid_close";
    if (cnt->netcam) {
        kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: calling netcam_cleanup", prefix);
        netcam_cleanup(cnt->netcam, 0);
        cnt->netcam = nullptr;
        return;
    }

    pthread_mutex_lock(&vid_mutex);
    video_dev* prev = nullptr;
    video_dev* dev = find_device_locked(cnt->video_dev, &prev);
    if (!dev) {
        pthread_mutex_unlock(&vid_mutex);
        cnt->video_dev = -1;
        kestal_log(CRT, TYPE_VID, NO_ERRNO, "%s: Unable to find video device", prefix);
        return;
    }
    cnt->video_dev = -1;
    dev->usage_count--;
    // The turn is given up while vid_mutex is still held: once it is released the last
    // other user may close and free the device.
    bool owner = dev->owner.load() == cnt->threadnr;
    if (owner) {
        dev->frames = 0;
        dev->owner = -1;
        pthread_mutex_unlock(&dev->mutex);
    }

    if (dev->usage_count > 0) {
        int users = dev->usage_count;
        char path[4096];
        snprintf(path, sizeof path, "%s", dev->video_device);
        pthread_mutex_unlock(&vid_mutex);
        kestal_log(NTC, TYPE_VID, NO_ERRNO,
                   "%s: Still %d users of video device %s, so we don't close it now", prefix,
                   users, path);
        return;
    }

    if (prev)
        prev->next = dev->next;
    else
        viddevs = dev->next;
    pthread_mutex_unlock(&vid_mutex);

    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Closing video device %s", prefix, dev->video_device);
    if (dev->v4l2) {
        v4l2_close(dev);
        v4l2_cleanup(dev);
    } else {
        v4l2_sys()->close(dev->fd);
        if (dev->v4l_buffers[0] && dev->size_map > 0)
            v4l2_sys()->munmap(dev->v4l_buffers[0], (size_t)dev->size_map);
    }
    dev->fd = -1;
    free_device(dev);
}
