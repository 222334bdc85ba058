// The capture device registry and the per-frame dispatch to the camera's source.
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
#include "video/capture_registry.h"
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

// Opens or joins the device the camera names; the local device kinds are tried on a
// new device in the registry's order until one takes it.
int vid_device_start(context* cnt)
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
    netcam_log_limit* lim = &cnt->capture.retry_log;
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
    dev->src.dev = dev;

    const capture_source* src = nullptr;
    for (size_t i = 0; (src = capture_local_source(i)); i++) {
        // each kind is offered the size the camera asked for, whatever a refusing kind
        // left in the record
        dev->width = width;
        dev->height = height;
        capture_ctx_attach(&dev->src, src);
        if (src->open(&dev->src, cnt) == 0)
            break;
        capture_ctx_release(&dev->src); // a failed open leaves nothing to close
    }
    if (!src) {
        v4l2_sys()->close(fd);
        free_device(dev);
        pthread_mutex_unlock(&vid_mutex);
        return -1;
    }
    dev->src.opened = true;
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Using %s", prefix, src->name);
    // The driver may have adjusted the size: the camera takes it, and so does a camera
    // that joins asking for the size this one asked for.
    cnt->imgs.width = dev->width;
    cnt->imgs.height = dev->height;
    dev->start_width = dev->width;
    dev->start_height = dev->height;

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
    // The one choice of the camera's source, kept for its retries and vid_next.
    const capture_source* src = capture_source_for(cnt);
    cnt->capture.source = src;
    if (src && !src->read)
        return vid_device_start(cnt);
    // A network camera, or a URL whose scheme no source serves (refused there).
    int ret = netcam_start(cnt, src);
    if (ret < 0) {
        if (cnt->capture.netcam)
            netcam_cleanup(cnt->capture.netcam, 1);
        cnt->capture.netcam = nullptr;
    }
    return ret;
}

int vid_next(context* cnt, unsigned char* map, unsigned char* clean)
{
    const capture_source* src = cnt->capture.source;
    if (!src)
        src = capture_source_for(cnt); // not started yet
    if (!src || src->read) {
        // a network camera (or a URL no source serves, which never opens): its
        // capture thread has the picture ready, or not
        if (cnt->video_dev == -1)
            return 2;
        return netcam_next(cnt, map, clean);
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

    int ret = dev->src.source.load()->next(&dev->src, cnt, map);

    if (--dev->frames <= 0) {
        dev->owner = -1;
        dev->frames = 0;
        pthread_mutex_unlock(&dev->mutex);
    }

    if (cnt->rotate_data.degrees > 0)
        rotate_map(cnt, map);
    if (ret == 0 && clean)
        memcpy(clean, map, (size_t)cnt->imgs.size);
    return ret;
}

int vid_first_frame(context* cnt, unsigned char* map)
{
    if (cnt->capture.netcam)
        return netcam_first_frame(cnt, map);
    return vid_next(cnt, map);
}

int64_t vid_picture_taken_us(const context* cnt)
{
    return cnt->capture.netcam ? cnt->capture.netcam->picture_taken_us : 0;
}

void vid_close(context* cnt)
{
    static const char* const prefix = "vid_close";
    if (cnt->capture.netcam) {
        kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: calling netcam_cleanup", prefix);
        netcam_cleanup(cnt->capture.netcam, 0);
        cnt->capture.netcam = nullptr;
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
    capture_ctx_release(&dev->src); // closes the descriptor
    dev->fd = -1;
    free_device(dev);
}
