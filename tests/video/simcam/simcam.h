// simcam: a simulated Video4Linux2 capture device for the tests.
//
// It answers the Video4Linux2 requests the capture code issues (capabilities, inputs,
// standards, tuner and frequency, formats, controls, buffer requests, queue and
// dequeue, streaming) and fills memory-mapped buffers with generated frames. It sits
// underneath the unchanged capture code in two ways:
//   - in-process: install simcam_ops() with v4l2_sys_set() (unit tests);
//   - as the LD_PRELOAD library libkestal_simcam.so, which intercepts open, close,
//     ioctl, mmap, munmap, select and poll on the simulated paths only, so the real
//     `kestal` binary runs end to end on it.
//
// Configuration (read from the environment by simcam_config_from_env; the in-process
// tests fill simcam_config directly). Every variable is optional:
//   KESTAL_SIMCAM_PATHS    device paths served, comma separated (default /dev/video0);
//                          other paths are left to the system
//   KESTAL_SIMCAM_FORMATS  pixel formats offered, in enumeration order, four-character
//                          codes comma separated (default YUYV). Known: YUYV UYVY YU12
//                          422P RGB3 GREY BA81 BYR2 MJPG JPEG (any other code is listed and
//                          delivered as zero bytes)
//   KESTAL_SIMCAM_REFUSE   formats listed by the enumeration but refused by TRY_FMT
//   KESTAL_SIMCAM_SIZE     WxH, the largest size; larger requests are clamped to it
//                          (default 640x480)
//   KESTAL_SIMCAM_ADJUST   WxH: the driver answers every format request with this size
//   KESTAL_SIMCAM_BUFFERS  most buffers granted by VIDIOC_REQBUFS (default 4)
//   KESTAL_SIMCAM_INPUTS   input types, comma separated: camera or tuner (default camera)
//   KESTAL_SIMCAM_STD      1: the inputs have PAL, NTSC and SECAM standards (default 0)
//   KESTAL_SIMCAM_CAPS     capability bits answered by VIDIOC_QUERYCAP (hex; default
//                          capture + streaming + read/write, + tuner with a tuner input)
//   KESTAL_SIMCAM_NOT_V4L2 1: VIDIOC_QUERYCAP fails (not a Video4Linux2 device)
//   KESTAL_SIMCAM_PWC      1: the camera has a Philips motorised head: the pwc driver's
//                          pan/tilt requests are answered (range SIMCAM_PWC_*, traced
//                          as "PWC RESET n" and "PWC SANGLE abs|rel pan tilt")
//   KESTAL_SIMCAM_CONTROLS controls as name:type:min:max:default, comma separated;
//                          names brightness contrast saturation hue power_line_frequency
//                          gain gamma exposure pan_relative tilt_relative pantilt_reset
//                          (the uvc reset control); types int bool menu (default brightness, contrast,
//                          saturation, hue 0..255 and a power line frequency menu 0..3)
//   KESTAL_SIMCAM_FPS      frames per second delivered (default 25)
//   KESTAL_SIMCAM_MOVE     the bright box moves for this many frames ... (default 20)
//   KESTAL_SIMCAM_STILL    ... then stands still for this many, repeating (default 40)
//   KESTAL_SIMCAM_STOP_AFTER    after N frames every dequeue fails with EIO
//   KESTAL_SIMCAM_VANISH_AFTER  after N frames the device is gone: every request fails
//                               with ENODEV and opening the path fails with ENOENT
//   KESTAL_SIMCAM_SWITCH_LAG    after an input switch, K frames still show the old input
//                               and carry time stamps from before the switch
//   KESTAL_SIMCAM_SWITCH_SETTLE after those, J more frames show the old input with
//                               fresh time stamps
//   KESTAL_SIMCAM_BUSY_SWITCH   1: like videobuf2 drivers, an input switch is refused
//                               (EBUSY) while buffers are allocated
//   KESTAL_SIMCAM_CORRUPT_EVERY every Nth compressed frame is cut to a few bytes
//   KESTAL_SIMCAM_TRACE    file to which one line per state-changing request is appended
//   KESTAL_SIMCAM_RED      1: a red patch in the scene (see SIMCAM_RED_X)
//   KESTAL_SIMCAM_V4L1     1: the device speaks the first-generation Video4Linux
//                          interface only (VIDIOCGCAP, channels, tuner, picture,
//                          memory-mapped capture into 1 or 2 frames); the capture size
//                          must be the largest size
//   KESTAL_SIMCAM_V4L1_FRAMES   frames in the mapping, 1 or 2 (default 2)
//   KESTAL_SIMCAM_V4L1_PALETTES palette numbers accepted, comma separated (default 1,
//                               4, 7, 8, 15; 4 is delivered blue first)
//   KESTAL_SIMCAM_MONOCHROME    1: the device says it is monochrome
//   KESTAL_SIMCAM_TUNER_LOW     1: the tuner counts in 1/16 kHz
// First-generation requests are traced as "S_CHAN 1 norm 0", "S_FREQ 7540",
// "S_PICT brightness contrast colour hue", "MCAPTURE frame palette", "SYNC frame".
//
// The scene: a grey background whose level tells the input shown (input i: 60 + 40 i),
// with a bright (230) box of a tenth of the picture's size that moves to the right by
// 8 pixels per frame for MOVE frames, then stays still for STILL frames, then jumps back
// to where it started and does the same again.
//
// A box that stops is motion to the daemon until its reference frame takes the box in:
// a changed pixel is held out for about 30 updates, and detection runs on about three
// frames a second, so that takes some 10 s whatever the frame rate. Only then does the
// event_gap start to count. A still period shorter than that and the event_gap (the
// default STILL among them) therefore keeps one event going from the first movement on;
// at 10 frames a second, STILL=160 lets an event with an event_gap of 1 end before the
// box moves again, and the next movement starts the next event.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct v4l2_sys_ops;

struct simcam_control {
    uint32_t id;
    std::string name;
    uint32_t type; // V4L2_CTRL_TYPE_INTEGER, _BOOLEAN or _MENU
    int32_t minimum, maximum, def;
};

struct simcam_config {
    std::vector<std::string> paths{"/dev/video0"};
    std::vector<uint32_t> formats;           // offered; empty means YUYV
    std::vector<uint32_t> refuse;            // offered, but TRY_FMT refuses them
    int width = 640, height = 480;           // largest size, and the size at open
    int adjust_width = 0, adjust_height = 0; // the driver forces this size
    int max_buffers = 4;
    std::vector<int> input_types{2};         // V4L2_INPUT_TYPE_CAMERA (2) or _TUNER (1)
    bool standards = false;
    uint32_t caps = 0; // 0: derived
    bool not_v4l2 = false;
    bool pwc = false; // answers the pwc driver's pan/tilt requests
    std::vector<simcam_control> controls;    // empty with controls_set false: defaults
    bool controls_set = false;
    int fps = 25;
    int move_frames = 20, still_frames = 40;
    int stop_after = -1, vanish_after = -1;
    int switch_lag = 0, switch_settle = 0;
    bool busy_switch = false;
    int corrupt_every = 0;
    bool red_patch = false; // a saturated red patch, to show colour order faults
    bool v4l1 = false;      // first-generation interface only
    int v4l1_frames = 2;
    std::vector<int> v4l1_palettes; // accepted; empty: all five
    bool monochrome = false;
    bool tuner_low = false;
    std::string trace_file;
};

// Reads the KESTAL_SIMCAM_* variables; false (with a message on standard error) on a
// value that cannot be parsed.
bool simcam_config_from_env(simcam_config* cfg);
// Replaces the configuration for the devices opened from now on; forgets vanished
// paths and the in-memory trace. Devices still open keep running.
void simcam_configure(const simcam_config& cfg);

// True when `path` is served by the simulation.
bool simcam_path(const char* path);
// Attaches a simulated device to `fd` (a descriptor the caller opened as a stand-in);
// 0, or -1 with errno (ENOENT after the device vanished).
int simcam_attach(const char* path, int fd);
// True when `fd` is a simulated device.
bool simcam_is_fd(int fd);
// Detaches the device from `fd` (frees its buffers).
void simcam_detach(int fd);
// One Video4Linux2 request; the ioctl result (-1 with errno on failure).
int simcam_ioctl(int fd, unsigned long request, void* arg);
// The buffer at `offset`, or MAP_FAILED with errno.
void* simcam_mmap(size_t length, int fd, off_t offset);
// 0 when `addr` is a simulated buffer (it stays allocated until its device goes),
// 1 when it is not one.
int simcam_munmap(void* addr, size_t length);
// Waits until the next frame of `fd` is due, at most `timeout_us` (negative: no limit);
// true when a frame is due.
bool simcam_wait_frame(int fd, long timeout_us);

// Every state-changing request seen since simcam_configure, one line each, for
// example "S_INPUT 1", "S_STD 0x000000ff", "S_FREQUENCY 7540", "S_CTRL brightness 100",
// "S_FMT YUYV 640x480", "REQBUFS 4", "STREAMON", "STREAMOFF", "OPEN /dev/video0",
// "CLOSE /dev/video0", "MUNMAP".
std::vector<std::string> simcam_trace();
// Frames delivered by all devices since simcam_configure.
long simcam_frames();

// The system-call table for in-process use: simulated paths go to the simulation,
// everything else to the real calls.
const v4l2_sys_ops* simcam_ops();

// Luma level of the background of input `input`, and of the box.
inline int simcam_input_level(int input) { return 60 + 40 * input; }
constexpr int SIMCAM_BOX_LEVEL = 230;

// The range of the simulated pwc head, hundredths of a degree.
constexpr int SIMCAM_PWC_PAN_MIN = -7000, SIMCAM_PWC_PAN_MAX = 7000;
constexpr int SIMCAM_PWC_TILT_MIN = -3000, SIMCAM_PWC_TILT_MAX = 2500;
// The red patch (when configured): 64 x 48 pixels at the top right corner of the frame,
// with this top left corner in a 640 x 480 frame (right-aligned in others).
constexpr int SIMCAM_RED_X = 576, SIMCAM_RED_W = 64, SIMCAM_RED_H = 48;
