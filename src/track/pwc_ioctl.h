// The motorised pan/tilt requests of the Philips webcam (pwc) driver, written out here
// because no installed header carries them. Angles are hundredths of a degree.
#pragma once

#include <sys/ioctl.h>

struct pwc_mpt_range {
    int pan_min, pan_max;   // the pan range
    int tilt_min, tilt_max; // the tilt range
};

struct pwc_mpt_angles {
    int absolute; // 1: the angles are absolute; 0: relative to the current ones
    int pan;
    int tilt;
};

// Writes an int: 1 resets pan, 2 tilt, 3 both.
#define VIDIOCPWCMPTRESET _IOW('v', 211, int)
#define VIDIOCPWCMPTGRANGE _IOR('v', 211, struct pwc_mpt_range)
#define VIDIOCPWCMPTSANGLE _IOW('v', 212, struct pwc_mpt_angles)
#define VIDIOCPWCMPTGANGLE _IOR('v', 212, struct pwc_mpt_angles)
