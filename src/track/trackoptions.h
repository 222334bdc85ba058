// trackoptions: the pan/tilt settings and state of one camera (see track.h).
#pragma once

#include "base/thread_safety.h"
#include "conf/config.h"

// A mutex that a context copy does not share: every copy gets a fresh, unlocked one.
struct track_lock {
    kestal_mutex m;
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
// control while the camera runs: they are option words (single atomic reads and writes),
// and their defaults are the table's (track_template). The others (dev, minmaxfound, the
// kept uvc angles) are touched only under `lock`: every function that moves or centres
// the mount says REQUIRES(cnt->track.lock.m), which the compiler checks at its callers.
// The fields themselves carry no GUARDED_BY: the module reaches them through a reference
// (trackoptions& t = cnt->track), which the analysis of the clang in use cannot tie to
// the lock held through cnt.
struct trackoptions {
    int dev = -1;          // serial port, or the video device once set up; -1: not open
    conf_word<unsigned int> type; // TRACK_TYPE_*
    conf_word<char*> port;
    conf_word<unsigned int> motorx, motory;
    conf_word<int> maxx, maxy, minx, miny;
    conf_word<unsigned int> stepsize;
    conf_word<unsigned int> speed;
    conf_word<unsigned int> homex, homey;
    conf_word<unsigned int> iomojo_id;
    conf_word<unsigned int> active;
    conf_word<unsigned int> motorx_reverse, motory_reverse;
    unsigned int minmaxfound = 0;
    conf_word<unsigned int> step_angle_x, step_angle_y;
    conf_word<unsigned int> move_wait;
    int pan_angle = 0, tilt_angle = 0;
    track_lock lock; // held for each tracking call (camera thread and web control)
    // Automatic calls while the mount cannot be reached (a serial port that does not
    // open, a camera that refuses its pan/tilt requests): the next try is put off (5 s,
    // doubling up to a minute), so the failure is not tried and logged at every frame of
    // motion.
    long long reopen_at_ms = 0;   // monotonic ms before which no automatic call is tried
    int reopen_wait_ms = 0;       // the present pause, 0: the mount was reached
    bool refused = false;         // pwc, uvc: the last call's request was refused
    bool unknown_type_logged = false;
};
