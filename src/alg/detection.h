// detection: what the detection stage keeps of one camera from frame to frame: the noise
// level and the threshold in force (tuned, or the options'), the recent counts that the
// threshold tuner reads, the smart mask's speed in force, the light switch filter's count
// of frames with motion, the frames still to treat as still (after a mount turn, a light
// switch, the start), and whether detection is paused. The camera record holds it
// (context.detect); the camera thread's detection steps (alg, and the frame loop's
// detection and event stretches) read and write it.
#pragma once

#include "base/sync_word.h"

struct detection_state {
    int noise = 0;            // noise level in force
    int threshold = 0;        // changed pixels that are motion
    int diffs_last[256] = {}; // the counts of recent frames, for threshold_tune
    int smartmask_speed = 0;  // smart_mask_speed in force (read once a second)
    unsigned int lightswitch_framecounter = 0; // frames with motion in a row
    unsigned int moved = 0; // frames still to treat as still after a mount turn
    // Detection paused: written by the camera's owner only (a request of the web
    // control, the API or MQTT, carried out at its turn); a shared word because the web
    // control's status, the API and the MQTT client read it.
    sync_word<unsigned int> pause;
};
