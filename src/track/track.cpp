/*
 * Routes centring and move requests to the driver for the camera's track type and holds back
 * automatic calls while the mount can't be reached. Both entry points take the same path: gate,
 * lock, pause check, type switch, then recording whether the mount answered. The pause lives in
 * the camera's trackoptions, so a failed centring also delays automatic moves, and the other way
 * round. Closing returns the state to "not set up", which makes the drivers prepare the mount
 * again.
 */
#include "track/track.h"
#include "track/track_driver.h"
#include "track/track_serial.h"

#include <time.h>
#include <unistd.h>

#include <memory>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"

// The option table's defaults (conf_defaults).
static trackoptions track_template_from_rows()
{
    std::unique_ptr<context> scratch(new context());
    conf_defaults(scratch.get());
    return scratch->track;
}

// Filled during static initialisation, so other files' static initialisers can't rely on it being
// ready.
const trackoptions track_template = track_template_from_rows();

namespace {

long long track_now_ms()
{
    struct timespec ts;
    // The monotonic clock keeps a change of the system time from stretching or cutting a pause.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool is_serial(unsigned int type)
{
    // Only these types own the descriptor in `dev`; for pwc and uvc it is the capture code's video
    // device.
    return type == TRACK_TYPE_STEPPER || type == TRACK_TYPE_SERVO || type == TRACK_TYPE_IOMOJO;
}

// The pause of automatic calls after the mount could not be reached (trackoptions.h).
// Manual calls (the web control) always try.
bool put_off(const trackoptions& t, unsigned int manual, long long now)
{
    return !manual && t.reopen_wait_ms && now < t.reopen_at_ms;
}

// After a call: a mount that could not be reached starts or doubles the pause, one that
// was reached ends it.
void note_reached(trackoptions& t, long long now)
{
    // A serial mount counts as reached once its port is open, even if a reply times out. The
    // generic type never sets `refused`, so it never pauses.
    bool unreached = is_serial(t.type) ? t.dev < 0 : t.refused;
    if (!unreached) {
        t.reopen_wait_ms = 0;
        return;
    }
    // Failures in a row give 5, 10, 20 and 40 s, then 80 s cut to 60 s. Failed manual calls
    // lengthen the pause too.
    t.reopen_wait_ms = t.reopen_wait_ms ? t.reopen_wait_ms * 2 : 5000;
    if (t.reopen_wait_ms > 60000)
        t.reopen_wait_ms = 60000;
    // `now` was read before the driver ran, so time spent in the driver counts towards the pause.
    t.reopen_at_ms = now + t.reopen_wait_ms;
}

unsigned int track_center_type(context* cnt, int dev, int xoff, int yoff)
    REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    switch (t.type) {
    case TRACK_TYPE_STEPPER: {
        unsigned int ret = stepper_center(cnt, xoff, yoff);
        if (!ret)
            kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: internal error", "track_center");
        return ret;
    }
    case TRACK_TYPE_SERVO:
        return servo_center(cnt, xoff, yoff);
    case TRACK_TYPE_IOMOJO:
        return iomojo_center(cnt, xoff, yoff);
    case TRACK_TYPE_PWC:
        return lqos_center(cnt, dev, xoff, yoff);
    case TRACK_TYPE_UVC:
        return uvc_center(cnt, dev, xoff, yoff);
    case TRACK_TYPE_GENERIC:
        return 10;
    default:
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: internal error, %hu is not a known track-type",
                   "track_center", (unsigned short)t.type);
        return 0;
    }
}

unsigned int track_move_type(context* cnt, int dev, coord* cent, images* imgs,
                             unsigned int manual) REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    switch (t.type) {
    case TRACK_TYPE_STEPPER:
        return stepper_move(cnt, cent, imgs);
    case TRACK_TYPE_SERVO:
        return servo_move(cnt, cent, imgs, manual);
    case TRACK_TYPE_IOMOJO:
        return iomojo_move(cnt, cent, imgs);
    case TRACK_TYPE_PWC:
        return lqos_move(cnt, dev, cent, imgs, manual);
    case TRACK_TYPE_UVC:
        return uvc_move(cnt, dev, cent, imgs, manual);
    case TRACK_TYPE_GENERIC:
        return t.move_wait;
    default:
        // Logged once per camera state, since automatic moves can come at every frame.
        if (!t.unknown_type_logged)
            kestal_log(WRN, TYPE_TRK, NO_ERRNO, "%s: internal error, %hu is not a known track-type",
                       "track_move", (unsigned short)t.type);
        t.unknown_type_logged = true;
        return 0;
    }
}

} // namespace

unsigned int track_center(context* cnt, int dev, unsigned int manual, int xoff, int yoff)
{
    trackoptions& t = cnt->track;
    if (!manual && !t.active)
        return 0;
    lock_hold hold(cnt->track.lock.m);
    // Read after the lock is taken, so a long wait for the other thread doesn't leave the time
    // stale.
    long long now = track_now_ms();
    if (put_off(t, manual, now))
        return 0;
    // The drivers only ever set this flag; left over from an earlier failure, it would make a
    // successful call look refused.
    t.refused = false;
    unsigned int r = track_center_type(cnt, dev, xoff, yoff);
    note_reached(t, now);
    return r;
}

unsigned int track_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual)
{
    trackoptions& t = cnt->track;
    if (!manual && !t.active)
        return 0;
    lock_hold hold(cnt->track.lock.m);
    long long now = track_now_ms();
    if (put_off(t, manual, now))
        return 0;
    t.refused = false;
    unsigned int r = track_move_type(cnt, dev, cent, imgs, manual);
    note_reached(t, now);
    return r;
}

void track_close(context* cnt)
{
    trackoptions& t = cnt->track;
    lock_hold hold(cnt->track.lock.m);
    bool serial = is_serial(t.type);
    // The driver types hold the camera's video device, which the capture code closes;
    // they are set up again on the camera's next start.
    if (serial && t.dev >= 0)
        close(t.dev);
    // Done for every type: -1 makes the next centring open the port or reset the head again, and
    // the cleared `minmaxfound` makes a pwc or uvc move fetch its range first.
    t.dev = -1;
    t.minmaxfound = 0;
}
