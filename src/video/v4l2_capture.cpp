// Video4Linux2 capture. All calls for one device come from the camera thread that holds
// the device's turn (video_common), so the state needs no lock of its own.
#include "video/v4l2_capture.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <new>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "netcam/netcam_retry.h"
#include "video/v4l2_sys.h"
#include "video/video_convert.h"
#include "video/video_device.h"

namespace {

// The palette table; the v4l2_palette option is an index into it. Among the formats a
// device offers, the one with the highest index wins.
const struct palette_item {
    // The fourcc is what the driver is asked for and what v4l2_next later switches on; the code is
    // only used in log messages. The position of an entry is both its option number and its rank,
    // so inserting or reordering entries changes what an existing v4l2_palette setting selects.
    unsigned int fourcc;
    const char* code;
} palette_array[] = {
    {V4L2_PIX_FMT_SN9C10X, "S910"}, {V4L2_PIX_FMT_SBGGR16, "BYR2"},
    {V4L2_PIX_FMT_SBGGR8, "BA81"},  {V4L2_PIX_FMT_SPCA561, "S561"},
    {V4L2_PIX_FMT_SGBRG8, "GBRG"},  {V4L2_PIX_FMT_SGRBG8, "GRBG"},
    {V4L2_PIX_FMT_PAC207, "P207"},  {V4L2_PIX_FMT_PJPG, "PJPG"},
    {V4L2_PIX_FMT_MJPEG, "MJPG"},   {V4L2_PIX_FMT_JPEG, "JPEG"},
    {V4L2_PIX_FMT_RGB24, "RGB3"},   {V4L2_PIX_FMT_SPCA501, "S501"},
    {V4L2_PIX_FMT_SPCA505, "S505"}, {V4L2_PIX_FMT_SPCA508, "S508"},
    {V4L2_PIX_FMT_UYVY, "UYVY"},    {V4L2_PIX_FMT_YUYV, "YUYV"},
    {V4L2_PIX_FMT_YUV422P, "422P"}, {V4L2_PIX_FMT_YUV420, "YU12"},
};
// Kept as a signed int because it is compared with the v4l2_palette option and with loop indices,
// which are signed and may be negative.
constexpr int PALETTE_COUNT = (int)(sizeof palette_array / sizeof palette_array[0]);

// Controls scanned at start; bit i of ctrl_flags stands for entry i.
const unsigned int queried_ctrls[] = {
    V4L2_CID_BRIGHTNESS,
    V4L2_CID_CONTRAST,
    V4L2_CID_SATURATION,
    V4L2_CID_HUE,
    V4L2_CID_POWER_LINE_FREQUENCY,
    V4L2_CID_RED_BALANCE,
    V4L2_CID_BLUE_BALANCE,
    V4L2_CID_GAMMA,
    V4L2_CID_EXPOSURE,
    V4L2_CID_AUTOGAIN,
    V4L2_CID_GAIN,
    V4L2_CID_PRIVATE_BASE,
    V4L2_CID_PRIVATE_BASE + 1,
    0,
};

// Interrupted calls are retried until the camera thread is told to finish.
int xioctl(src_v4l2_t* vid_source, unsigned long request, void* arg)
{
    // Returns the raw ioctl result with errno intact, so callers can tell EBUSY, EIO or EAGAIN
    // apart. Once *finish is set, an interrupted call comes back as -1 with EINTR instead of being
    // repeated, which lets a thread waiting for a frame leave. A null finish pointer means retry
    // without limit.
    int ret;
    do {
        ret = v4l2_sys()->ioctl(vid_source->fd, request, arg);
    } while (ret == -1 && errno == EINTR && !(vid_source->finish && *vid_source->finish));
    return ret;
}

// A fourcc holds its first character in the lowest byte, so the bytes are taken from the bottom
// up. For example 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which reads "YUYV". The caller provides
// five bytes, the last one for the terminator.
void fourcc_chars(unsigned int f, char out[5])
{
    out[0] = (char)(f & 0xff);
    out[1] = (char)((f >> 8) & 0xff);
    out[2] = (char)((f >> 16) & 0xff);
    out[3] = (char)((f >> 24) & 0xff);
    out[4] = 0;
}

// First step of v4l2_start. The answer stays in vid_source->cap because v4l2_set_mmap tests the
// streaming bit in it later, so this has to run before any buffers are requested.
int v4l2_get_capability(src_v4l2_t* vid_source)
{
    if (xioctl(vid_source, VIDIOC_QUERYCAP, &vid_source->cap) < 0) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: Not a V4L2 device?", __func__);
        return -1;
    }
    kestal_log(NTC, TYPE_VID, NO_ERRNO,
               "%s: \n------------------------\ncap.driver: \"%s\"\ncap.card: \"%s\"\n"
               "cap.bus_info: \"%s\"\ncap.capabilities=0x%08X\n------------------------",
               __func__, (const char*)vid_source->cap.driver, (const char*)vid_source->cap.card,
               (const char*)vid_source->cap.bus_info, vid_source->cap.capabilities);
    // These names are for the log only. A bit that is set but not listed here goes unmentioned,
    // and its raw value can still be read from the capabilities word logged above.
    static const struct {
        unsigned int bit;
        const char* name;
    } bits[] = {
        {0x1, "VIDEO_CAPTURE"}, {0x2, "VIDEO_OUTPUT"},   {0x4, "VIDEO_OVERLAY"},
        {0x10, "VBI_CAPTURE"},  {0x20, "VBI_OUTPUT"},    {0x100, "RDS_CAPTURE"},
        {0x10000, "TUNER"},     {0x20000, "AUDIO"},      {0x1000000, "READWRITE"},
        {0x2000000, "ASYNCIO"}, {0x4000000, "STREAMING"}, {0x1000, "TIMEPERFRAME"},
    };
    for (const auto& b : bits)
        if (vid_source->cap.capabilities & b.bit)
            kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: - %s", __func__, b.name);
    // Among the capability bits only this one can fail the start here; streaming support is tested
    // separately in v4l2_set_mmap.
    if (!(vid_source->cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: Device does not support capturing.", __func__);
        return -1;
    }
    return 0;
}

// Declared ahead because v4l2_restart_stream needs it to bring the stream back, while its
// definition stands further down beside the rest of the start sequence.
int v4l2_set_mmap(src_v4l2_t* vid_source);
// Split off from v4l2_select_input, which calls it once the input is chosen; its log messages
// therefore carry the caller's name as a literal instead of __func__.
void v4l2_select_norm_tuner(config* conf, video_dev* viddev, src_v4l2_t* vid_source,
                            const struct v4l2_input& input, int norm, unsigned long freq);

void unmap_buffers(src_v4l2_t* vid_source)
{
    // The loop relies on req.count still being the count the array was allocated for, so this must
    // run before req is cleared or its count changed. Setting the pointer to null makes a second
    // call harmless, and v4l2_next and v4l2_select_input read a null pointer as "not streaming".
    if (vid_source->buffers) {
        for (unsigned int i = 0; i < vid_source->req.count; i++)
            if (vid_source->buffers[i].ptr)
                v4l2_sys()->munmap(vid_source->buffers[i].ptr, vid_source->buffers[i].size);
        free(vid_source->buffers);
        vid_source->buffers = nullptr;
    }
}

// Drivers built on videobuf2 refuse to switch inputs while buffers are allocated
// (EBUSY). For those the stream is stopped and its buffers released around the switch.
bool v4l2_stop_stream(src_v4l2_t* vid_source)
{
    // The order matters: streaming stops first, then the mappings go, and only then is the driver
    // asked to free the buffers, since it may refuse while they are still mapped.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(vid_source, VIDIOC_STREAMOFF, &type);
    unmap_buffers(vid_source);
    struct v4l2_requestbuffers none = {};
    // A request for zero buffers is how V4L2 frees the ones allocated earlier.
    none.count = 0;
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    xioctl(vid_source, VIDIOC_REQBUFS, &none);
    // Cleared only after unmap_buffers has used the count. With held false, the next v4l2_next
    // does not try to queue a buffer that no longer exists.
    vid_source->req.count = 0;
    vid_source->pframe = -1;
    vid_source->held = false;
    return true;
}

// Streams again after a switch with the format in use before it.
int v4l2_restart_stream(src_v4l2_t* vid_source)
{
    // Works on a copy, because the driver writes its answer into the struct it is given; dst_fmt
    // keeps the old palette for the comparison below.
    struct v4l2_format fmt = vid_source->dst_fmt;
    if (xioctl(vid_source, VIDIOC_S_FMT, &fmt) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error setting pixel format.\nVIDIOC_S_FMT: ",
                   __func__);
        return -1;
    }
    // A changed palette is reported but does not stop the restart. Since dst_fmt takes the new
    // format, v4l2_next then chooses its conversion by what the device really sends.
    if (fmt.fmt.pix.pixelformat != vid_source->dst_fmt.fmt.pix.pixelformat)
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: the input does not deliver the palette in use",
                   __func__);
    vid_source->dst_fmt = fmt; // the size check of every capture sees what the driver gave
    // Requests, maps and queues a fresh set of buffers and starts streaming; its result is the
    // result of the restart.
    return v4l2_set_mmap(vid_source);
}

// Used both at start, when no buffers exist yet, and by v4l2_set_input while the device streams.
// The input is queried, then switched, then its norm and tuner are set, and a stream that had to
// be stopped is started again last. Returns 0, or -1 if the input cannot be queried or selected or
// the stream does not come back.
int v4l2_select_input(config* conf, video_dev* viddev, src_v4l2_t* vid_source, int in, int norm,
                      unsigned long freq, int tuner_number)
{
    // Remembers that this call took the stream down, so that each later way out brings it up
    // again.
    bool restarted = false;
    struct v4l2_input input = {};
    // An input of -1 means none was configured and selects index 0. The -1 itself is what gets
    // stored further down, so the comparison in v4l2_set_input still finds the setting unchanged.
    input.index = in == -1 ? 0 : in;
    if (xioctl(vid_source, VIDIOC_ENUMINPUT, &input) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                   "%s: Unable to query input %d. VIDIOC_ENUMINPUT, if you use a WEBCAM change "
                   "input value in conf by -1",
                   __func__, (int)input.index);
        return -1;
    }
    // Said at start; a round-robin switch of inputs repeats them at every switch, below
    // the default level (the buffers exist only while the device streams).
    kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO,
               "%s: name = \"%s\", type 0x%08X, status %08x", __func__,
               (const char*)input.name, input.type, input.status);
    if (input.type & V4L2_INPUT_TYPE_TUNER)
        kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO, "%s: - TUNER", __func__);
    if (input.type & V4L2_INPUT_TYPE_CAMERA)
        kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO, "%s: - CAMERA", __func__);

    int index = (int)input.index;
    int ret = xioctl(vid_source, VIDIOC_S_INPUT, &index);
    // Without buffers of our own, EBUSY has another cause that stopping our stream cannot cure, so
    // it is left to the error path. The test also means the costly restart is made only for
    // drivers that insist on it.
    if (ret == -1 && errno == EBUSY && vid_source->buffers) {
        kestal_log(NTC, TYPE_VID, NO_ERRNO,
                   "%s: the driver switches inputs only without buffers: restarting the stream",
                   __func__);
        restarted = v4l2_stop_stream(vid_source);
        ret = xioctl(vid_source, VIDIOC_S_INPUT, &index);
    }
    if (ret == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error selecting input %d VIDIOC_S_INPUT",
                   __func__, index);
        // The switch failed, but the earlier input can still deliver. The stream is started again
        // for it, and the caller is told -1 all the same.
        if (restarted)
            v4l2_restart_stream(vid_source);
        return -1;
    }
    // Written only after the driver accepted the input. Both sides get the same value, so
    // v4l2_set_input sees no difference on the next frame and does not switch again.
    viddev->input = conf->input = in;
    v4l2_select_norm_tuner(conf, viddev, vid_source, input, norm, freq);
    // Comes after the norm, because the video standard can decide which frame sizes the driver
    // offers and is best settled before the format is set and buffers are allocated.
    if (restarted && v4l2_restart_stream(vid_source) < 0)
        return -1;
    return 0;
}

void v4l2_select_norm_tuner(config* conf, video_dev* viddev, src_v4l2_t* vid_source,
                            const struct v4l2_input& input, int norm, unsigned long freq)
{
    // Starts at 0 so that a driver which succeeds without naming a standard is told apart from an
    // analog one: in that case nothing is set and the requested norm is recorded as it is.
    v4l2_std_id std_id = 0;
    if (xioctl(vid_source, VIDIOC_G_STD, &std_id) == -1) {
        kestal_log(vid_source->buffers ? INF : WRN, TYPE_VID, NO_ERRNO,
                   "%s: Device doesn't support VIDIOC_G_STD", "v4l2_select_input");
        // Webcams and other digital devices commonly have no video standard. The norm is recorded
        // as 0 in both places below, so the request does not look like a pending change on every
        // frame.
        norm = 0;
    } else if (std_id) {
        struct v4l2_standard standard = {};
        // Counts the index up until the driver refuses it, which is how V4L2 marks the end of the
        // list. A standard is logged when it shares at least one bit with the current one.
        for (standard.index = 0; xioctl(vid_source, VIDIOC_ENUMSTD, &standard) == 0;
             standard.index++) {
            if (standard.id & std_id)
                kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO,
                           "%s: - video standard %s", "v4l2_select_input",
                           (const char*)standard.name);
        }
        switch (norm) {
        case 1:
            std_id = V4L2_STD_NTSC;
            break;
        case 2:
            std_id = V4L2_STD_SECAM;
            break;
        // Norm 0 and any number other than 1 or 2 select PAL.
        default:
            std_id = V4L2_STD_PAL;
        }
        if (xioctl(vid_source, VIDIOC_S_STD, &std_id) == -1)
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                       "%s: Error selecting standard method %d VIDIOC_S_STD", "v4l2_select_input",
                       (int)(std_id & 0xffffffffu));
        kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO,
                   "%s: Set standard method %d", "v4l2_select_input",
                   (int)(std_id & 0xffffffffu));
    }
    // Stored in the configuration as well as in the device, since v4l2_set_input compares the two
    // to decide whether a switch is needed.
    viddev->norm = conf->norm = norm;

    // An input without a tuner has no frequency. Zeroing both copies keeps a configured frequency
    // from being taken for a change each time a frame is fetched.
    if (!(input.type & V4L2_INPUT_TYPE_TUNER)) {
        viddev->freq = conf->frequency = 0;
        return;
    }
    struct v4l2_tuner tuner = {};
    tuner.index = input.tuner;
    if (xioctl(vid_source, VIDIOC_G_TUNER, &tuner) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: tuner %d VIDIOC_G_TUNER", "v4l2_select_input",
                   (int)tuner.index);
        return;
    }
    kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO, "%s: Set tuner %d",
               "v4l2_select_input", (int)tuner.index);

    struct v4l2_frequency freq_req = {};
    freq_req.tuner = input.tuner;
    freq_req.type = V4L2_TUNER_ANALOG_TV;
    // The driver counts in steps of 62.5 kHz, sixteen to the MHz, and freq is in kHz. For example
    // 471250 gives 471250 * 16 / 1000 = 7540. The multiplication comes first so that the integer
    // division loses less.
    freq_req.frequency = (unsigned int)((freq * 16) / 1000);
    if (xioctl(vid_source, VIDIOC_S_FREQUENCY, &freq_req) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: freq %ul VIDIOC_S_FREQUENCY",
                   "v4l2_select_input", freq_req.frequency);
        return;
    }
    // Reached only when the driver took the frequency; after a failure both copies keep their
    // earlier values.
    viddev->freq = conf->frequency = freq;
    kestal_log(vid_source->buffers ? INF : NTC, TYPE_VID, NO_ERRNO,
               "%s: Set Frequency to %ul", "v4l2_select_input", freq_req.frequency);
}

// Tries one palette at the requested size and, if the driver agrees, makes it the device's format.
// On success dst_fmt holds what was negotiated, which v4l2_next relies on for size and palette.
// *width and *height are changed when the driver picks a nearby size. Returns -1 if the palette is
// refused.
int v4l2_do_set_pix_format(unsigned int pixformat, src_v4l2_t* vid_source, int* width,
                           int* height)
{
    memset(&vid_source->dst_fmt, 0, sizeof vid_source->dst_fmt);
    vid_source->dst_fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vid_source->dst_fmt.fmt.pix.width = *width;
    vid_source->dst_fmt.fmt.pix.height = *height;
    vid_source->dst_fmt.fmt.pix.pixelformat = pixformat;
    vid_source->dst_fmt.fmt.pix.field = V4L2_FIELD_ANY;

    // TRY_FMT asks without changing the device. A driver may answer an unknown palette by
    // substituting another and still report success, so the returned fourcc has to be compared as
    // well.
    if (xioctl(vid_source, VIDIOC_TRY_FMT, &vid_source->dst_fmt) == -1 ||
        vid_source->dst_fmt.fmt.pix.pixelformat != pixformat)
        return -1;

    char code[5];
    fourcc_chars(pixformat, code);
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Testing palette %c%c%c%c (%dx%d)", __func__, code[0],
               code[1], code[2], code[3], *width, *height);
    // The driver's size is kept unsigned for the check and its message, because a huge value could
    // turn negative once cast to int.
    const unsigned int aw = vid_source->dst_fmt.fmt.pix.width, ah = vid_source->dst_fmt.fmt.pix.height;
    int dw = (int)aw, dh = (int)ah;
    if (dw != *width || dh != *height) {
        kestal_log(WRN, TYPE_VID, NO_ERRNO, "%s: Adjusting resolution from %ix%i to %ix%i.",
                   __func__, *width, *height, dw, dh);
        // The camera's buffers are sized from the driver's answer: only a size a camera
        // may have is taken.
        char why[160];
        if (camera_size_check(aw, ah, why, sizeof(why)) < 0) {
            kestal_log(ERR, TYPE_VID, NO_ERRNO,
                       "%s: The driver answers %ux%u for palette %c%c%c%c: %s - palette refused",
                       __func__, aw, ah, code[0], code[1], code[2], code[3], why);
            return -1;
        }
        *width = dw;
        *height = dh;
    }
    // Sets the struct as TRY_FMT left it, so the request already carries the driver's own
    // adjustments. The driver fills in bytesperline and sizeimage again on the way back.
    if (xioctl(vid_source, VIDIOC_S_FMT, &vid_source->dst_fmt) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error setting pixel format.\nVIDIOC_S_FMT: ",
                   __func__);
        return -1;
    }
    kestal_log(NTC, TYPE_VID, NO_ERRNO,
               "%s: Using palette %c%c%c%c (%dx%d) bytesperlines %d sizeimage %d colorspace %08x",
               __func__, code[0], code[1], code[2], code[3], *width, *height,
               (int)vid_source->dst_fmt.fmt.pix.bytesperline,
               (int)vid_source->dst_fmt.fmt.pix.sizeimage, vid_source->dst_fmt.fmt.pix.colorspace);
    return 0;
}

// The configured palette is tried first and, if it works, ends the search. Otherwise the device's
// formats are listed and the best-ranked one known to palette_array is tried, once. Returns 0 with
// the size possibly adjusted, or -1 when no palette works.
int v4l2_set_pix_format(context* cnt, src_v4l2_t* vid_source, int* width, int* height)
{
    int index_format = -1;
    int pal = cnt->conf.v4l2_palette;
    // A negative index asks for automatic choice and goes straight to the enumeration.
    if (pal >= 0) {
        // an index beyond the table names no format: treated as refused
        if (pal < PALETTE_COUNT &&
            v4l2_do_set_pix_format(palette_array[pal].fourcc, vid_source, width, height) >= 0)
            return 0;
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Config palette index %d (%s) doesn't work.",
                   __func__, pal, pal < PALETTE_COUNT ? palette_array[pal].code : "none");
    }

    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: Supported palettes:", __func__);
    struct v4l2_fmtdesc fmtd = {};
    fmtd.index = 0;
    fmtd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The enumeration ends when the driver refuses an index. Every format is logged, including
    // those palette_array does not know.
    while (xioctl(vid_source, VIDIOC_ENUM_FMT, &fmtd) != -1) {
        char code[5];
        fourcc_chars(fmtd.pixelformat, code);
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: (%i) %c%c%c%c (%s)", __func__, (int)fmtd.index,
                   code[0], code[1], code[2], code[3], (const char*)fmtd.description);
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: %d - %s (compressed : %d) (%#x)", __func__,
                   (int)fmtd.index, (const char*)fmtd.description, (int)fmtd.flags,
                   fmtd.pixelformat);
        // Keeps the highest table index seen, whatever order the driver lists its formats in. A
        // camera offering YUYV (index 15) and MJPG (index 8) ends with 15, so YUYV is used.
        for (int i = 0; i < PALETTE_COUNT; i++)
            if (palette_array[i].fourcc == fmtd.pixelformat && i > index_format)
                index_format = i;
        // The index is saved before the struct is cleared, so that each query starts with clean
        // reserved fields and no leftovers from the previous answer.
        unsigned int next = fmtd.index + 1;
        memset(&fmtd, 0, sizeof fmtd);
        fmtd.index = next;
        fmtd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    }

    if (index_format < 0) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: Unable to find a compatible palette format.",
                   __func__);
        return -1;
    }
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s Selected palette %s", __func__,
               palette_array[index_format].code);
    if (v4l2_do_set_pix_format(palette_array[index_format].fourcc, vid_source, width, height) < 0) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "VIDIOC_TRY_FMT failed for format %s",
                   palette_array[index_format].code);
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: Unable to find a compatible palette format.",
                   __func__);
        return -1;
    }
    return 0;
}

// Two passes: the first counts the controls that answer and marks them in ctrl_flags, the second
// fills an array of just that size. A device without controls is no error: controls stays as it
// was and the result is 0.
int v4l2_scan_controls(src_v4l2_t* vid_source)
{
    int count = 0;
    struct v4l2_queryctrl queryctrl = {};
    for (int i = 0; queried_ctrls[i]; i++) {
        memset(&queryctrl, 0, sizeof queryctrl);
        queryctrl.id = queried_ctrls[i];
        if (xioctl(vid_source, VIDIOC_QUERYCTRL, &queryctrl))
            continue;
        count++;
        // The bit number is the position in queried_ctrls, so that table may hold at most 32
        // entries besides its terminator.
        vid_source->ctrl_flags |= 1u << i;
    }
    if (!count)
        return 0;
    vid_source->controls =
        (struct v4l2_queryctrl*)mymalloc((size_t)count * sizeof(struct v4l2_queryctrl));
    // The array is packed: controls that did not answer take no slot. If only entries 0, 2 and 3
    // answered, entry 3 is found in slot 2. v4l2_set_control counts the flags in the same order to
    // find a slot again, so both loops must stay in step.
    int slot = 0;
    for (int i = 0; queried_ctrls[i] && slot < count; i++) {
        if (!(vid_source->ctrl_flags & (1u << i)))
            continue;
        struct v4l2_queryctrl* ctrl = &vid_source->controls[slot++];
        ctrl->id = queried_ctrls[i];
        if (xioctl(vid_source, VIDIOC_QUERYCTRL, ctrl)) {
            // answered the first time: keep the slot, named by its id only
            memset(ctrl, 0, sizeof *ctrl);
            ctrl->id = queried_ctrls[i];
            continue;
        }
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: found control 0x%08x, \"%s\", range %d,%d %s",
                   __func__, ctrl->id, (const char*)ctrl->name, ctrl->minimum, ctrl->maximum,
                   (ctrl->flags & V4L2_CTRL_FLAG_DISABLED) ? "!DISABLED!" : "");
        // The current value is read for the log only and is not stored; a failed read is shown as
        // 0.
        struct v4l2_control control = {};
        control.id = queried_ctrls[i];
        if (xioctl(vid_source, VIDIOC_G_CTRL, &control))
            control.value = 0;
        kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: \t\"%s\", default %d, current %d", __func__,
                   (const char*)ctrl->name, ctrl->default_value, control.value);
    }
    return 0;
}

// Sets up streaming in a fixed order: request buffers, map each one, queue them all, start the
// stream. Buffers mapped before a failure are not undone here; v4l2_start releases them through
// release_state.
int v4l2_set_mmap(src_v4l2_t* vid_source)
{
    if (!(vid_source->cap.capabilities & V4L2_CAP_STREAMING))
        return -1;
    // Has to come before req is cleared below, because the old count tells how many mappings there
    // are to remove.
    unmap_buffers(vid_source);

    memset(&vid_source->req, 0, sizeof vid_source->req);
    vid_source->req.count = MMAP_BUFFERS;
    vid_source->req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vid_source->req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(vid_source, VIDIOC_REQBUFS, &vid_source->req) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                   "%s: Error requesting buffers %d for memory map. VIDIOC_REQBUFS", __func__,
                   (int)vid_source->req.count);
        return -1;
    }
    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: mmap information: frames=%d", __func__,
               (int)vid_source->req.count);
    // The driver may grant fewer buffers than were asked for and writes the real number into
    // req.count. All later loops and index checks use that number, not MMAP_BUFFERS.
    if (vid_source->req.count < MIN_MMAP_BUFFERS) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                   "%s: Insufficient buffer memory %d < MIN_MMAP_BUFFERS.", __func__,
                   (int)vid_source->req.count);
        return -1;
    }
    vid_source->buffers =
        (video_image_buff*)mymalloc(vid_source->req.count * sizeof(video_image_buff));

    for (unsigned int i = 0; i < vid_source->req.count; i++) {
        struct v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(vid_source, VIDIOC_QUERYBUF, &buf) == -1) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error querying buffer %i\nVIDIOC_QUERYBUF: ",
                       __func__, i);
            return -1;
        }
        // Read from the first buffer and taken for the whole stream. v4l2_set_input uses it to
        // choose the clock that frame timestamps are compared with.
        if (i == 0)
            vid_source->monotonic = (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) ==
                                    V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        void* p = v4l2_sys()->mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                   vid_source->fd, buf.m.offset);
        if (p == MAP_FAILED) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error mapping buffer %i mmap", __func__, i);
            return -1;
        }
        // The size kept is the mapped length the driver reported. It is the limit v4l2_next holds
        // a frame against, and the length unmap_buffers passes to munmap.
        vid_source->buffers[i].ptr = (unsigned char*)p;
        vid_source->buffers[i].size = buf.length;
        kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: %i length=%d Address (%x)", __func__, i,
                   (int)buf.length, (unsigned int)(uintptr_t)p);
    }

    // All buffers are handed to the driver before the stream starts, so it has somewhere to put
    // the first frames. None is held by this side afterwards.
    for (unsigned int i = 0; i < vid_source->req.count; i++) {
        memset(&vid_source->buf, 0, sizeof vid_source->buf);
        vid_source->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        vid_source->buf.memory = V4L2_MEMORY_MMAP;
        vid_source->buf.index = i;
        if (xioctl(vid_source, VIDIOC_QBUF, &vid_source->buf) == -1) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: VIDIOC_QBUF", __func__);
            return -1;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(vid_source, VIDIOC_STREAMON, &type) == -1) {
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: Error starting stream. VIDIOC_STREAMON",
                   __func__);
        return -1;
    }
    return 0;
}

// Returns -1 when the control was not found at start or has a type not handled here, and 0 once
// the driver has been asked, even if it refused; a refusal appears in the log.
// v4l2_picture_controls uses the -1 to fall back to another control.
int v4l2_set_control(src_v4l2_t* vid_source, unsigned int cid, int value)
{
    if (!vid_source->controls)
        return -1;
    int slot = 0;
    struct v4l2_queryctrl* ctrl = nullptr;
    for (int i = 0; queried_ctrls[i]; i++) {
        if (!(vid_source->ctrl_flags & (1u << i)))
            continue;
        // The slot only advances past controls that answered the scan, which matches the way
        // v4l2_scan_controls packed the array.
        if (queried_ctrls[i] == cid) {
            ctrl = &vid_source->controls[slot];
            break;
        }
        slot++;
    }
    if (!ctrl)
        return -1;

    // On a range of -64..64 an option of 128 gives -64 + 128 * 128 / 256 = 0, the middle. The
    // product is computed in 64 bits because a control's range may span most of an int.
    struct v4l2_control control = {};
    control.id = cid;
    switch (ctrl->type) {
    case V4L2_CTRL_TYPE_INTEGER:
        // the options' 0..255 scale spans the control's range
        control.value = (int)(ctrl->minimum +
                              ((long long)value * ((long long)ctrl->maximum - ctrl->minimum)) / 256);
        break;
    case V4L2_CTRL_TYPE_BOOLEAN:
        control.value = value ? 1 : 0;
        break;
    case V4L2_CTRL_TYPE_MENU:
        control.value = value;
        break;
    default:
        kestal_log(WRN, TYPE_VID, NO_ERRNO, "%s: control type not supported yet", __func__);
        return -1;
    }
    int ret = xioctl(vid_source, VIDIOC_S_CTRL, &control);
    // Saved at once, since the logging call may change errno before strerror gets to see it.
    int err = errno;
    kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: setting control \"%s\" to %d (ret %d %s) %s",
               __func__, (const char*)ctrl->name, control.value, ret, ret ? strerror(err) : "",
               (ctrl->flags & V4L2_CTRL_FLAG_DISABLED) ? "Control is DISABLED!" : "");
    return 0;
}

// Runs for every frame through v4l2_set_input, so a control is sent only when its option differs
// from the value last applied in viddev. An option of 0 means leave the control alone. The new
// value is recorded before it is sent, so a control the device lacks is not tried again on each
// frame.
void v4l2_picture_controls(context* cnt, video_dev* viddev)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    config& conf = cnt->conf;

    if (conf.contrast && conf.contrast != viddev->contrast) {
        viddev->contrast = conf.contrast;
        v4l2_set_control(vid_source, V4L2_CID_CONTRAST, viddev->contrast);
    }
    if (conf.saturation && conf.saturation != viddev->saturation) {
        viddev->saturation = conf.saturation;
        v4l2_set_control(vid_source, V4L2_CID_SATURATION, viddev->saturation);
    }
    if (conf.hue && conf.hue != viddev->hue) {
        viddev->hue = conf.hue;
        v4l2_set_control(vid_source, V4L2_CID_HUE, viddev->hue);
    }
    // Here 0 is a real menu choice, so -1 is the value that means leave alone.
    if (conf.power_line_frequency != -1 &&
        conf.power_line_frequency != viddev->power_line_frequency) {
        viddev->power_line_frequency = conf.power_line_frequency;
        v4l2_set_control(vid_source, V4L2_CID_POWER_LINE_FREQUENCY,
                         viddev->power_line_frequency);
    }
    bool set_brightness = false;
    if (conf.autobright) {
        // With autobright on, the configured brightness is not applied directly: a result of 1
        // means viddev->brightness is to be sent.
        set_brightness = vid_do_autobright(cnt, viddev) == 1;
    } else if (conf.brightness && conf.brightness != viddev->brightness) {
        viddev->brightness = conf.brightness;
        set_brightness = true;
    }
    // Gain stands in for brightness on devices without a usable brightness control. A driver that
    // has the control but refuses the value does not lead here.
    if (set_brightness &&
        v4l2_set_control(vid_source, V4L2_CID_BRIGHTNESS, viddev->brightness) == -1)
        v4l2_set_control(vid_source, V4L2_CID_GAIN, viddev->brightness);
}

// Releases what the start made (buffers mapped, controls queried); the state itself
// ends with the source.
void release_state(src_v4l2_t* vid_source)
{
    // Leaves both pointers null, so it can follow a start that failed at any step as well as a
    // normal close.
    unmap_buffers(vid_source);
    free(vid_source->controls);
    vid_source->controls = nullptr;
}

// Bytes a frame of the format needs in its buffer; 0 when it cannot be known ahead.
size_t frame_bytes(unsigned int fourcc, int width, int height)
{
    // Widened before multiplying, so the product is not computed in int. For 640x480 the pixel
    // count is 307200, which makes 614400 bytes for YUYV, 921600 for RGB24 and 460800 for YUV420.
    size_t px = (size_t)width * height;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_SBGGR16:
        return px * 2;
    case V4L2_PIX_FMT_RGB24:
        return px * 3;
    case V4L2_PIX_FMT_YUV420:
        return px * 3 / 2;
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
        return px;
    // Compressed formats vary from frame to frame. The 0 lets them pass the size test in
    // v4l2_next, where the bytes the driver filled bound the read instead.
    default:
        return 0;
    }
}

} // namespace

// Expects viddev->fd to be open already. Runs the steps in the order the driver needs them:
// capabilities, input and norm, format, controls, buffers. The first failure ends the chain, and
// the result is null. On success the device is streaming and the next step is v4l2_next.
void* v4l2_start(context* cnt, video_dev* viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    vid_source->fd = viddev->fd;
    vid_source->fps = (unsigned int)cnt->conf.frame_limit;
    vid_source->pframe = -1;
    // Must be set before the first ioctl, because xioctl looks at it whenever a call is
    // interrupted.
    vid_source->finish = &cnt->finish;

    if (v4l2_get_capability(vid_source) ||
        v4l2_select_input(&cnt->conf, viddev, vid_source, input, norm, freq, tuner_number) ||
        v4l2_set_pix_format(cnt, vid_source, &width, &height) ||
        v4l2_scan_controls(vid_source) || v4l2_set_mmap(vid_source)) {
        // buffers mapped before the failure are unmapped too: nothing stays behind
        release_state(vid_source);
        return nullptr;
    }

    // The size after negotiation, which may differ from the one asked for, since
    // v4l2_set_pix_format can adjust both variables.
    viddev->width = width;
    viddev->height = height;
    // Names the format handed to callers, not the one the device sends: v4l2_next converts each
    // palette it supports to YUV420P, and refuses to run unless this value is set.
    viddev->v4l_fmt = VIDEO_PALETTE_YUV420P;
    return vid_source;
}

// Called before each frame. When input, size, frequency, tuner and norm all match the device, only
// changed picture controls are sent. Otherwise the input is switched and frames captured before
// the switch are thrown away, so a camera sharing the device does not get a picture from another
// one's input. The map is overwritten by the discarded frames.
void v4l2_set_input(context* cnt, video_dev* viddev, unsigned char* map, int width, int height,
                    config* conf)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    if (!vid_source)
        return;
    // Cameras may share the device, so the flag must belong to the one whose turn it is now; the
    // ioctls of the switch below already depend on it.
    vid_source->finish = &cnt->finish;
    if (conf->input == viddev->input && width == viddev->width && height == viddev->height &&
        conf->frequency == viddev->freq && conf->tuner_number == viddev->tuner_number &&
        conf->norm == viddev->norm) {
        v4l2_picture_controls(cnt, viddev);
        return;
    }

    // The first frame after the switch is included in this number: 0 and 1 add no further
    // discards, 3 discards two more frames, and a negative setting counts as 1.
    int skip = conf->roundrobin_skip < 0 ? 1 : conf->roundrobin_skip;
    v4l2_select_input(conf, viddev, vid_source, conf->input, conf->norm, conf->frequency,
                      conf->tuner_number);
    // buffers are stamped with the driver's clock; take the switch time from the same one
    struct timeval switch_time;
    if (vid_source->monotonic) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        switch_time.tv_sec = ts.tv_sec;
        switch_time.tv_usec = ts.tv_nsec / 1000;
    } else {
        gettimeofday(&switch_time, nullptr);
    }
    v4l2_picture_controls(cnt, viddev);
    viddev->width = width;
    viddev->height = height;

    kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: set_input_skip_frame switch_time=%ld:%ld", __func__,
               (long)switch_time.tv_sec, (long)switch_time.tv_usec);
    // No more than req.count old frames can be waiting in the queue, so that many rounds are
    // enough. The loop ends early at the first frame stamped after the switch, or when no frame
    // could be had.
    for (unsigned int i = 0; i < vid_source->req.count; i++) {
        if (v4l2_next(cnt, viddev, map, width, height) != 0)
            break;
        // v4l2_next leaves the dequeued buffer's description in vid_source->buf, so the stamp
        // belongs to the frame just fetched.
        const struct timeval& ts = vid_source->buf.timestamp;
        if (timercmp(&ts, &switch_time, >))
            break;
        kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: got frame before  switch timestamp=%ld:%ld",
                   __func__, (long)ts.tv_sec, (long)ts.tv_usec);
    }
    for (int i = 1; i < skip; i++)
        v4l2_next(cnt, viddev, map, width, height);
}

// Gives the previous buffer back, waits for the next filled one and converts it to YUV420P in map.
// Returns 0 with a picture, 1 when this frame is unusable but capture can go on, and -1 when the
// device failed or is not streaming. JPEG palettes pass on the decoder's own result.
int v4l2_next(context* cnt, video_dev* viddev, unsigned char* map, int width, int height)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    if (viddev->v4l_fmt != VIDEO_PALETTE_YUV420P || !vid_source || !vid_source->buffers)
        return -1;
    // interrupted waits end when the camera whose turn it is is told to finish
    vid_source->finish = &cnt->finish;

    // Covers the exchange of buffers with the driver and the bookkeeping after it; restore() is
    // called before the conversion begins.
    signal_block signals;
    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: 1) vid_source->pframe %i", __func__,
               vid_source->pframe);

    // only the buffer this thread holds goes back: a failed dequeue holds none
    if (vid_source->held) {
        // Must come before buf is cleared below, since buf.index is what tells the driver which
        // buffer is returned. The buffer is kept from one call to the next, so the driver cannot
        // write into it while it is being converted.
        if (xioctl(vid_source, VIDIOC_QBUF, &vid_source->buf) == -1) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: VIDIOC_QBUF", __func__);
            return -1;
        }
        vid_source->held = false;
    }

    memset(&vid_source->buf, 0, sizeof vid_source->buf);
    vid_source->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    vid_source->buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(vid_source, VIDIOC_DQBUF, &vid_source->buf) == -1) {
        // Saved because the log calls below may change errno.
        int err = errno;
        if (err == EIO) {
            // Only the bookkeeping moves on here: with four buffers pframe goes 2, 3, 0. No buffer
            // was received, so held stays false and nothing is queued for this frame on the next
            // call.
            vid_source->pframe++;
            if ((unsigned int)vid_source->pframe >= vid_source->req.count)
                vid_source->pframe = 0;
            vid_source->buf.index = vid_source->pframe;
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: VIDIOC_DQBUF: EIO (vid_source->pframe %d)",
                       __func__, vid_source->pframe);
            return 1;
        }
        if (err == EAGAIN) {
            kestal_log(ERR, TYPE_VID, SHOW_ERRNO,
                       "%s: VIDIOC_DQBUF: EAGAIN (vid_source->pframe %d)", __func__,
                       vid_source->pframe);
            return 1;
        }
        kestal_log(ERR, TYPE_VID, SHOW_ERRNO, "%s: VIDIOC_DQBUF", __func__);
        return -1;
    }
    // The index comes from the driver and is used on the buffers array below, so it is checked
    // against the granted count first.
    if (vid_source->buf.index >= vid_source->req.count) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: VIDIOC_DQBUF gave buffer %u of %u", __func__,
                   vid_source->buf.index, vid_source->req.count);
        return -1;
    }
    // From here on every return, including those that reject the frame, leaves the buffer to be
    // queued again by the next call.
    vid_source->held = true;

    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: 2) vid_source->pframe %i", __func__,
               vid_source->pframe);
    vid_source->pframe = (int)vid_source->buf.index;
    video_image_buff* the_buffer = &vid_source->buffers[vid_source->buf.index];
    the_buffer->used = vid_source->buf.bytesused;
    the_buffer->content_length = (int)vid_source->buf.bytesused;
    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: 3) vid_source->pframe %i vid_source->buf.index %i",
               __func__, vid_source->pframe, (int)vid_source->buf.index);
    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: vid_source->buf.bytesused %i", __func__,
               (int)vid_source->buf.bytesused);
    signals.restore();
    kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: the_buffer index %d Address (%x)", __func__,
               (int)vid_source->buf.index, (unsigned int)(uintptr_t)the_buffer->ptr);

    // The device delivers frames of its negotiated size; a camera of another size (a
    // second camera sharing the device) would read past the end of the buffer.
    unsigned int fourcc = vid_source->dst_fmt.fmt.pix.pixelformat;
    int dev_w = (int)vid_source->dst_fmt.fmt.pix.width;
    int dev_h = (int)vid_source->dst_fmt.fmt.pix.height;
    size_t need = frame_bytes(fourcc, width, height);
    // With equal sizes the byte test still matters: a 640x480 YUYV frame needs 614400 bytes, and a
    // smaller mapping is refused before any conversion reads it.
    if (width != dev_w || height != dev_h || need > the_buffer->size) {
        if (!vid_source->size_warned)
            kestal_log(ERR, TYPE_VID, NO_ERRNO,
                       "%s: the camera wants %dx%d but the device delivers %dx%d frames of %zu "
                       "bytes; set the same width and height for every camera on the device",
                       __func__, width, height, dev_w, dev_h, the_buffer->size);
        // Set after the first message so that a lasting mismatch does not fill the log with one
        // line per frame.
        vid_source->size_warned = true;
        return 1;
    }
    // The driver's byte count is capped at the mapped length, so the decoders given this value
    // stay inside the mapping whatever it reports.
    size_t used = the_buffer->used < the_buffer->size ? the_buffer->used : the_buffer->size;

    switch (fourcc) {
    case V4L2_PIX_FMT_SN9C10X:
    case V4L2_PIX_FMT_SPCA561:
        // The mosaic palettes pass through RGB24, and common_buffer holds that intermediate
        // picture. Without it the frame is skipped.
        if (!cnt->imgs.common_buffer)
            return 1;
        // Bounded by the bytes the driver filled: a short stream is reported, never
        // read beyond.
        sonix_decompress_n(map, the_buffer->ptr, used, width, height);
        // The map does double duty: it first holds the unpacked 8-bit mosaic, and once that has
        // been turned into RGB24 in common_buffer it receives the finished picture.
        bayer2rgb24(cnt->imgs.common_buffer, map, width, height);
        conv_rgb24toyuv420p(map, cnt->imgs.common_buffer, width, height);
        return 0;
    case V4L2_PIX_FMT_SBGGR16:
        if (!cnt->imgs.common_buffer)
            return 1;
        // two bytes a sample: reduced to an 8-bit mosaic in the frame buffer first
        bayer16to8(map, the_buffer->ptr, (size_t)width * height);
        bayer2rgb24(cnt->imgs.common_buffer, map, width, height);
        conv_rgb24toyuv420p(map, cnt->imgs.common_buffer, width, height);
        return 0;
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
        if (!cnt->imgs.common_buffer)
            return 1;
        // each layout by its own colour order; read as blue-first, the other two would
        // come out with their colours swapped
        bayer2rgb24_order(cnt->imgs.common_buffer, the_buffer->ptr, width, height,
                          fourcc == V4L2_PIX_FMT_SGBRG8   ? BAYER_GBRG
                          : fourcc == V4L2_PIX_FMT_SGRBG8 ? BAYER_GRBG
                                                          : BAYER_BGGR);
        conv_rgb24toyuv420p(map, cnt->imgs.common_buffer, width, height);
        return 0;
    case V4L2_PIX_FMT_PJPG:
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // corrupt_log collects reports about damaged frames across calls; v4l2_cleanup flushes
        // what is left in it.
        return mjpegtoyuv420p(map, the_buffer->ptr, width, height, (unsigned int)used,
                              &vid_source->corrupt_log);
    case V4L2_PIX_FMT_RGB24:
        // RGB3 is red first; the blue-first conversion would swap red and blue
        conv_rgb3toyuv420p(map, the_buffer->ptr, width, height);
        return 0;
    case V4L2_PIX_FMT_UYVY:
        conv_uyvyto420p(map, the_buffer->ptr, (unsigned int)width, (unsigned int)height);
        return 0;
    case V4L2_PIX_FMT_YUYV:
        conv_yuv422to420p(map, the_buffer->ptr, width, height);
        return 0;
    case V4L2_PIX_FMT_YUV422P:
        // planar: the packed conversion would read its planes as pixel pairs
        conv_yuv422pto420p(map, the_buffer->ptr, width, height);
        return 0;
    case V4L2_PIX_FMT_YUV420:
        // Already the target layout, so a plain copy is enough. For this palette need is width *
        // height * 3 / 2, which was compared with the mapped size above.
        memcpy(map, the_buffer->ptr, need);
        return 0;
    default:
        // negotiated, but there is no conversion for it
        return 1;
    }
}

// Stops the stream while the descriptor is still valid, then closes it. The capture state and its
// buffers remain for v4l2_cleanup, which is meant to follow.
void v4l2_close(video_dev* viddev)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    if (!vid_source)
        return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(vid_source, VIDIOC_STREAMOFF, &type);
    // buffers stay mapped until v4l2_cleanup; closing the descriptor does not end them
    v4l2_sys()->close(vid_source->fd);
    // Keeps a later call from reaching a descriptor number that the system may since have given to
    // another file.
    vid_source->fd = -1;
}

// Second half of the shutdown. It needs no descriptor, so it can run after v4l2_close; by then the
// stream is off and the driver no longer fills the buffers being unmapped.
void v4l2_cleanup(video_dev* viddev)
{
    src_v4l2_t* vid_source = capture_priv<src_v4l2_t>(&viddev->src);
    if (!vid_source)
        return;
    netcam_log_flush(&vid_source->corrupt_log); // what was counted and not yet told
    release_state(vid_source);
}

// ---- the source ----

namespace {

// Turns the pointer result of v4l2_start into the 0 or -1 of the source table. The size asked for
// is the one already in the device entry, and v4l2_start overwrites it with what the driver
// granted.
int v4l2_source_open(capture_ctx* c, context* cnt)
{
    video_dev* dev = c->dev;
    const config& conf = cnt->conf;
    return v4l2_start(cnt, dev, dev->width, dev->height, conf.input, conf.norm, conf.frequency,
                      conf.tuner_number)
               ? 0
               : -1;
}

// One turn of a camera: its input and picture settings are brought into effect first, then the
// frame is fetched. If the switch discarded frames into map, this final call replaces them with
// the frame that counts.
int v4l2_source_next(capture_ctx* c, context* cnt, unsigned char* map)
{
    int width, height;
    // The size is asked for again on every turn, as the cameras sharing a device may differ;
    // v4l2_set_input and v4l2_next both compare it with the device's.
    vid_capture_size(cnt, &width, &height);
    v4l2_set_input(cnt, c->dev, map, width, height, &cnt->conf);
    return v4l2_next(cnt, c->dev, map, width, height);
}

// The stream has to stop before its buffers are unmapped, so v4l2_close comes first.
void v4l2_source_close(capture_ctx* c)
{
    v4l2_close(c->dev);
    v4l2_cleanup(c->dev);
}

} // namespace

// The functions above reach their shared state through capture_priv, and this entry gives the size
// and the init and free functions of that state. Frames are delivered through next; read is left
// null.
const capture_source v4l2_source = {
    .name = "V4L2",
    .scheme = nullptr,
    .flags = 0,
    .priv_data_size = sizeof(src_v4l2_t),
    .priv_init = capture_priv_init<src_v4l2_t>,
    .priv_free = capture_priv_free<src_v4l2_t>,
    .open = v4l2_source_open,
    .read = nullptr,
    .next = v4l2_source_next,
    .close = v4l2_source_close,
};
