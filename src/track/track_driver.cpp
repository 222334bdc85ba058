// Cameras that turn themselves, through requests on their own video device: Philips
// webcams with a motorised head (the pwc driver's requests) and USB video class cameras
// with relative pan and tilt controls. Requests go through the capture code's system
// call table, so a simulated device answers them in the tests.
// REQUIRES for every function here: the caller holds the camera's tracking lock.
#include <errno.h>
#include <linux/videodev2.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "base/logger.h"
#include "camera/context.h"
#include "track/pwc_ioctl.h"
#include "track/track_driver.h"
#include "video/v4l2_sys.h"

namespace {

void real_sleep(unsigned int seconds)
{
    struct timespec left = {(time_t)seconds, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

std::atomic<void (*)(unsigned int)> sleep_hook{real_sleep};

} // namespace

// The waits are the driver types' own: the dispatch in track.cpp calls down into this
// file, never the other way.
void track_set_sleep(void (*sleep_fn)(unsigned int seconds))
{
    sleep_hook.store(sleep_fn ? sleep_fn : real_sleep);
}

void track_sleep(unsigned int seconds) { sleep_hook.load()(seconds); }

namespace {

// The uvc reset control and its "pan and tilt" value.
constexpr unsigned int UVC_RESET_CID = V4L2_CID_PRIVATE_BASE + 9;
constexpr int UVC_RESET_PAN_TILT = 3;
// The fixed uvc range, in degrees.
constexpr int UVC_PAN_MIN = -70, UVC_PAN_MAX = 70, UVC_TILT_MIN = -30, UVC_TILT_MAX = 30;

int dev_ioctl(int dev, unsigned long request, void* arg)
{
    return v4l2_sys()->ioctl(dev, request, arg);
}

// The automatic step towards the motion centre, in `unit` x degrees per step.
void auto_step(const trackoptions& t, const coord* cent, const images* imgs, int unit, int* move_x,
               int* move_y)
{
    int half_w = imgs->width / 2, half_h = imgs->height / 2;
    int dx = cent->x - half_w;
    int dy = cent->y - half_h;
    *move_x = unit * (int)t.step_angle_x * dx / half_w;
    *move_y = -(unit * (int)t.step_angle_y * dy) / half_h;
}

// A request the camera refused (logged where it failed): no frames to wait, and the
// dispatch puts off the automatic calls that follow (track.cpp).
unsigned int refused(trackoptions& t)
{
    t.refused = true;
    return 0;
}

// Limits a move so that `current` + move stays within [minimum, maximum].
int limit_move(int move, int current, int minimum, int maximum)
{
    if (move < 0)
        return std::max(move, minimum - current);
    if (move > 0)
        return std::min(move, maximum - current);
    return 0;
}

bool pwc_read_range(context* cnt, int dev, const char* who) REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    pwc_mpt_range range = {};
    if (dev_ioctl(dev, VIDIOCPWCMPTGRANGE, &range) < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: failed VIDIOCPWCMPTGRANGE", who);
        return false;
    }
    t.minx = range.pan_min;
    t.maxx = range.pan_max;
    t.miny = range.tilt_min;
    t.maxy = range.tilt_max;
    t.minmaxfound = 1;
    return true;
}

// Resets the uvc head and takes the fixed range; `query` also checks that the camera
// has the pan control (centring only).
bool uvc_setup(context* cnt, int dev, bool query, const char* who) REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    v4l2_control reset = {};
    reset.id = UVC_RESET_CID;
    reset.value = UVC_RESET_PAN_TILT;
    if (dev_ioctl(dev, VIDIOC_S_CTRL, &reset) < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO,
                   "%s: Failed to reset UVC camera to starting position! Reason", who);
        return false;
    }
    kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: Reseting UVC camera to starting position", who);
    track_sleep(8);
    if (query) {
        v4l2_queryctrl q = {};
        q.id = V4L2_CID_PAN_RELATIVE;
        if (dev_ioctl(dev, VIDIOC_QUERYCTRL, &q) < 0) {
            kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: ioctl querycontrol", who);
            return false;
        }
        kestal_log(NTC, TYPE_TRK, NO_ERRNO, "%s: Getting camera range", who);
    }
    t.minx = UVC_PAN_MIN;
    t.maxx = UVC_PAN_MAX;
    t.miny = UVC_TILT_MIN;
    t.maxy = UVC_TILT_MAX;
    t.dev = dev;
    t.pan_angle = 0;
    t.tilt_angle = 0;
    t.minmaxfound = 1;
    return true;
}

// Turns a uvc head by `degrees` on one relative control; false (logged) on a failure.
bool uvc_turn(int dev, unsigned int id, int degrees, const char* who)
{
    v4l2_control c = {};
    c.id = id;
    c.value = (int16_t)(-64 * degrees); // the camera counts 1/64 degree, the other way
    if (dev_ioctl(dev, VIDIOC_S_CTRL, &c) < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Failed to move UVC camera!", who);
        return false;
    }
    return true;
}

// Sends a relative uvc move in degrees and keeps the angles; false on a failure.
bool uvc_send(context* cnt, int dev, int move_x, int move_y, int found_level, const char* who)
    REQUIRES(cnt->track.lock.m)
{
    trackoptions& t = cnt->track;
    if (move_x) {
        if (!uvc_turn(dev, V4L2_CID_PAN_RELATIVE, move_x, who))
            return false;
        if (move_y)
            track_sleep(1);
    }
    if (move_y && !uvc_turn(dev, V4L2_CID_TILT_RELATIVE, move_y, who))
        return false;
    kestal_log(found_level, TYPE_TRK, NO_ERRNO, "%s: Found MINMAX = %d", who, t.minmaxfound);
    t.pan_angle += move_x;
    t.tilt_angle += move_y;
    return true;
}

} // namespace

// ---- pwc ----

unsigned int lqos_center(context* cnt, int dev, int x_angle, int y_angle)
{
    trackoptions& t = cnt->track;
    if (t.dev == -1) {
        int reset = 3;
        if (dev_ioctl(dev, VIDIOCPWCMPTRESET, &reset) < 0) {
            kestal_log(ERR, TYPE_TRK, SHOW_ERRNO,
                       "%s: Failed to reset pwc camera to starting position! Reason", __func__);
            return refused(t);
        }
        track_sleep(6);
        if (!pwc_read_range(cnt, dev, __func__))
            return refused(t);
        t.dev = dev;
    }
    pwc_mpt_angles angles = {};
    if (dev_ioctl(dev, VIDIOCPWCMPTGANGLE, &angles) < 0)
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: ioctl VIDIOCPWCMPTGANGLE", __func__);
    angles.absolute = 1;
    if (x_angle * 100 < t.maxx && x_angle * 100 > t.minx)
        angles.pan = x_angle * 100;
    if (y_angle * 100 < t.maxy && y_angle * 100 > t.miny)
        angles.tilt = y_angle * 100;
    if (dev_ioctl(dev, VIDIOCPWCMPTSANGLE, &angles) < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Failed to pan/tilt pwc camera! Reason", __func__);
        return refused(t);
    }
    kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: succeed", __func__);
    return t.move_wait;
}

unsigned int lqos_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual)
{
    trackoptions& t = cnt->track;
    int move_x, move_y;
    if (manual) {
        move_x = cent->x * 100;
        move_y = cent->y * 100;
    } else {
        auto_step(t, cent, imgs, 100, &move_x, &move_y);
    }
    if (!t.minmaxfound && !pwc_read_range(cnt, dev, __func__))
        return refused(t);
    pwc_mpt_angles angles = {};
    if (dev_ioctl(dev, VIDIOCPWCMPTGANGLE, &angles) < 0)
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: ioctl VIDIOCPWCMPTGANGLE", __func__);
    move_x = limit_move(move_x, angles.pan, t.minx, t.maxx);
    move_y = limit_move(move_y, angles.tilt, t.miny, t.maxy);
    pwc_mpt_angles rel = {};
    rel.absolute = 0;
    rel.pan = move_x;
    rel.tilt = move_y;
    if (dev_ioctl(dev, VIDIOCPWCMPTSANGLE, &rel) < 0) {
        kestal_log(ERR, TYPE_TRK, SHOW_ERRNO, "%s: Failed to pan/tilt pwc camera! Reason", __func__);
        return refused(t);
    }
    return t.move_wait;
}

// ---- uvc ----

unsigned int uvc_center(context* cnt, int dev, int x_angle, int y_angle)
{
    trackoptions& t = cnt->track;
    if (t.dev == -1 && !uvc_setup(cnt, dev, true, __func__))
        return refused(t);
    kestal_log(DBG, TYPE_TRK, NO_ERRNO,
               "%s: INPUT_PARAM_ABS pan_min %d,pan_max %d,tilt_min %d,tilt_max %d ", __func__,
               (int)t.minx, (int)t.maxx, (int)t.miny, (int)t.maxy);
    kestal_log(DBG, TYPE_TRK, NO_ERRNO, "%s: INPUT_PARAM_ABS X_Angel %d, Y_Angel %d ", __func__,
               x_angle, y_angle);
    int move_x = (t.minx <= x_angle && x_angle <= t.maxx) ? x_angle - t.pan_angle : 0;
    int move_y = (t.miny <= y_angle && y_angle <= t.maxy) ? y_angle - t.tilt_angle : 0;
    kestal_log(DBG, TYPE_TRK, NO_ERRNO, "%s: For_SET_ABS move_X %d,move_Y %d", __func__, move_x,
               move_y);
    kestal_log(DBG, TYPE_TRK, NO_ERRNO, "%s: Before_ABS_Y_Angel : x= %d , Y= %d, ", __func__,
               t.pan_angle, t.tilt_angle);
    if (!uvc_send(cnt, dev, move_x, move_y, INF, __func__))
        return refused(t);
    kestal_log(INF, TYPE_TRK, NO_ERRNO, "%s: After_ABS_Y_Angel : x= %d , Y= %d", __func__,
               t.pan_angle, t.tilt_angle);
    return t.move_wait;
}

unsigned int uvc_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual)
{
    trackoptions& t = cnt->track;
    // The automatic step is taken from the centre as it was before a reset.
    int move_x = 0, move_y = 0;
    if (!manual)
        auto_step(t, cent, imgs, 1, &move_x, &move_y);
    if (t.minmaxfound != 1 || cent->x == 7777) {
        if (!uvc_setup(cnt, dev, false, __func__))
            return refused(t);
        cent->x = 0;
    }
    if (manual) {
        move_x = cent->x;
        move_y = cent->y;
    }
    move_x = limit_move(move_x, t.pan_angle, t.minx, t.maxx);
    move_y = limit_move(move_y, t.tilt_angle, t.miny, t.maxy);
    kestal_log(DBG, TYPE_TRK, NO_ERRNO,
               "%s: limits pan %d..%d tilt %d..%d, angles pan %d tilt %d, move_x %d move_y %d",
               __func__, (int)t.minx, (int)t.maxx, (int)t.miny, (int)t.maxy, t.pan_angle,
               t.tilt_angle, move_x, move_y);
    if (!uvc_send(cnt, dev, move_x, move_y, DBG, __func__))
        return refused(t);
    return t.move_wait;
}
