// The simulated Video4Linux2 device: see simcam.h.
#include "simcam.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "jpeg_encode.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "track/pwc_ioctl.h"
#include "video/v4l1_capture.h"
#include "video/v4l2_sys.h"

namespace {

// Emulates video capture devices in user space. simcam_configure() stores the settings,
// simcam_attach() copies them into a sim_device filed under a descriptor, and simcam_ioctl()
// passes requests to do_ioctl(), which hands those of a v4l1 device to do_v4l1_ioctl(). For a due
// frame, render() draws the scene into 4:2:0 planes and fill() converts it into the client's
// buffer. One mutex guards the shared state and is released while a request waits for its frame; a
// few atomics let unrelated calls skip it. Configure before opening, since an open device keeps
// its own copy of the settings.
struct sim_buffer {
    unsigned char* mem = nullptr;
    size_t length = 0;   // mapping length (page multiple)
    bool queued = false;
    bool mapped = false;
};

// Belongs to one open descriptor, so two opens of the same path share neither input, format nor
// buffers.
struct sim_device {
    std::string path;
    // Copied from the global settings on attach; a later simcam_configure() does not change a
    // device that is already open.
    simcam_config cfg;
    int input = 0;
    v4l2_std_id std = V4L2_STD_PAL;
    uint32_t freq = 0;
    uint32_t pixfmt = 0;
    int width = 0, height = 0;
    // A v4l1 device keeps one entry here that holds all its frames back to back.
    std::vector<sim_buffer> bufs;
    // Holds exactly the buffers whose `queued` flag is set, oldest first. Change the flag and this
    // list together.
    std::vector<int> queue; // indices in queue order
    bool streaming = false;
    // Only controls that were set; VIDIOC_G_CTRL answers with the default for the others.
    std::map<uint32_t, int32_t> values;
    long frame = 0;        // frames delivered by this device
    long scene_frame = 0;  // frames rendered, drives the box
    // Monotonic time before which no frame is handed out. It starts at zero, so the first
    // VIDIOCSYNC of a v4l1 device does not wait.
    struct timespec next_due = {};
    // input switch emulation
    int old_input = 0;
    // Frames that still show old_input after a switch. The lagging ones go out first, stamped
    // before switch_time, then the settling ones with a current stamp.
    int lag_left = 0, settle_left = 0;
    struct timespec switch_time = {};
    std::vector<unsigned char> planes; // YUV 4:2:0 scratch frame
    int pwc_pan = 0, pwc_tilt = 0;     // motorised head, hundredths of a degree
    // first-generation interface
    struct video_picture pict = {32768, 32768, 32768, 32768, 32768, 8, 15};
    // Set by VIDIOCMCAPTURE and cleared when VIDIOCSYNC delivers the frame. Two slots suffice
    // because the frame count is clamped to 1 or 2.
    bool v1_pending[2] = {false, false};
    unsigned int v1_palette[2] = {0, 0};
    size_t v1_frame_len = 0;
};

// The state lives in one object made on first use and never destroyed: nothing runs
// at load time (a preloaded library may be entered before the C++ runtime or a
// sanitizer is ready), and daemon threads may still call in while the process exits.
struct sim_globals {
    // Guards everything in this object, including the contents of the devices. It is not
    // recursive, so a helper called with it held must not take it again.
    std::mutex mutex;
    simcam_config cfg;
    bool cfg_set = false;
    std::map<int, std::unique_ptr<sim_device>> devs;
    // Paths whose device has gone away. Opening one fails with ENOENT and requests on it with
    // ENODEV until the next simcam_configure().
    std::set<std::string> vanished;
    std::vector<std::string> trace;
    long frames = 0;
    // Buffers still mapped when their device closed or re-requested buffers: like
    // kernel mappings they live until munmap.
    std::vector<sim_buffer> orphans;
};
// Made through pthread_once rather than a local static's guard: a thread sanitizer in
// the process sees pthread_once (not this uninstrumented library's atomics), so it
// knows that a thread that finds the state also sees it made.
sim_globals* g_globals = nullptr;
sim_globals& globals()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { g_globals = new sim_globals(); });
    return *g_globals;
}
// These read like plain variables but go through globals(), so even the first use in the process
// finds the object made.
#define sim_mutex (globals().mutex)
#define g_cfg (globals().cfg)
#define g_cfg_set (globals().cfg_set)
#define g_devs (globals().devs)
#define g_vanished (globals().vanished)
#define g_trace (globals().trace)
#define g_frames (globals().frames)
#define g_orphans (globals().orphans)

// Lock-free answers for the calls that are not about a simulated device.
std::atomic<bool> g_configured{false};
// Changed under the mutex but read without it: zero lets simcam_is_fd() answer at once for a
// program's other descriptors.
std::atomic<int> g_attached{0}; // simulated descriptors open
// Includes mapped buffers that have moved to the orphans. While it is zero, simcam_munmap() can
// turn down a foreign address without the lock.
std::atomic<int> g_mapped{0};   // simulated buffers handed out by mmap and not unmapped

// The caller holds sim_mutex, which keeps the lines in the order of the events.
void trace_locked(const std::string& line)
{
    g_trace.push_back(line);
    if (!g_cfg.trace_file.empty()) {
        // Opened and closed for each line, so the line has left the stdio buffer when the call
        // returns. If the file cannot be opened, the line is still in the in-memory trace.
        FILE* f = fopen(g_cfg.trace_file.c_str(), "a");
        if (f) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

// The first character is the lowest byte: 0x56595559 gives "YUYV".
std::string fourcc_str(uint32_t f)
{
    char s[5] = {char(f & 0xff), char((f >> 8) & 0xff), char((f >> 16) & 0xff),
                 char((f >> 24) & 0xff), 0};
    return s;
}

// Returns 0 for anything but four characters, which simcam_config_from_env() takes as the error
// mark.
uint32_t fourcc_from(const std::string& s)
{
    if (s.size() != 4)
        return 0;
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// Empty pieces are dropped: "a,,b," gives "a" and "b", and an empty string gives an empty list.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos)
            p = s.size();
        if (p > start)
            out.push_back(s.substr(start, p - start));
        // After the last piece p is s.size(), so start moves past the end and the loop stops.
        start = p + 1;
    }
    return out;
}

// The names a KESTAL_SIMCAM_CONTROLS item may use. An item with a name not listed here is reported
// and left out.
const struct {
    const char* name;
    uint32_t id;
} control_names[] = {
    {"brightness", V4L2_CID_BRIGHTNESS},
    {"contrast", V4L2_CID_CONTRAST},
    {"saturation", V4L2_CID_SATURATION},
    {"hue", V4L2_CID_HUE},
    {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY},
    {"gain", V4L2_CID_GAIN},
    {"gamma", V4L2_CID_GAMMA},
    {"exposure", V4L2_CID_EXPOSURE},
    {"pan_relative", V4L2_CID_PAN_RELATIVE},
    {"tilt_relative", V4L2_CID_TILT_RELATIVE},
    {"pantilt_reset", V4L2_CID_PRIVATE_BASE + 9},
};

// Each row is id, name, type, minimum, maximum, default. Used when the settings neither list
// controls nor say that the list was set on purpose.
std::vector<simcam_control> default_controls()
{
    return {
        {V4L2_CID_BRIGHTNESS, "brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 128},
        {V4L2_CID_CONTRAST, "contrast", V4L2_CTRL_TYPE_INTEGER, 0, 255, 128},
        {V4L2_CID_SATURATION, "saturation", V4L2_CTRL_TYPE_INTEGER, 0, 255, 128},
        {V4L2_CID_HUE, "hue", V4L2_CTRL_TYPE_INTEGER, 0, 255, 128},
        {V4L2_CID_POWER_LINE_FREQUENCY, "power_line_frequency", V4L2_CTRL_TYPE_MENU, 0, 3, 1},
    };
}

// Never returns an empty list, which simcam_attach() relies on when it takes element 0. The result
// refers into `c` or to the static fallback, so `c` has to outlive it.
const std::vector<uint32_t>& formats_of(const simcam_config& c)
{
    static const std::vector<uint32_t> yuyv{V4L2_PIX_FMT_YUYV};
    return c.formats.empty() ? yuyv : c.formats;
}

bool offered(const simcam_config& c, uint32_t f)
{
    const auto& fm = formats_of(c);
    return std::find(fm.begin(), fm.end(), f) != fm.end();
}

// A refused format is still listed by VIDIOC_ENUM_FMT; set_format() is what swaps it for another.
// This lets a client pick a format that the device then does not grant.
bool refused(const simcam_config& c, uint32_t f)
{
    return std::find(c.refuse.begin(), c.refuse.end(), f) != c.refuse.end();
}

// For planar formats this is the row length of the luma plane, one byte a pixel.
uint32_t bytes_per_line(uint32_t f, int w)
{
    switch (f) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_SBGGR16:
        return w * 2;
    case V4L2_PIX_FMT_RGB24:
        return w * 3;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // Compressed pictures have no fixed row length.
        return 0;
    default:
        return w;
    }
}

// Sizes the buffers of VIDIOC_REQBUFS as well as the sizeimage answer. A 640x480 YUV420 picture
// takes 640 * 480 * 3 / 2 = 460800 bytes.
uint32_t image_size(uint32_t f, int w, int h)
{
    switch (f) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUV422P:
        return w * h * 2;
    case V4L2_PIX_FMT_YUV420:
        return w * h * 3 / 2;
    case V4L2_PIX_FMT_RGB24:
        return w * h * 3;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // The compressed size is not known beforehand, so this is generous room; encode_jpeg()
        // cuts off what would not fit.
        return w * h * 2 + 4096;
    default:
        return w * h * 2;
    }
}

// One of the inputs is a tuner (which the device's tuner calls then answer for).
bool has_tuner(const simcam_config& c)
{
    return std::find(c.input_types.begin(), c.input_types.end(), (int)V4L2_INPUT_TYPE_TUNER) !=
           c.input_types.end();
}

uint32_t caps_of(const simcam_config& c)
{
    // A configured mask replaces the computed one entirely, including the tuner bit.
    if (c.caps)
        return c.caps;
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
    if (has_tuner(c))
        caps |= V4L2_CAP_TUNER;
    return caps;
}

// Whole microseconds; the rest is dropped. Used to compare times and to take their difference.
long ts_us(const struct timespec& t) { return t.tv_sec * 1000000L + t.tv_nsec / 1000; }

struct timespec now_mono()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The scene for the current frame into d->planes (YUV 4:2:0).
void render(sim_device* d, int shown_input)
{
    const int w = d->width, h = d->height;
    // 128 is neutral chroma, so the picture is grey until the patch below is drawn. The next line
    // then overwrites the luma part, the first w * h bytes.
    d->planes.assign((size_t)w * h * 3 / 2, 128);
    memset(d->planes.data(), simcam_input_level(shown_input), (size_t)w * h);
    // A tenth of the picture each way, but at least 8 pixels.
    int bw = std::max(8, w / 10), bh = std::max(8, h / 10);
    int cycle = std::max(1, d->cfg.move_frames + d->cfg.still_frames);
    // A cycle is move_frames of motion followed by still_frames of rest; at least 1, so that the
    // modulo never divides by zero.
    long phase = d->scene_frame % cycle;
    // With 10 moving and 5 still frames, phases 0 to 10 give 0 to 10 steps and phases 11 to 14
    // stay at 10. The next cycle starts from 0 again.
    long moved = std::min<long>(phase, d->cfg.move_frames);
    int range = std::max(1, w - bw);
    // Steps of 8 pixels from column 8, wrapped so that the box stays within the row. At width 640
    // the box is 64 wide and the range 576, so step 71 gives 8 + 568 = 576 and wraps to 0.
    int x0 = (int)((8 + 8 * moved) % range);
    int y0 = (h - bh) / 2;
    for (int y = y0; y < y0 + bh && y < h; y++)
        memset(d->planes.data() + (size_t)y * w + x0, SIMCAM_BOX_LEVEL,
               std::min(bw, w - x0));
    if (d->cfg.red_patch) {
        // full red: Y 76, Cb 85, Cr 255 (the RGB of the formats below is 254, 0, 0)
        unsigned char* U = d->planes.data() + (size_t)w * h;
        unsigned char* V = U + (size_t)w * h / 4;
        // The patch sits in the top right corner and is drawn after the box, so it covers the box
        // where they meet. On a picture narrower than the patch it starts at column 0.
        int px = std::max(0, w - SIMCAM_RED_W);
        for (int y = 0; y < SIMCAM_RED_H && y < h; y++) {
            memset(d->planes.data() + (size_t)y * w + px, 76, w - px);
            // One chroma row serves two luma rows, so it is written on the even ones.
            if (y % 2 == 0) {
                memset(U + (size_t)(y / 2) * (w / 2) + px / 2, 85, (w - px) / 2);
                memset(V + (size_t)(y / 2) * (w / 2) + px / 2, 255, (w - px) / 2);
            }
        }
    }
}

unsigned char clamp8(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

// The scene's pixel (x, y) as red, green, blue.
void rgb_at(const sim_device* d, int x, int y, unsigned char rgb[3])
{
    const int w = d->width, h = d->height;
    const unsigned char* Y = d->planes.data();
    const unsigned char* U = Y + (size_t)w * h;
    const unsigned char* V = U + (size_t)w * h / 4;
    int yy = Y[(size_t)y * w + x];
    // A chroma sample is shared by a block of 2x2 pixels; subtracting 128 makes it signed around
    // neutral.
    int u = U[(size_t)(y / 2) * (w / 2) + x / 2] - 128;
    int v = V[(size_t)(y / 2) * (w / 2) + x / 2] - 128;
    // Fixed-point conversion in thousandths. For Y 76 and V 255, v is 127, 1402 * 127 / 1000 is
    // 178 and red becomes 254.
    rgb[0] = clamp8(yy + (1402 * v) / 1000);
    rgb[1] = clamp8(yy - (344 * u + 714 * v) / 1000);
    rgb[2] = clamp8(yy + (1772 * u) / 1000);
}

// The colour a B G / G R mosaic samples at (x, y): 0 red, 1 green, 2 blue.
int bggr_colour(int x, int y) { return (y % 2 == 0) ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0); }

size_t encode_jpeg(sim_device* d, unsigned char* out, size_t cap)
{
    const int w = d->width, h = d->height;
    const unsigned char* Y = d->planes.data();
    const unsigned char* U = Y + (size_t)w * h;
    const unsigned char* V = U + (size_t)w * h / 4;
    kt::jpeg_mem_encoder e(w, h, 3, JCS_YCbCr, 90);
    // libjpeg resets the sampling factors of the components here, so they have to be set after
    // this call.
    jpeg_set_colorspace(&e.c, JCS_YCbCr);
    // 4:2:2, as webcams send it
    e.luma_sampling(2, 1);
    e.c.comp_info[1].h_samp_factor = e.c.comp_info[1].v_samp_factor = 1;
    e.c.comp_info[2].h_samp_factor = e.c.comp_info[2].v_samp_factor = 1;
    // One row buffer is reused for the whole picture, so the pointer the lambda returns holds a
    // row only until the next call.
    std::vector<unsigned char> row((size_t)w * 3);
    std::vector<uint8_t> j = e.write_rows([&](int y) {
        for (int x = 0; x < w; x++) {
            // The encoder takes a full Y, Cb, Cr triple for each pixel, so chroma samples are
            // repeated here and reduced again by the sampling factors above.
            row[x * 3] = Y[(size_t)y * w + x];
            row[x * 3 + 1] = U[(size_t)(y / 2) * (w / 2) + x / 2];
            row[x * 3 + 2] = V[(size_t)(y / 2) * (w / 2) + x / 2];
        }
        return row.data();
    });
    // A picture larger than the buffer is cut off rather than written past its end.
    size_t n = std::min<size_t>(j.size(), cap);
    memcpy(out, j.data(), n);
    return n;
}

// Writes the current scene into buffer `b` in the device's format; the bytes used.
size_t fill(sim_device* d, sim_buffer& b)
{
    const int w = d->width, h = d->height;
    const unsigned char* Y = d->planes.data();
    const unsigned char* U = Y + (size_t)w * h;
    const unsigned char* V = U + (size_t)w * h / 4;
    unsigned char* o = b.mem;
    switch (d->pixfmt) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
        bool yuyv = d->pixfmt == V4L2_PIX_FMT_YUYV;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x += 2) {
                // Two pixels share four bytes, so pixel x starts at byte 2 * x of its row. The
                // width must be even, since the pixel at x + 1 is read as well.
                unsigned char* p = o + ((size_t)y * w + x) * 2;
                unsigned char u = U[(size_t)(y / 2) * (w / 2) + x / 2];
                unsigned char v = V[(size_t)(y / 2) * (w / 2) + x / 2];
                unsigned char y0 = Y[(size_t)y * w + x], y1 = Y[(size_t)y * w + x + 1];
                if (yuyv) {
                    p[0] = y0, p[1] = u, p[2] = y1, p[3] = v;
                } else {
                    p[0] = u, p[1] = y0, p[2] = v, p[3] = y1;
                }
            }
        return (size_t)w * h * 2;
    }
    case V4L2_PIX_FMT_YUV420:
        memcpy(o, Y, (size_t)w * h * 3 / 2);
        return (size_t)w * h * 3 / 2;
    case V4L2_PIX_FMT_YUV422P: {
        memcpy(o, Y, (size_t)w * h);
        unsigned char* ou = o + (size_t)w * h;
        unsigned char* ov = ou + (size_t)w * h / 2;
        // 4:2:2 needs a chroma row for every picture row, so each 4:2:0 row is written twice:
        // output rows 0 and 1 both come from row 0.
        for (int y = 0; y < h; y++) {
            memcpy(ou + (size_t)y * (w / 2), U + (size_t)(y / 2) * (w / 2), w / 2);
            memcpy(ov + (size_t)y * (w / 2), V + (size_t)(y / 2) * (w / 2), w / 2);
        }
        return (size_t)w * h * 2;
    }
    case V4L2_PIX_FMT_BGR24:
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                unsigned char rgb[3];
                rgb_at(d, x, y, rgb);
                unsigned char* p = o + ((size_t)y * w + x) * 3;
                // Blue comes first in this format, the reverse of what rgb_at() delivers.
                p[0] = rgb[2], p[1] = rgb[1], p[2] = rgb[0];
            }
        return (size_t)w * h * 3;
    case V4L2_PIX_FMT_RGB24:
        // red, green, blue, as the format defines it
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                rgb_at(d, x, y, o + ((size_t)y * w + x) * 3);
        return (size_t)w * h * 3;
    case V4L2_PIX_FMT_GREY:
        memcpy(o, Y, (size_t)w * h);
        return (size_t)w * h;
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SBGGR16:
        // B G / G R; BYR2 in 16-bit little-endian words filled from the top, with
        // low bits that an 8-bit reading would take for samples
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                unsigned char rgb[3];
                rgb_at(d, x, y, rgb);
                // A mosaic keeps one of the three colours at each position.
                unsigned char s8 = rgb[bggr_colour(x, y)];
                size_t i = (size_t)y * w + x;
                if (d->pixfmt == V4L2_PIX_FMT_SBGGR8) {
                    o[i] = s8;
                } else {
                    o[2 * i] = (unsigned char)(0x5a ^ x);
                    o[2 * i + 1] = s8;
                }
            }
        return (size_t)w * h * (d->pixfmt == V4L2_PIX_FMT_SBGGR8 ? 1 : 2);
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: {
        size_t n = encode_jpeg(d, o, b.length);
        // `frame` has not been advanced yet, hence the + 1: with corrupt_every 3, the third, sixth
        // and ninth frames are cut to 200 bytes.
        if (d->cfg.corrupt_every > 0 && (d->frame + 1) % d->cfg.corrupt_every == 0)
            n = std::min<size_t>(n, 200);
        return n;
    }
    default:
        // A format without a drawing routine yields zeroed bytes of the size image_size() gives.
        memset(o, 0, image_size(d->pixfmt, w, h));
        return image_size(d->pixfmt, w, h);
    }
}

// Memory the client still has mapped passes to g_orphans, and simcam_munmap() frees it later;
// freeing it here would leave the client with a dangling pointer. The caller holds sim_mutex.
void free_buffers(sim_device* d)
{
    for (auto& b : d->bufs) {
        if (b.mapped)
            g_orphans.push_back(b);
        else
            free(b.mem);
    }
    d->bufs.clear();
    d->queue.clear();
}

// Lets a request handler set errno and return the system call's failure value in one statement.
int fail(int e)
{
    errno = e;
    return -1;
}

void sleep_until(const struct timespec& t)
{
    // The time is absolute, so going back to sleep after a signal does not lengthen the wait, and
    // a time in the past returns at once. clock_nanosleep() returns the error itself rather than
    // setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

struct timespec add_us(struct timespec t, long us)
{
    t.tv_sec += us / 1000000;
    t.tv_nsec += (us % 1000000) * 1000;
    // One carry is enough, as both parts are below a second. Adding 1000 us to 0.9995 s gives
    // 1000500000 ns, which becomes 1 s and 500000 ns.
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

// Serves G_FMT, TRY_FMT and S_FMT alike: it rewrites the request to what the device would deliver,
// and only `apply` makes that the device's format.
void set_format(sim_device* d, v4l2_format* f, bool apply)
{
    auto& p = f->fmt.pix;
    if (!offered(d->cfg, p.pixelformat) || refused(d->cfg, p.pixelformat)) {
        // like a real driver: answer with a format it does have
        uint32_t alt = V4L2_PIX_FMT_YUYV;
        for (uint32_t c : formats_of(d->cfg))
            if (!refused(d->cfg, c)) {
                alt = c;
                break;
            }
        p.pixelformat = alt;
    }
    int w = (int)p.width, h = (int)p.height;
    // A fixed size overrides whatever was asked for, in the way of a driver that supports one size
    // only.
    if (d->cfg.adjust_width > 0) {
        w = d->cfg.adjust_width;
        h = d->cfg.adjust_height;
    } else {
        // Brought into the range from 16 to the configured size, then made even for the shared
        // chroma samples. 353x288 on a 640x480 device becomes 352x288.
        w = std::clamp(w, 16, d->cfg.width) & ~1;
        h = std::clamp(h, 16, d->cfg.height) & ~1;
    }
    p.width = w;
    p.height = h;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = bytes_per_line(p.pixelformat, w);
    p.sizeimage = image_size(p.pixelformat, w, h);
    p.colorspace = V4L2_COLORSPACE_SMPTE170M;
    if (apply) {
        d->pixfmt = p.pixelformat;
        d->width = w;
        d->height = h;
    }
}

// Null for a control the device lacks, which the callers turn into EINVAL. The pointer leads into
// the device's own settings, so it lasts as long as the device does.
const simcam_control* find_control(const sim_device* d, uint32_t id)
{
    for (const auto& c : d->cfg.controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The first-generation requests of a device configured with v4l1.
int do_v4l1_ioctl(sim_device* d, unsigned long req, void* arg, std::unique_lock<std::mutex>& lk)
{
    // `lk` holds sim_mutex on entry; only VIDIOCSYNC below lets go of it for a while.
    const simcam_config& c = d->cfg;
    const int channels = (int)c.input_types.size();
    switch (req) {
    case VIDIOCGCAP: {
        auto* cap = (video_capability*)arg;
        memset(cap, 0, sizeof *cap);
        snprintf(cap->name, sizeof cap->name, "Kestal simulated camera");
        cap->type = 1 | (c.monochrome ? VID_TYPE_MONOCHROME : 0); // VID_TYPE_CAPTURE
        cap->channels = channels;
        cap->maxwidth = c.width;
        cap->maxheight = c.height;
        cap->minwidth = cap->minheight = 32;
        return 0;
    }
    case VIDIOCGCHAN: {
        auto* ch = (video_channel*)arg;
        if (ch->channel < 0 || ch->channel >= channels)
            return fail(EINVAL);
        bool tuner = c.input_types[ch->channel] == V4L2_INPUT_TYPE_TUNER;
        snprintf(ch->name, sizeof ch->name, tuner ? "Television" : "Camera %d", ch->channel);
        ch->tuners = tuner ? 1 : 0;
        ch->type = tuner ? 1 : 2; // VIDEO_TYPE_TV, VIDEO_TYPE_CAMERA
        return 0;
    }
    case VIDIOCSCHAN: {
        auto* ch = (video_channel*)arg;
        if (ch->channel < 0 || ch->channel >= channels || ch->norm > 3)
            return fail(EINVAL);
        // Takes effect with the next frame: the lag and settle emulation belongs to
        // VIDIOC_S_INPUT.
        d->input = ch->channel;
        trace_locked("S_CHAN " + std::to_string(ch->channel) + " norm " +
                     std::to_string(ch->norm));
        return 0;
    }
    case VIDIOCGTUNER: {
        auto* t = (video_tuner*)arg;
        if (!has_tuner(c) || t->tuner != 0)
            return fail(EINVAL);
        snprintf(t->name, sizeof t->name, "Tuner");
        t->rangelow = 0;
        t->rangehigh = ~0UL;
        t->flags = c.tuner_low ? VIDEO_TUNER_LOW : 0;
        return 0;
    }
    case VIDIOCSFREQ:
        trace_locked("S_FREQ " + std::to_string(*(unsigned long*)arg));
        return 0;
    case VIDIOCGPICT:
        *(video_picture*)arg = d->pict;
        return 0;
    case VIDIOCSPICT: {
        d->pict = *(video_picture*)arg;
        const video_picture& p = d->pict;
        trace_locked("S_PICT " + std::to_string(p.brightness) + " " + std::to_string(p.contrast) +
                     " " + std::to_string(p.colour) + " " + std::to_string(p.hue));
        return 0;
    }
    case VIDIOCGMBUF: {
        auto* m = (video_mbuf*)arg;
        memset(m, 0, sizeof *m);
        int frames = std::clamp(c.v4l1_frames, 1, 2);
        // The block is allocated on the first request and kept, so asking again returns the same
        // offsets and does not disturb an existing mapping.
        if (d->bufs.empty()) {
            // room for the largest palette (three bytes a pixel), whole pages
            size_t len = ((size_t)c.width * c.height * 3 + 4095) & ~(size_t)4095;
            d->v1_frame_len = len;
            sim_buffer b;
            // All frames share one mapping that starts at offset 0, which is where simcam_mmap()
            // finds entry 0.
            b.length = len * frames;
            b.mem = (unsigned char*)calloc(1, b.length);
            d->bufs.push_back(b);
        }
        m->size = (int)d->bufs[0].length;
        m->frames = frames;
        for (int i = 0; i < frames; i++)
            m->offsets[i] = (int)(i * d->v1_frame_len);
        return 0;
    }
    case VIDIOCMCAPTURE: {
        auto* mm = (video_mmap*)arg;
        int frames = std::clamp(c.v4l1_frames, 1, 2);
        // An empty list means the built-in set of palettes, not that none is accepted.
        bool ok_palette = c.v4l1_palettes.empty()
                              ? (mm->format == 1 || mm->format == 4 || mm->format == 7 ||
                                 mm->format == 8 || mm->format == 15)
                              : std::find(c.v4l1_palettes.begin(), c.v4l1_palettes.end(),
                                          (int)mm->format) != c.v4l1_palettes.end();
        // Traced before the checks, so refused requests show up in the trace too.
        trace_locked("MCAPTURE " + std::to_string(mm->frame) + " " + std::to_string(mm->format));
        // The size must equal the configured one; this interface does not scale or adjust it here.
        if (d->bufs.empty() || (int)mm->frame >= frames || !ok_palette || mm->width != c.width ||
            mm->height != c.height)
            return fail(EINVAL);
        // a frame already being captured is simply captured again (with one frame the
        // capture code restarts it before each wait)
        d->v1_pending[mm->frame] = true;
        d->v1_palette[mm->frame] = mm->format;
        return 0;
    }
    case VIDIOCSYNC: {
        int f = *(int*)arg;
        trace_locked("SYNC " + std::to_string(f));
        // A frame has to be requested with VIDIOCMCAPTURE first, and each delivery uses up that
        // request.
        if (f < 0 || f > 1 || !d->v1_pending[f] || d->bufs.empty())
            return fail(EINVAL);
        // Copied while the lock is held, as another thread may change it during the sleep.
        struct timespec due = d->next_due;
        lk.unlock();
        sleep_until(due);
        lk.lock();
        // The buffers may have been released while the lock was free.
        if (d->bufs.empty())
            return fail(EINVAL);
        // Counted from now, not from the due time, so a late caller shifts the schedule instead of
        // catching up.
        d->next_due = add_us(now_mono(), 1000000L / std::max(1, c.fps));
        if (d->cfg.stop_after >= 0 && d->frame >= d->cfg.stop_after)
            return fail(EIO);
        d->v1_pending[f] = false;
        unsigned int pal = d->v1_palette[f];
        // The palette chosen for this frame decides the pixel format, so it may differ from one
        // capture to the next. Accepted palettes not named here are drawn as YUYV.
        d->pixfmt = pal == 1   ? V4L2_PIX_FMT_GREY
                    : pal == 4 ? V4L2_PIX_FMT_BGR24
                    : pal == 15 ? V4L2_PIX_FMT_YUV420
                                : V4L2_PIX_FMT_YUYV;
        d->width = c.width;
        d->height = c.height;
        // A temporary view of one frame inside the shared block. It does not own the memory and
        // must not be freed.
        sim_buffer frame;
        frame.mem = d->bufs[0].mem + f * d->v1_frame_len;
        frame.length = d->v1_frame_len;
        render(d, d->input);
        fill(d, frame);
        d->scene_frame++;
        d->frame++;
        g_frames++;
        return 0;
    }
    default:
        return fail(EINVAL);
    }
}

int do_ioctl(sim_device* d, unsigned long req, void* arg, std::unique_lock<std::mutex>& lk)
{
    // Checked before anything else, so a device that has gone answers ENODEV whatever the request,
    // for either interface.
    if (g_vanished.count(d->path))
        return fail(ENODEV);
    if (d->cfg.v4l1)
        return do_v4l1_ioctl(d, req, arg, lk);
    switch (req) {
    case VIDIOC_QUERYCAP: {
        if (d->cfg.not_v4l2)
            return fail(ENOTTY);
        auto* c = (v4l2_capability*)arg;
        memset(c, 0, sizeof *c);
        snprintf((char*)c->driver, sizeof c->driver, "simcam");
        snprintf((char*)c->card, sizeof c->card, "Kestal simulated camera");
        snprintf((char*)c->bus_info, sizeof c->bus_info, "platform:simcam");
        c->version = (6 << 16) | (1 << 8);
        // V4L2_CAP_DEVICE_CAPS tells the client that device_caps is filled in.
        c->capabilities = caps_of(d->cfg) | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = caps_of(d->cfg);
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto* in = (v4l2_input*)arg;
        if (in->index >= d->cfg.input_types.size())
            return fail(EINVAL);
        // Saved because the memset wipes the client's struct, index included. The other
        // enumerating requests do the same.
        uint32_t idx = in->index;
        memset(in, 0, sizeof *in);
        in->index = idx;
        int type = d->cfg.input_types[idx];
        snprintf((char*)in->name, sizeof in->name, "%s %u",
                 type == V4L2_INPUT_TYPE_TUNER ? "Tuner" : "Camera", idx);
        in->type = type;
        in->tuner = 0;
        in->std = d->cfg.standards ? (V4L2_STD_PAL | V4L2_STD_NTSC | V4L2_STD_SECAM) : 0;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *(int*)arg = d->input;
        return 0;
    case VIDIOC_S_INPUT: {
        int in = *(int*)arg;
        if (in < 0 || in >= (int)d->cfg.input_types.size())
            return fail(EINVAL);
        // Only a real change is refused, and only while buffers exist. Stopping the stream is not
        // enough: the client has to release them with a VIDIOC_REQBUFS count of 0 first.
        if (d->cfg.busy_switch && in != d->input && !d->bufs.empty())
            return fail(EBUSY);
        trace_locked("S_INPUT " + std::to_string(in));
        // Selecting the current input again is traced but does not restart the lag or settle
        // counts.
        if (in != d->input) {
            d->old_input = d->input;
            d->input = in;
            d->lag_left = d->cfg.switch_lag;
            d->settle_left = d->cfg.switch_settle;
            d->switch_time = now_mono();
        }
        return 0;
    }
    case VIDIOC_G_STD:
        if (!d->cfg.standards)
            return fail(ENODATA);
        *(v4l2_std_id*)arg = d->std;
        return 0;
    case VIDIOC_S_STD: {
        if (!d->cfg.standards)
            return fail(ENODATA);
        v4l2_std_id s = *(v4l2_std_id*)arg;
        // One bit in common with the three standards is enough; the mask is then stored as it was
        // given.
        if (!(s & (V4L2_STD_PAL | V4L2_STD_NTSC | V4L2_STD_SECAM)))
            return fail(EINVAL);
        char line[64];
        snprintf(line, sizeof line, "S_STD 0x%08llx", (unsigned long long)s);
        trace_locked(line);
        d->std = s;
        return 0;
    }
    case VIDIOC_ENUMSTD: {
        if (!d->cfg.standards)
            return fail(ENODATA);
        auto* s = (v4l2_standard*)arg;
        static const struct {
            v4l2_std_id id;
            const char* name;
        } stds[] = {{V4L2_STD_PAL, "PAL"}, {V4L2_STD_NTSC, "NTSC"}, {V4L2_STD_SECAM, "SECAM"}};
        if (s->index >= 3)
            return fail(EINVAL);
        uint32_t idx = s->index;
        memset(s, 0, sizeof *s);
        s->index = idx;
        s->id = stds[idx].id;
        snprintf((char*)s->name, sizeof s->name, "%s", stds[idx].name);
        s->frameperiod = {1, 25};
        s->framelines = 625;
        return 0;
    }
    case VIDIOC_G_TUNER: {
        auto* t = (v4l2_tuner*)arg;
        if (!has_tuner(d->cfg) || t->index != 0)
            return fail(EINVAL);
        memset(t, 0, sizeof *t);
        snprintf((char*)t->name, sizeof t->name, "Tuner 0");
        t->type = V4L2_TUNER_ANALOG_TV;
        // Without the low-frequency capability, V4L2 counts tuner frequencies in steps of 62.5
        // kHz, 16 to a megahertz, so the range is 44 to 958 MHz.
        t->rangelow = 44 * 16;
        t->rangehigh = 958 * 16;
        return 0;
    }
    case VIDIOC_S_FREQUENCY: {
        auto* f = (v4l2_frequency*)arg;
        if (!has_tuner(d->cfg) || f->tuner != 0)
            return fail(EINVAL);
        trace_locked("S_FREQUENCY " + std::to_string(f->frequency));
        d->freq = f->frequency;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* f = (v4l2_fmtdesc*)arg;
        const auto& fm = formats_of(d->cfg);
        // The client counts the index up from 0 until EINVAL marks the end of the list.
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= fm.size())
            return fail(EINVAL);
        uint32_t idx = f->index;
        memset(f, 0, sizeof *f);
        f->index = idx;
        f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f->pixelformat = fm[idx];
        if (fm[idx] == V4L2_PIX_FMT_MJPEG || fm[idx] == V4L2_PIX_FMT_JPEG)
            f->flags = V4L2_FMT_FLAG_COMPRESSED;
        snprintf((char*)f->description, sizeof f->description, "Simulated %s",
                 fourcc_str(fm[idx]).c_str());
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* f = (v4l2_format*)arg;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        memset(&f->fmt, 0, sizeof f->fmt);
        f->fmt.pix.pixelformat = d->pixfmt;
        f->fmt.pix.width = d->width;
        f->fmt.pix.height = d->height;
        // With `apply` false this fills in the derived fields, such as the line and image size,
        // without touching the device.
        set_format(d, f, false);
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto* f = (v4l2_format*)arg;
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        bool apply = req == VIDIOC_S_FMT;
        // Existing buffers were sized for the current format, so it cannot change until they are
        // released. VIDIOC_TRY_FMT changes nothing and is allowed at any time.
        if (apply && !d->bufs.empty())
            return fail(EBUSY);
        set_format(d, f, apply);
        if (apply)
            trace_locked("S_FMT " + fourcc_str(d->pixfmt) + " " + std::to_string(d->width) +
                         "x" + std::to_string(d->height));
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* q = (v4l2_queryctrl*)arg;
        const simcam_control* c = find_control(d, q->id);
        if (!c)
            return fail(EINVAL);
        memset(q, 0, sizeof *q);
        q->id = c->id;
        q->type = c->type;
        snprintf((char*)q->name, sizeof q->name, "%s", c->name.c_str());
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = 1;
        q->default_value = c->def;
        return 0;
    }
    case VIDIOC_G_CTRL: {
        auto* v = (v4l2_control*)arg;
        const simcam_control* c = find_control(d, v->id);
        if (!c)
            return fail(EINVAL);
        v->value = d->values.count(c->id) ? d->values[c->id] : c->def;
        return 0;
    }
    case VIDIOC_S_CTRL: {
        auto* v = (v4l2_control*)arg;
        const simcam_control* c = find_control(d, v->id);
        if (!c)
            return fail(EINVAL);
        // Checked before the trace, so an S_CTRL line there means that the value was accepted.
        if (v->value < c->minimum || v->value > c->maximum)
            return fail(ERANGE);
        trace_locked("S_CTRL " + c->name + " " + std::to_string(v->value));
        d->values[c->id] = v->value;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = (v4l2_requestbuffers*)arg;
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (d->streaming)
            return fail(EBUSY);
        // The old buffers go whatever the new count is, so a count of 0 simply releases them.
        // Those still mapped live on as orphans.
        free_buffers(d);
        // The client may get fewer buffers than it asked for, even none, and learns the number
        // from r->count.
        uint32_t n = std::min<uint32_t>(r->count, (uint32_t)std::max(0, d->cfg.max_buffers));
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // Whole pages, as aligned_alloc() wants a multiple of the alignment. A 320x240 YUV420
        // picture of 115200 bytes takes 29 pages of 4096, or 118784 bytes.
        size_t len = (image_size(d->pixfmt, d->width, d->height) + page - 1) / page * page;
        for (uint32_t i = 0; i < n; i++) {
            // heap memory, not a mapping: the preload library interposes mmap/munmap
            void* m = aligned_alloc(page, len);
            if (!m) {
                // Releases the buffers made so far, so a failure leaves none rather than part of
                // the set.
                free_buffers(d);
                return fail(ENOMEM);
            }
            memset(m, 0, len);
            d->bufs.push_back({(unsigned char*)m, len, false, false});
        }
        r->count = n;
        trace_locked("REQBUFS " + std::to_string(n));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = (v4l2_buffer*)arg;
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= d->bufs.size())
            return fail(EINVAL);
        uint32_t idx = b->index;
        memset(b, 0, sizeof *b);
        b->index = idx;
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        b->length = (uint32_t)d->bufs[idx].length;
        // The offset identifies the buffer to simcam_mmap(), which computes the same product. With
        // buffers of 118784 bytes, index 2 has offset 237568.
        b->m.offset = (uint32_t)(idx * d->bufs[idx].length);
        b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                   (d->bufs[idx].mapped ? V4L2_BUF_FLAG_MAPPED : 0) |
                   (d->bufs[idx].queued ? V4L2_BUF_FLAG_QUEUED : 0);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* b = (v4l2_buffer*)arg;
        // Queueing a buffer twice is refused, since its index would then be in the queue twice.
        // Queueing before VIDIOC_STREAMON is allowed.
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
            b->index >= d->bufs.size() || d->bufs[b->index].queued)
            return fail(EINVAL);
        d->bufs[b->index].queued = true;
        d->queue.push_back((int)b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = (v4l2_buffer*)arg;
        // With nothing queued the call fails at once instead of waiting for another thread to
        // queue a buffer.
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !d->streaming || d->queue.empty())
            return fail(EINVAL);
        // At 25 frames a second this is 40000 us; a rate below 1 counts as 1.
        long interval = 1000000L / std::max(1, d->cfg.fps);
        struct timespec due = d->next_due;
        // the frame arrives at its time; wait for it without holding the lock
        lk.unlock();
        sleep_until(due);
        lk.lock();
        // Another thread may have stopped the stream or emptied the queue, or the device may have
        // vanished during the wait, so the conditions are tested again.
        if (g_vanished.count(d->path))
            return fail(ENODEV);
        if (!d->streaming || d->queue.empty())
            return fail(EINVAL);
        struct timespec now = now_mono();
        // Keeps a steady rate, but a caller more than one interval late starts afresh from now
        // instead of getting a burst. At 25 fps with a frame due at 1.000 s, a call at 1.010 s
        // sets the next to 1.040 s and one at 1.100 s to 1.140 s.
        d->next_due = add_us(ts_us(due) + interval < ts_us(now) ? now : due, interval);
        if (d->cfg.vanish_after >= 0 && d->frame >= d->cfg.vanish_after) {
            // Marks the path, not just this descriptor, so reopening it fails too.
            g_vanished.insert(d->path);
            trace_locked("VANISHED " + d->path);
            return fail(ENODEV);
        }
        // The device stays, but each further dequeue fails the same way. The buffers remain
        // queued.
        if (d->cfg.stop_after >= 0 && d->frame >= d->cfg.stop_after)
            return fail(EIO);
        // Buffers are filled in the order in which they were queued.
        int idx = d->queue.front();
        d->queue.erase(d->queue.begin());
        sim_buffer& sb = d->bufs[idx];
        sb.queued = false;
        int shown = d->input;
        struct timespec stamp = now;
        if (d->lag_left > 0) {
            shown = d->old_input;
            // Stamps the frame lag_left milliseconds before the switch. With a lag of 2 the frames
            // lie 2 ms and then 1 ms before it, so the stamps still rise while showing that the
            // frames are old.
            long us = ts_us(d->switch_time) - 1000L * d->lag_left;
            stamp.tv_sec = us / 1000000;
            stamp.tv_nsec = (us % 1000000) * 1000;
            d->lag_left--;
        } else if (d->settle_left > 0) {
            // The old picture with a current stamp: the client cannot tell it from a good frame by
            // time and has to skip a number of frames.
            shown = d->old_input;
            d->settle_left--;
        }
        render(d, shown);
        // Runs before the counters move on, because the corrupt_every test in fill() counts from
        // the current value.
        size_t used = fill(d, sb);
        d->scene_frame++;
        d->frame++;
        g_frames++;
        memset(b, 0, sizeof *b);
        b->index = idx;
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        b->bytesused = (uint32_t)used;
        b->length = (uint32_t)sb.length;
        b->m.offset = (uint32_t)(idx * sb.length);
        b->field = V4L2_FIELD_NONE;
        // Sequence numbers start at 0 and, unlike those of a real driver, show no gaps for frames
        // the client was too slow to take.
        b->sequence = (uint32_t)(d->frame - 1);
        b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_MAPPED |
                   V4L2_BUF_FLAG_DONE;
        b->timestamp.tv_sec = stamp.tv_sec;
        b->timestamp.tv_usec = stamp.tv_nsec / 1000;
        return 0;
    }
    case VIDIOC_STREAMON: {
        if (*(int*)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->bufs.empty())
            return fail(EINVAL);
        d->streaming = true;
        // The first frame is due one interval after the start, not at once.
        d->next_due = add_us(now_mono(), 1000000L / std::max(1, d->cfg.fps));
        trace_locked("STREAMON");
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        if (*(int*)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        d->streaming = false;
        // The buffers return to the client unfilled and must be queued again before the next
        // dequeue. They stay allocated, and existing mappings stay valid.
        d->queue.clear();
        for (auto& b : d->bufs)
            b.queued = false;
        trace_locked("STREAMOFF");
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* p = (v4l2_streamparm*)arg;
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // A requested rate is ignored: getting and setting both answer with the configured one.
        p->parm.capture.timeperframe = {1, (uint32_t)std::max(1, d->cfg.fps)};
        return 0;
    }
    case VIDIOCPWCMPTRESET: {
        if (!d->cfg.pwc)
            return fail(ENOTTY);
        int what = *(int*)arg;
        // Bit 0 resets the pan and bit 1 the tilt, so 3 resets both.
        if (what & 1)
            d->pwc_pan = 0;
        if (what & 2)
            d->pwc_tilt = 0;
        trace_locked("PWC RESET " + std::to_string(what));
        return 0;
    }
    case VIDIOCPWCMPTGRANGE: {
        if (!d->cfg.pwc)
            return fail(ENOTTY);
        auto* r = (pwc_mpt_range*)arg;
        r->pan_min = SIMCAM_PWC_PAN_MIN;
        r->pan_max = SIMCAM_PWC_PAN_MAX;
        r->tilt_min = SIMCAM_PWC_TILT_MIN;
        r->tilt_max = SIMCAM_PWC_TILT_MAX;
        return 0;
    }
    case VIDIOCPWCMPTGANGLE: {
        if (!d->cfg.pwc)
            return fail(ENOTTY);
        auto* a = (pwc_mpt_angles*)arg;
        a->absolute = 1;
        a->pan = d->pwc_pan;
        a->tilt = d->pwc_tilt;
        return 0;
    }
    case VIDIOCPWCMPTSANGLE: {
        if (!d->cfg.pwc)
            return fail(ENOTTY);
        auto* a = (pwc_mpt_angles*)arg;
        // A relative move counts from the current position. The range check applies to the
        // resulting angles, and if either is out of range the head does not move at all.
        int pan = a->absolute ? a->pan : d->pwc_pan + a->pan;
        int tilt = a->absolute ? a->tilt : d->pwc_tilt + a->tilt;
        if (pan < SIMCAM_PWC_PAN_MIN || pan > SIMCAM_PWC_PAN_MAX || tilt < SIMCAM_PWC_TILT_MIN ||
            tilt > SIMCAM_PWC_TILT_MAX)
            return fail(ERANGE);
        // Logs the angles as requested, so for a relative move these are the steps and not the new
        // position.
        trace_locked(std::string("PWC SANGLE ") + (a->absolute ? "abs " : "rel ") +
                     std::to_string(a->pan) + " " + std::to_string(a->tilt));
        d->pwc_pan = pan;
        d->pwc_tilt = tilt;
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

bool parse_size(const char* s, int* w, int* h)
{
    // The numbers are stored as they are read: "640" alone sets *w although the result is false.
    return s && sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0;
}

// An unset or empty variable leaves *out alone and counts as success, so the caller's value serves
// as the default.
bool parse_int(const char* name, int* out)
{
    const char* v = getenv(name);
    if (!v || !*v)
        return true;
    char* end;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
    long n = strtol(v, &end, 0);
    // Text after the number is an error: "25fps" is refused, not read as 25.
    if (*end) {
        fprintf(stderr, "simcam: %s=%s is not a number\n", name, v);
        return false;
    }
    *out = (int)n;
    return true;
}

// ---- the in-process system-call table ----
int ops_open(const char* path, int flags)
{
    if (!simcam_path(path))
        return ::open(path, flags);
    {
        // Held in a block of its own, because simcam_attach() below takes the same mutex.
        std::lock_guard<std::mutex> lk(sim_mutex);
        if (g_vanished.count(path)) {
            errno = ENOENT;
            return -1;
        }
    }
    // Opening /dev/null reserves a genuine descriptor number, so it cannot clash with the
    // program's other files and an ordinary close() gives it back.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (simcam_attach(path, fd) < 0) {
        // close() may overwrite errno, and the caller should see why the attach failed.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
int ops_close(int fd)
{
    // Has to come before close(): once the number is free, another thread may open a device under
    // it, and this would then remove that device's record.
    simcam_detach(fd);
    return ::close(fd);
}
int ops_ioctl(int fd, unsigned long req, void* arg)
{
    if (simcam_is_fd(fd))
        return simcam_ioctl(fd, req, arg);
    return ::ioctl(fd, req, arg);
}
void* ops_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    // The address hint, protection and flags are not passed on, since the result is heap memory
    // made by VIDIOC_REQBUFS or VIDIOCGMBUF.
    if (simcam_is_fd(fd))
        return simcam_mmap(len, fd, off);
    return ::mmap(addr, len, prot, flags, fd, off);
}
int ops_munmap(void* addr, size_t len)
{
    int r = simcam_munmap(addr, len);
    // 1 means that the address is not a simulated buffer, so the real call deals with it.
    return r == 1 ? ::munmap(addr, len) : r;
}
int ops_select(int n, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv)
{
    // A simulated descriptor is really /dev/null, which select() reports as ready, so the wait for
    // the frame takes place in the dequeue request.
    return ::select(n, rd, wr, ex, tv);
}
// Filled by position, so the order has to follow the members of v4l2_sys_ops.
const v4l2_sys_ops sim_ops = {ops_open, ops_close, ops_ioctl, ops_mmap, ops_munmap, ops_select};

} // namespace

// Variables that are not set leave the caller's values in *c. A bad value is reported on stderr
// and makes the result false, but reading goes on, so one run shows all the mistakes.
bool simcam_config_from_env(simcam_config* c)
{
    bool ok = true;
    if (const char* v = getenv("KESTAL_SIMCAM_PATHS"); v && *v)
        c->paths = split(v, ',');
    // A list that is given replaces the previous one; a bad code in it is reported and left out
    // while the good ones are kept.
    auto codes = [&](const char* name, std::vector<uint32_t>* out) {
        const char* v = getenv(name);
        if (!v || !*v)
            return;
        out->clear();
        for (auto& s : split(v, ',')) {
            uint32_t f = fourcc_from(s);
            if (!f) {
                fprintf(stderr, "simcam: %s: '%s' is not a four-character code\n", name,
                        s.c_str());
                ok = false;
            } else {
                out->push_back(f);
            }
        }
    };
    codes("KESTAL_SIMCAM_FORMATS", &c->formats);
    codes("KESTAL_SIMCAM_REFUSE", &c->refuse);
    if (const char* v = getenv("KESTAL_SIMCAM_SIZE"); v && *v && !parse_size(v, &c->width, &c->height)) {
        fprintf(stderr, "simcam: KESTAL_SIMCAM_SIZE=%s is not WxH\n", v);
        ok = false;
    }
    if (const char* v = getenv("KESTAL_SIMCAM_ADJUST");
        v && *v && !parse_size(v, &c->adjust_width, &c->adjust_height)) {
        fprintf(stderr, "simcam: KESTAL_SIMCAM_ADJUST=%s is not WxH\n", v);
        ok = false;
    }
    if (const char* v = getenv("KESTAL_SIMCAM_INPUTS"); v && *v) {
        c->input_types.clear();
        for (auto& s : split(v, ','))
            c->input_types.push_back(s == "tuner" ? V4L2_INPUT_TYPE_TUNER
                                                  : V4L2_INPUT_TYPE_CAMERA);
    }
    // parse_int() writes an int, so the flags pass through int copies that hold their present
    // values as defaults.
    int std = c->standards, notv = c->not_v4l2, pwc = c->pwc;
    // The call stands to the left of && so that it still runs once an earlier variable has failed.
    ok = parse_int("KESTAL_SIMCAM_STD", &std) && ok;
    ok = parse_int("KESTAL_SIMCAM_NOT_V4L2", &notv) && ok;
    ok = parse_int("KESTAL_SIMCAM_PWC", &pwc) && ok;
    c->standards = std != 0;
    c->not_v4l2 = notv != 0;
    c->pwc = pwc != 0;
    int caps = (int)c->caps;
    ok = parse_int("KESTAL_SIMCAM_CAPS", &caps) && ok;
    c->caps = (uint32_t)caps;
    // Unlike the variables above, an empty value counts here: it asks for a device without
    // controls, and controls_set keeps simcam_configure() from adding the default ones.
    if (const char* v = getenv("KESTAL_SIMCAM_CONTROLS"); v) {
        c->controls.clear();
        c->controls_set = true;
        for (auto& item : split(v, ',')) {
            auto f = split(item, ':');
            uint32_t id = 0;
            for (auto& cn : control_names)
                if (f.size() == 5 && f[0] == cn.name)
                    id = cn.id;
            if (!id) {
                fprintf(stderr, "simcam: control '%s' is not name:type:min:max:default\n",
                        item.c_str());
                ok = false;
                continue;
            }
            // A type other than "bool" or "menu" is taken as an integer control.
            uint32_t type = f[1] == "bool"   ? V4L2_CTRL_TYPE_BOOLEAN
                            : f[1] == "menu" ? V4L2_CTRL_TYPE_MENU
                                             : V4L2_CTRL_TYPE_INTEGER;
            c->controls.push_back({id, f[0], type, atoi(f[2].c_str()), atoi(f[3].c_str()),
                                   atoi(f[4].c_str())});
        }
    }
    ok = parse_int("KESTAL_SIMCAM_BUFFERS", &c->max_buffers) && ok;
    ok = parse_int("KESTAL_SIMCAM_FPS", &c->fps) && ok;
    ok = parse_int("KESTAL_SIMCAM_MOVE", &c->move_frames) && ok;
    ok = parse_int("KESTAL_SIMCAM_STILL", &c->still_frames) && ok;
    ok = parse_int("KESTAL_SIMCAM_STOP_AFTER", &c->stop_after) && ok;
    ok = parse_int("KESTAL_SIMCAM_VANISH_AFTER", &c->vanish_after) && ok;
    ok = parse_int("KESTAL_SIMCAM_SWITCH_LAG", &c->switch_lag) && ok;
    ok = parse_int("KESTAL_SIMCAM_SWITCH_SETTLE", &c->switch_settle) && ok;
    ok = parse_int("KESTAL_SIMCAM_CORRUPT_EVERY", &c->corrupt_every) && ok;
    int v1 = c->v4l1, mono = c->monochrome, low = c->tuner_low;
    ok = parse_int("KESTAL_SIMCAM_V4L1", &v1) && ok;
    ok = parse_int("KESTAL_SIMCAM_MONOCHROME", &mono) && ok;
    ok = parse_int("KESTAL_SIMCAM_TUNER_LOW", &low) && ok;
    ok = parse_int("KESTAL_SIMCAM_V4L1_FRAMES", &c->v4l1_frames) && ok;
    c->v4l1 = v1 != 0;
    c->monochrome = mono != 0;
    c->tuner_low = low != 0;
    if (const char* v = getenv("KESTAL_SIMCAM_V4L1_PALETTES"))
        for (const std::string& p : split(v, ','))
            c->v4l1_palettes.push_back(atoi(p.c_str()));
    int red = c->red_patch;
    ok = parse_int("KESTAL_SIMCAM_RED", &red) && ok;
    c->red_patch = red != 0;
    int busy = c->busy_switch;
    ok = parse_int("KESTAL_SIMCAM_BUSY_SWITCH", &busy) && ok;
    c->busy_switch = busy != 0;
    if (const char* v = getenv("KESTAL_SIMCAM_TRACE"))
        c->trace_file = v;
    return ok;
}

// Starts a new run: trace, frame count and vanished paths are reset. Descriptors already open stay
// attached with their old settings.
void simcam_configure(const simcam_config& cfg)
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    g_cfg = cfg;
    // A list left empty on purpose is respected; only an unset one gets the defaults.
    if (!g_cfg.controls_set && g_cfg.controls.empty())
        g_cfg.controls = default_controls();
    g_cfg_set = true;
    g_configured = true;
    g_vanished.clear();
    g_trace.clear();
    g_frames = 0;
}

bool simcam_path(const char* path)
{
    // Answers without the lock in a process that has not configured the simulator, where each path
    // passed to open may come through here.
    if (!path || !g_configured.load())
        return false;
    std::lock_guard<std::mutex> lk(sim_mutex);
    if (!g_cfg_set)
        return false;
    for (auto& p : g_cfg.paths)
        if (p == path)
            return true;
    return false;
}

int simcam_attach(const char* path, int fd)
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    if (g_vanished.count(path))
        return fail(ENOENT);
    auto d = std::make_unique<sim_device>();
    d->path = path;
    d->cfg = g_cfg;
    d->pixfmt = formats_of(g_cfg)[0];
    d->width = g_cfg.width;
    d->height = g_cfg.height;
    // Counted only for a new descriptor, so attaching again under the same number does not raise
    // the count twice.
    if (!g_devs.count(fd))
        g_attached++;
    g_devs[fd] = std::move(d);
    trace_locked(std::string("OPEN ") + path);
    return 0;
}

bool simcam_is_fd(int fd)
{
    if (g_attached.load() == 0)
        return false;
    std::lock_guard<std::mutex> lk(sim_mutex);
    return g_devs.count(fd) != 0;
}

void simcam_detach(int fd)
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    auto it = g_devs.find(fd);
    // Not an error: ops_close() calls this for every descriptor it closes, simulated or not.
    if (it == g_devs.end())
        return;
    trace_locked("CLOSE " + it->second->path);
    // The buffers are raw pointers that erasing the record would not free.
    free_buffers(it->second.get());
    g_devs.erase(it);
    g_attached--;
}

int simcam_ioctl(int fd, unsigned long request, void* arg)
{
    // A unique_lock rather than a lock_guard, so that a request waiting for its frame can release
    // it and let other threads in.
    std::unique_lock<std::mutex> lk(sim_mutex);
    auto it = g_devs.find(fd);
    if (it == g_devs.end())
        return fail(EBADF);
    // the device record stays while its descriptor is open: only close removes it,
    // and the capture code never closes a descriptor it is still using
    sim_device* d = it->second.get();
    return do_ioctl(d, request, arg, lk);
}

void* simcam_mmap(size_t length, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    auto it = g_devs.find(fd);
    if (it == g_devs.end() || g_vanished.count(it->second->path)) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    for (size_t i = 0; i < it->second->bufs.size(); i++) {
        auto& b = it->second->bufs[i];
        // The offset must be the one reported for the buffer. A shorter length is accepted, a
        // longer one is not.
        if ((off_t)(i * b.length) == offset && length <= b.length) {
            // Mapping a buffer again returns the same address and counts once, so a single unmap
            // ends it.
            if (!b.mapped)
                g_mapped++;
            b.mapped = true;
            return b.mem;
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

// Returns 0 when it has dealt with the address and 1 when it is not a simulated buffer. `addr`
// must be the start of a buffer; the length is ignored, as a buffer is unmapped whole.
int simcam_munmap(void* addr, size_t)
{
    if (g_mapped.load() == 0)
        return 1;
    std::lock_guard<std::mutex> lk(sim_mutex);
    for (auto& [fd, d] : g_devs)
        for (auto& b : d->bufs)
            if (b.mem == addr) {
                if (b.mapped)
                    g_mapped--;
                // The memory stays with the device, which frees it in free_buffers() now that the
                // flag is clear.
                b.mapped = false;
                trace_locked("MUNMAP");
                return 0;
            }
    for (size_t i = 0; i < g_orphans.size(); i++)
        if (g_orphans[i].mem == addr) {
            // Only mapped buffers become orphans, so the count drops without a test. With the
            // device's record gone or its buffers replaced, this is the last owner and frees the
            // memory.
            g_mapped--;
            free(g_orphans[i].mem);
            g_orphans.erase(g_orphans.begin() + i);
            trace_locked("MUNMAP");
            return 0;
        }
    return 1;
}

// Waits until a frame is due but takes none; the dequeue does that. False means a timeout, or a
// descriptor that is not streaming.
bool simcam_wait_frame(int fd, long timeout_us)
{
    struct timespec due;
    {
        std::lock_guard<std::mutex> lk(sim_mutex);
        auto it = g_devs.find(fd);
        if (it == g_devs.end() || !it->second->streaming)
            return false;
        // Copied out so that the lock is not held during the sleep.
        due = it->second->next_due;
    }
    struct timespec now = now_mono();
    long wait = ts_us(due) - ts_us(now);
    if (wait <= 0)
        return true;
    // A negative timeout waits as long as it takes. With a frame due in 40 ms and a timeout of 10
    // ms, it sleeps 10 ms and returns false.
    if (timeout_us >= 0 && wait > timeout_us) {
        sleep_until(add_us(now, timeout_us));
        return false;
    }
    sleep_until(due);
    return true;
}

// Returns a copy, so the caller can go through it while other threads add lines.
std::vector<std::string> simcam_trace()
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    return g_trace;
}

// The total over all devices since the last simcam_configure().
long simcam_frames()
{
    std::lock_guard<std::mutex> lk(sim_mutex);
    return g_frames;
}

// The table is static, so the pointer stays valid and is not the caller's to free.
const v4l2_sys_ops* simcam_ops() { return &sim_ops; }
