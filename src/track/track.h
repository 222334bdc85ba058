// track: pan/tilt settings and state of a camera (`trackoptions`) and the entry points
// that turn a mount towards the motion or to its home position.
//
// Callers: the camera thread (centring at start and after each event, automatic moves
// after motion frames) and the web control thread (manual moves and centring). Both
// entry points take the camera's tracking lock for the whole call, so the two threads
// never interleave on a serial port or a camera's pan/tilt controls. The result is the
// number of frames the camera loop treats as still while the mount turns; 0 means
// nothing moved (or a failure, which is logged).
//
// Types: 1 stepper, 6 servo and 2 iomojo are controllers on a serial port
// (track_serial.cpp); 3 pwc and 5 uvc turn the camera through its own video device
// (track_driver.cpp); 4 generic moves nothing and only makes the loop wait.
#pragma once

#include <mutex>

#include "conf/conf.h"

struct context;
struct coord;
struct images;

// A mutex that a context copy does not share: every copy gets a fresh, unlocked one.
struct track_lock {
    std::mutex m;
    track_lock() = default;
    track_lock(const track_lock&) {}
    track_lock& operator=(const track_lock&) { return *this; }
};

enum {
    TRACK_TYPE_NONE = 0,
    TRACK_TYPE_STEPPER = 1,
    TRACK_TYPE_IOMOJO = 2,
    TRACK_TYPE_PWC = 3,
    TRACK_TYPE_GENERIC = 4,
    TRACK_TYPE_UVC = 5,
    TRACK_TYPE_SERVO = 6,
};

// The fields named after options are set through the option table, also by the web
// control while the camera runs: they are option words (single atomic reads and writes).
// The others (dev, minmaxfound, the kept uvc angles) are touched only under `lock`.
struct trackoptions {
    int dev = -1;          // serial port, or the video device once set up; -1: not open
    conf_word<unsigned int> type{0}; // TRACK_TYPE_*
    conf_word<char*> port{nullptr};
    conf_word<unsigned int> motorx{0}, motory{0};
    conf_word<int> maxx{0}, maxy{0}, minx{0}, miny{0};
    conf_word<unsigned int> stepsize{40};
    conf_word<unsigned int> speed{255};
    conf_word<unsigned int> homex{128}, homey{128};
    conf_word<unsigned int> iomojo_id{0};
    conf_word<unsigned int> active{0};
    conf_word<unsigned int> motorx_reverse{0}, motory_reverse{0};
    unsigned int minmaxfound = 0;
    conf_word<unsigned int> step_angle_x{10}, step_angle_y{10};
    conf_word<unsigned int> move_wait{10};
    int pan_angle = 0, tilt_angle = 0;
    track_lock lock; // held for each tracking call (camera thread and web control)
    // Automatic moves while a serial port cannot be opened: the next try is put off
    // (5 s, doubling up to a minute), so a missing controller is not opened and
    // logged at every frame of motion.
    long long reopen_at_ms = 0;   // monotonic ms before which no automatic open is tried
    int reopen_wait_ms = 0;       // the present pause, 0: the port opened
    bool unknown_type_logged = false;
};

// The defaults every camera starts from.
extern const trackoptions track_template;

// Turns towards `cent` (automatic) or by the amounts in `cent` (manual, as each type
// defines); `dev` is the camera's video device, `imgs` gives the picture size. Returns
// the frames to wait; 0 at once when `manual` is 0 and track_auto is off.
unsigned int track_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual);
// Goes to the home position offset by (xoff, yoff), or for pwc and uvc to the absolute
// angles (xoff, yoff). Returns the frames to wait, with the same rule for `manual`.
unsigned int track_center(context* cnt, int dev, unsigned int manual, int xoff, int yoff);
// Closes the serial port of a camera's controller (camera teardown).
void track_close(context* cnt);

// Serial controllers (track_serial.cpp). The command helpers return the reply byte, or
// 0 on a failure (logged) or, for iomojo_command, when no reply is wanted.
unsigned int stepper_command(context* cnt, unsigned int motor, unsigned int command,
                             unsigned int data);
unsigned int servo_command(context* cnt, unsigned int motor, unsigned int command,
                           unsigned int data);
unsigned int iomojo_command(context* cnt, const unsigned char* bytes, int len, int want_reply);
unsigned int stepper_center(context* cnt, int x_offset, int y_offset);
unsigned int stepper_move(context* cnt, coord* cent, images* imgs);
unsigned int servo_center(context* cnt, int x_offset, int y_offset);
unsigned int servo_move(context* cnt, coord* cent, images* imgs, unsigned int manual);
unsigned int iomojo_center(context* cnt, int x_offset, int y_offset);
unsigned int iomojo_move(context* cnt, coord* cent, images* imgs);

// Cameras that turn themselves (track_driver.cpp): Philips webcams through the pwc
// driver's requests, and USB video class cameras through their relative pan and tilt
// controls. Angles of lqos_* are degrees (the driver counts hundredths), of uvc_*
// degrees.
unsigned int lqos_center(context* cnt, int dev, int x_angle, int y_angle);
unsigned int lqos_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual);
unsigned int uvc_center(context* cnt, int dev, int x_angle, int y_angle);
unsigned int uvc_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual);

// The waits of the driver types (6 s after a pwc reset, 8 s after a uvc reset, 1 s
// between a uvc pan and tilt) go through this function; an interrupted wait goes on for
// the time left. A test may install its own (none: back to the real wait), only while
// no camera thread runs.
void track_set_sleep(void (*sleep_fn)(unsigned int seconds));
void track_sleep(unsigned int seconds);
