/*
 * Captures frames from a Video4Linux1 device through memory the driver shares by mmap, and hands
 * them on as planar YUV 4:2:0 or, where the palette needs no conversion, as they are. v4l1_open
 * runs v4l_start, which sets channel and tuner, maps the frame memory and already requests the
 * first capture, so v4l_next has something to wait for. For each frame v4l1_next first lets
 * v4l_set_input bring the device to the camera's settings and then calls v4l_next. The settings
 * last applied stay in video_dev and are compared with the wanted ones; mapping, frame index and
 * frame size stay in v4l1_state until v4l1_close releases the mapping.
 */
#include "video/v4l1_capture.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "video/v4l2_sys.h"
#include "video/video_convert.h"
#include "video/video_device.h"

namespace {

// Repeats the request while a signal interrupts it, so callers see -1 only for a real failure,
// with errno still set for their SHOW_ERRNO messages.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = v4l2_sys()->ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The tuner's value for `freq` kHz: units of 1/16 kHz on a low-frequency tuner, else of
// 62.5 kHz.
unsigned long tuner_units(const video_tuner& tuner, unsigned long freq)
{
    // Multiplying by 10 before dividing by 625 divides by 62.5 in whole numbers: 471250 kHz gives
    // 4712500 / 625 = 7540 units, while a low-frequency tuner gets 471250 * 16 = 7540000.
    return (tuner.flags & VIDEO_TUNER_LOW) ? freq * 16 : freq * 10 / 625;
}

// Selects channel `input` with `norm`, for start-up or for an input switch (which logs
// what it set): 0, also when the channel cannot be read (logged; the device stays as it
// is), or -1 when the device refuses the channel (logged).
int select_channel(int dev, const char* prefix, int input, int norm, bool switching)
{
    struct video_channel vid_chnl = {};
    vid_chnl.channel = input;
    // The channel is read before it is written so that the fields not changed here go back to the
    // driver with the values it reported.
    if (xioctl(dev, VIDIOCGCHAN, &vid_chnl) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCGCHAN) Input %d", prefix, input);
        return 0;
    }
    // The read wrote the whole structure back, so the channel number is set again before the norm
    // is added.
    vid_chnl.channel = input;
    vid_chnl.norm = (uint16_t)norm;
    if (xioctl(dev, VIDIOCSCHAN, &vid_chnl) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCSCHAN) Input %d Standard method %d",
                   prefix, input, norm);
        return -1;
    }
    if (switching)
        kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: Set Input to %d Standard method to %d", prefix,
                   input, norm);
    return 0;
}

// Sets tuner `tuner_number` to `freq` kHz, for start-up or for an input switch, which
// word their messages apart: 0, also when the tuner cannot be read (logged; the
// frequency stays as it is), or -1 when the device refuses the frequency (logged).
int set_frequency(int dev, const char* prefix, int tuner_number, unsigned long freq,
                  bool switching)
{
    struct video_tuner tuner = {};
    tuner.tuner = tuner_number;
    // The tuner's flags decide the unit of the frequency, so without this read no correct value
    // could be computed.
    if (xioctl(dev, VIDIOCGTUNER, &tuner) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                   switching ? "%s: ioctl (VIDIOCGTUNER) tuner number %d"
                             : "%s: ioctl (VIDIOCGTUNER) tuner %d",
                   prefix, tuner_number);
        // Not counted as a refusal: v4l_start and v4l_set_input carry on when the tuner cannot be
        // read.
        return 0;
    }
    unsigned long value = tuner_units(tuner, freq);
    if (xioctl(dev, VIDIOCSFREQ, &value) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCSFREQ) Frequency %ul", prefix,
                   (unsigned int)value);
        return -1;
    }
    kestal_log(switching ? INF : NTC, TYPE_VID, NO_ERRNO,
               switching ? "%s: Set Tuner to %d Frequency to %ul"
                         : "%s: Set Tuner to %d Frequency set to %ul",
               prefix, tuner_number, (unsigned int)value);
    return 0;
}

} // namespace

unsigned char* v4l_start(video_dev* viddev, int width, int height, int input, int norm,
                         unsigned long freq, int tuner_number)
{
    const char* prefix = "v4l_start";
    int dev = viddev->fd;
    // The private state behind the device's source; the pointers and sizes stored here are what
    // v4l_next and v4l1_close work with later.
    v4l1_state* st = capture_priv<v4l1_state>(&viddev->src);
    struct video_capability vid_caps = {};
    if (xioctl(dev, VIDIOCGCAP, &vid_caps) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCGCAP)", prefix);
        return nullptr;
    }
    if (vid_caps.type & VID_TYPE_MONOCHROME)
        viddev->v4l_fmt = VIDEO_PALETTE_GREY;
    else
        viddev->v4l_fmt = VIDEO_PALETTE_YUV420P;

    // An input of -1 leaves the channel and its norm alone, and a frequency of 0 below leaves the
    // tuner alone.
    if (input != -1 && select_channel(dev, prefix, input, norm, false) < 0)
        return nullptr;
    if (freq && set_frequency(dev, prefix, tuner_number, freq, false) < 0)
        return nullptr;

    struct video_mbuf vid_buf = {};
    // A size of zero or less is refused here because the size is cast to size_t for mmap and for
    // the bounds checks further down.
    if (xioctl(dev, VIDIOCGMBUF, &vid_buf) == -1 || vid_buf.size <= 0) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO,
                   "%s: ioctl(VIDIOCGMBUF) - Error device does not support memory map\n V4L "
                   "capturing using read is deprecated!\nKestal only supports mmap.",
                   prefix);
        return nullptr;
    }
    void* map = v4l2_sys()->mmap(nullptr, (size_t)vid_buf.size, PROT_READ | PROT_WRITE,
                                 MAP_SHARED, dev, 0);
    if (map == MAP_FAILED) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: MAP_FAILED", prefix);
        return nullptr;
    }
    unsigned char* base = (unsigned char*)map;
    // From here the mapping belongs to the state. Each later failure in this function must unmap
    // it and clear these fields, or v4l1_close would unmap it a second time.
    st->size_map = vid_buf.size;
    st->v4l_buffers[0] = base;
    st->v4l_buffers[1] = nullptr;
    // One frame is the starting assumption; the second is added only when the driver reports more
    // than one and its offset lies inside the mapping. Further frames are not used.
    st->v4l_maxbuffer = 1;
    if (vid_buf.frames > 1) {
        // a driver's offset beyond its own mapping would have us read outside it
        int off = vid_buf.offsets[1];
        if (off > 0 && off < vid_buf.size) {
            st->v4l_buffers[1] = base + off;
            st->v4l_maxbuffer = 2;
        }
    }

    // Palettes in the order of preference; the first is grey for a monochrome device.
    struct palette_try {
        int palette;
        const char* failed; // logged when it is refused, before trying the next
    };
    const palette_try chain[] = {
        {viddev->v4l_fmt, "%s: Failed with YUV420P, trying YUV422 palette"},
        {VIDEO_PALETTE_YUV422, "%s: Failed with YUV422, trying YUYV palette"},
        {VIDEO_PALETTE_YUYV, "%s: Failed with YUYV, trying RGB24 palette"},
        {VIDEO_PALETTE_RGB24, "%s: Failed with RGB24, tryingGREYSCALE palette"},
        {VIDEO_PALETTE_GREY, nullptr},
    };
    // The capture requested below goes into frame 0, so the first v4l_next must wait for frame 0.
    st->v4l_curbuffer = 0;
    struct video_mmap vid_mmap = {};
    vid_mmap.frame = 0;
    vid_mmap.width = width;
    vid_mmap.height = height;
    bool accepted = false;
    // VIDIOCMCAPTURE is both the test of the palette and the start of the first capture, so the
    // loop must stop at the first success. The accepted palette replaces the initial guess in
    // v4l_fmt, which later selects the conversion.
    for (const palette_try& p : chain) {
        vid_mmap.format = (unsigned int)p.palette;
        if (xioctl(dev, VIDIOCMCAPTURE, &vid_mmap) != -1) {
            viddev->v4l_fmt = p.palette;
            accepted = true;
            break;
        }
        // The last palette has no message of its own, as the critical one after the loop covers
        // it.
        if (p.failed)
            kestal_log(WRN, TYPE_VID, SHOW_ERRNO, p.failed, prefix);
    }
    if (!accepted) {
        kestal_log(CRT, TYPE_VID, SHOW_ERRNO, "%s: Failed with all supported palettes - giving up",
                   prefix);
        // Clearing the pointers and the size along with the unmap leaves v4l1_close nothing to
        // release.
        v4l2_sys()->munmap(map, (size_t)vid_buf.size);
        st->v4l_buffers[0] = st->v4l_buffers[1] = nullptr;
        st->size_map = 0;
        return nullptr;
    }

    // Computed as size_t so the product is not formed in int. For 640x480 it is 307200 pixels,
    // which makes a frame 460800 bytes in YUV420P, 614400 in either 4:2:2 palette, 921600 in RGB24
    // and 307200 in grey.
    size_t px = (size_t)width * height;
    const char* name;
    switch (viddev->v4l_fmt) {
    case VIDEO_PALETTE_YUV420P:
        st->v4l_bufsize = (int)(px * 3 / 2);
        name = "VIDEO_PALETTE_YUV420P";
        break;
    case VIDEO_PALETTE_YUV422:
        st->v4l_bufsize = (int)(px * 2);
        name = "VIDEO_PALETTE_YUV422";
        break;
    case VIDEO_PALETTE_YUYV:
        st->v4l_bufsize = (int)(px * 2);
        name = "VIDEO_PALETTE_YUYV";
        break;
    case VIDEO_PALETTE_RGB24:
        st->v4l_bufsize = (int)(px * 3);
        name = "VIDEO_PALETTE_RGB24";
        break;
    default:
        // Only grey arrives here, since v4l_fmt now holds one of the palettes from the chain.
        st->v4l_bufsize = (int)px;
        name = "VIDEO_PALETTE_GREY";
        break;
    }
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Using %s palette", prefix, name);
    // each frame must lie inside the mapping: a driver with a smaller one is refused
    // rather than read beyond its end
    size_t frame1 = st->v4l_buffers[1] ? (size_t)(st->v4l_buffers[1] - base) : 0;
    // The first test keeps the last frame inside the mapping, the second keeps frame 0 from
    // running into frame 1. With 460800-byte frames and frame 1 at offset 460800, the driver must
    // map at least 921600 bytes. With a single frame, both tests compare it with the whole
    // mapping.
    if (frame1 + (size_t)st->v4l_bufsize > (size_t)vid_buf.size ||
        (size_t)st->v4l_bufsize > (size_t)(st->v4l_buffers[1] ? frame1 : vid_buf.size)) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO,
                   "%s: the driver maps %d bytes, too few for %dx%d frames of %d bytes", prefix,
                   vid_buf.size, width, height, st->v4l_bufsize);
        v4l2_sys()->munmap(map, (size_t)vid_buf.size);
        st->v4l_buffers[0] = st->v4l_buffers[1] = nullptr;
        st->size_map = 0;
        return nullptr;
    }
    // Recorded only once everything has succeeded; v4l_set_input compares against these values to
    // decide whether a switch is needed, and takes width and height as the fixed size of the
    // mapped frames.
    viddev->width = width;
    viddev->height = height;
    viddev->input = input;
    viddev->norm = norm;
    viddev->freq = freq;
    viddev->tuner_number = tuner_number;
    return base;
}

// Hands out the frame requested by the previous call, or by v4l_start, after requesting the next
// one, so the driver can fill one buffer while the other is converted. With two buffers the index
// runs 0, 1, 0, 1.
int v4l_next(video_dev* viddev, unsigned char* map, int width, int height)
{
    int dev = viddev->fd;
    v4l1_state* st = capture_priv<v4l1_state>(&viddev->src);
    unsigned char* cap_map;
    {
        // This object lives only to the end of the inner scope, which covers the two driver
        // requests but not the conversion of the pixels.
        signal_block blocked;
        int old = st->v4l_curbuffer;
        cap_map = st->v4l_buffers[old];
        // Advances modulo the number of frames in use, so the index stays 0 when the driver offers
        // just one.
        st->v4l_curbuffer = (old + 1) % st->v4l_maxbuffer;

        struct video_mmap vid_mmap = {};
        vid_mmap.format = (unsigned int)viddev->v4l_fmt;
        vid_mmap.frame = (unsigned int)st->v4l_curbuffer;
        vid_mmap.width = width;
        vid_mmap.height = height;
        if (xioctl(dev, VIDIOCMCAPTURE, &vid_mmap) == -1) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: mcapture error in proc %d", "v4l_next",
                       getpid());
            return -1;
        }
        // VIDIOCSYNC takes the frame number by address and waits until that frame is complete;
        // cap_map must not be read before it returns.
        int frame = old;
        if (xioctl(dev, VIDIOCSYNC, &frame) == -1) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: sync error in proc %d", "v4l_next",
                       getpid());
            return -1;
        }
    }
    switch (viddev->v4l_fmt) {
    case VIDEO_PALETTE_RGB24:
        conv_rgb24toyuv420p(map, cap_map, width, height);
        break;
    case VIDEO_PALETTE_YUV422:
    // Both 4:2:2 palettes go through the same conversion.
    case VIDEO_PALETTE_YUYV:
        conv_yuv422to420p(map, cap_map, width, height);
        break;
    default:
        // YUV420P needs no conversion. Grey comes here too, and then v4l_bufsize is width x
        // height, so nothing beyond the luminance plane is written to map.
        memcpy(map, cap_map, (size_t)st->v4l_bufsize);
    }
    return 0;
}

// Compares each wanted setting with the one last recorded in viddev and gathers the differences
// into one VIDIOCSPICT. When nothing differs, the device is neither read nor written. A contrast,
// saturation, hue or fixed brightness of 0 in the configuration means the setting is left as it
// is.
void v4l_picture_controls(context* cnt, video_dev* viddev)
{
    const char* prefix = "v4l_picture_controls";
    const config& conf = cnt->conf;
    int dev = viddev->fd;
    struct video_picture pic = {};
    bool read = false, read_ok = false, changed = false;
    // read once, before the first field that changes
    auto need = [&]() {
        // The read happens at most once per call, because a second one would overwrite fields of
        // pic already changed. A failed read is not repeated either, and read_ok then blocks the
        // write at the end.
        if (!read) {
            read_ok = xioctl(dev, VIDIOCGPICT, &pic) != -1;
            if (!read_ok)
                kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCGPICT)", prefix);
        }
        read = true;
        changed = true;
    };
    if (conf.contrast && conf.contrast != viddev->contrast) {
        need();
        viddev->contrast = conf.contrast;
        // Scales the setting to the driver's 16-bit range: 128 becomes 32768 and 255 becomes
        // 65280, the largest multiple of 256 that still fits.
        pic.contrast = (uint16_t)(conf.contrast * 256);
    }
    if (conf.saturation && conf.saturation != viddev->saturation) {
        need();
        viddev->saturation = conf.saturation;
        pic.colour = (uint16_t)(conf.saturation * 256);
    }
    if (conf.hue && conf.hue != viddev->hue) {
        need();
        viddev->hue = conf.hue;
        pic.hue = (uint16_t)(conf.hue * 256);
    }
    if (conf.autobright) {
        // With automatic brightness the value comes from viddev, not from the configuration, and
        // is written only when vid_do_autobright returns nonzero.
        if (vid_do_autobright(cnt, viddev)) {
            need();
            pic.brightness = (uint16_t)(viddev->brightness * 256);
        }
    } else if (conf.brightness && conf.brightness != viddev->brightness) {
        need();
        viddev->brightness = conf.brightness;
        pic.brightness = (uint16_t)(conf.brightness * 256);
    }
    // without the settings read, writing would zero the palette and depth as well
    if (changed && read_ok && xioctl(dev, VIDIOCSPICT, &pic) == -1)
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: ioctl (VIDIOCSPICT)", prefix);
}

int v4l_set_input(context* cnt, video_dev* viddev, unsigned char* map, int width, int height,
                  config* conf)
{
    const char* prefix = "v4l_set_input";
    int dev = viddev->fd;
    v4l1_state* st = capture_priv<v4l1_state>(&viddev->src);
    int input = conf->input, norm = conf->norm, tuner_number = conf->tuner_number;
    unsigned long freq = conf->frequency;
    // The usual case with a single camera: nothing to switch, so only the picture controls are
    // brought up to date.
    if (input == viddev->input && width == viddev->width && height == viddev->height &&
        freq == viddev->freq && tuner_number == viddev->tuner_number && norm == viddev->norm) {
        v4l_picture_controls(cnt, viddev);
        return 0;
    }
    // the frames in the mapping were sized at start: another size would be read beyond
    // a frame
    if (width != viddev->width || height != viddev->height) {
        // The flag limits the message to one per device state, while the result stays 1 on each
        // such call, so v4l1_next returns it without capturing.
        if (!st->v4l_size_warned)
            kestal_log(ERR, TYPE_VID, NO_ERRNO,
                       "%s: the camera wants %dx%d but the device captures %dx%d; set the same "
                       "width and height for every camera on the device",
                       prefix, width, height, viddev->width, viddev->height);
        st->v4l_size_warned = true;
        return 1;
    }
    int skip = conf->roundrobin_skip;

    // a frequency or channel the device refuses ends the switch here
    if (freq && set_frequency(dev, prefix, tuner_number, freq, true) < 0)
        return 0;
    // A refusal here or above returns 0 with viddev still holding the old settings, so v4l1_next
    // still takes a frame and the next call sees the difference and tries the switch again.
    if (select_channel(dev, prefix, input, norm, true) < 0)
        return 0;

    v4l_picture_controls(cnt, viddev);
    conf->input = viddev->input = input;
    conf->frequency = viddev->freq = freq;
    conf->tuner_number = viddev->tuner_number = tuner_number;
    conf->norm = viddev->norm = norm;
    viddev->width = width;
    viddev->height = height;
    // frames already captured show the old input
    for (int i = 0; i < skip; i++)
        v4l_next(viddev, map, width, height);
    return 0;
}

// ---- the source ----

namespace {

int v4l1_open(capture_ctx* c, context* cnt)
{
    video_dev* dev = c->dev;
    const config& conf = cnt->conf;
    // Takes the size from the device, so dev->width and dev->height must be set before the source
    // is opened. The returned pointer serves only as a sign of success, as the mapping is already
    // kept in the state.
    return v4l_start(dev, dev->width, dev->height, conf.input, conf.norm, conf.frequency,
                     conf.tuner_number)
               ? 0
               : -1;
}

int v4l1_next(capture_ctx* c, context* cnt, unsigned char* map)
{
    int width, height;
    // The size this camera wants, which v4l_set_input checks against the size the device was
    // started with.
    vid_capture_size(cnt, &width, &height);
    int ret = v4l_set_input(cnt, c->dev, map, width, height, &cnt->conf);
    // A nonzero result means the camera's size does not match; it is passed on and map is left
    // untouched.
    return ret == 0 ? v4l_next(c->dev, map, width, height) : ret;
}

void v4l1_close(capture_ctx* c)
{
    video_dev* dev = c->dev;
    v4l1_state* st = capture_priv<v4l1_state>(c);
    // A mapping outlives the descriptor it was made from, so it can still be unmapped after the
    // close.
    v4l2_sys()->close(dev->fd);
    // Skipped when v4l_start never mapped anything or has already unmapped it; clearing the fields
    // afterwards makes the release happen once.
    if (st->v4l_buffers[0] && st->size_map > 0)
        v4l2_sys()->munmap(st->v4l_buffers[0], (size_t)st->size_map);
    st->v4l_buffers[0] = st->v4l_buffers[1] = nullptr;
    st->size_map = 0;
}

} // namespace

// The size, init and free entries all name v4l1_state, the type the functions above ask
// capture_priv for, so they must change together. Frames are delivered through next, and read
// stays null.
const capture_source v4l1_source = {
    .name = "V4L1",
    .scheme = nullptr,
    .flags = 0,
    .priv_data_size = sizeof(v4l1_state),
    .priv_init = capture_priv_init<v4l1_state>,
    .priv_free = capture_priv_free<v4l1_state>,
    .open = v4l1_open,
    .read = nullptr,
    .next = v4l1_next,
    .close = v4l1_close,
};
