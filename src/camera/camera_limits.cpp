// The options that size a camera's buffers, held in range at the point where the buffers
// are sized, so that one camera's typo is a warning instead of the end of the process.
#include "camera/camera_limits.h"

#include <stdio.h>

#include "base/logger.h"
#include "camera/context.h"

namespace {

int clamp_option(const char* name, conf_word<int>* value, int lo, int hi)
{
    int v = *value;
    if (v >= lo && v <= hi)
        return 0;
    int used = v < lo ? lo : hi;
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Option %s %d is out of range (%d to %d), using %d",
               "camera_limit_options", name, v, lo, hi, used);
    *value = used;
    return 1;
}

} // namespace

int camera_limit_options(context* cnt)
{
    config& conf = cnt->conf;
    int changed = 0;
    // Below 2 the frame loop runs at 2 by itself; only rates it cannot time are changed.
    if (conf.frame_limit > CAMERA_MAX_FRAMERATE)
        changed += clamp_option("framerate", &conf.frame_limit, 2, CAMERA_MAX_FRAMERATE);
    changed += clamp_option("width", &conf.width, CAMERA_MIN_SIDE, CAMERA_MAX_SIDE);
    changed += clamp_option("height", &conf.height, CAMERA_MIN_SIDE, CAMERA_MAX_SIDE);
    changed += clamp_option("minimum_motion_frames", &conf.minimum_motion_frames, 1,
                            CAMERA_MAX_RING);
    changed += clamp_option("pre_capture", &conf.pre_capture, 0,
                            CAMERA_MAX_RING - conf.minimum_motion_frames);

    // The ring holds pre_capture + minimum_motion_frames pictures of imgs.size bytes.
    const long long size = cnt->imgs.size;
    if (size > 0) {
        long long fit = CAMERA_MAX_RING_MIB * 1024 * 1024 / size;
        if (fit < 1)
            fit = 1;
        if (conf.pre_capture + conf.minimum_motion_frames > fit) {
            int mmf = conf.minimum_motion_frames > fit ? (int)fit : conf.minimum_motion_frames;
            int pre = (int)(fit - mmf);
            kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                       "%s: Options pre_capture %d and minimum_motion_frames %d need more than "
                       "%lld MiB for pictures of %lld bytes, using pre_capture %d and "
                       "minimum_motion_frames %d",
                       __func__, (int)conf.pre_capture, (int)conf.minimum_motion_frames,
                       CAMERA_MAX_RING_MIB, size, pre, mmf);
            changed += (conf.pre_capture != pre) + (conf.minimum_motion_frames != mmf);
            conf.pre_capture = pre;
            conf.minimum_motion_frames = mmf;
        }
    }
    return changed;
}

int camera_size_check(long long width, long long height, char* why, size_t n)
{
    if (width > CAMERA_MAX_SIDE || height > CAMERA_MAX_SIDE) {
        snprintf(why, n, "larger than %dx%d, the largest picture a camera may have",
                 CAMERA_MAX_SIDE, CAMERA_MAX_SIDE);
        return -1;
    }
    if (width < CAMERA_MIN_SIDE || height < CAMERA_MIN_SIDE) {
        snprintf(why, n, "smaller than %dx%d, the smallest picture a camera may have",
                 CAMERA_MIN_SIDE, CAMERA_MIN_SIDE);
        return -1;
    }
    // Both sides are bounded above, so the product cannot overflow.
    const long long frame = width * height * 3 / 2;
    if (frame > CAMERA_MAX_RING_MIB * 1024 * 1024) {
        snprintf(why, n, "a frame of %lld bytes, more than the image ring may hold (%lld MiB)",
                 frame, CAMERA_MAX_RING_MIB);
        return -1;
    }
    return 0;
}
