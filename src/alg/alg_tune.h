// alg_tune: the noise and threshold tuning, the smart mask, and the light-switch and
// switch filters that hold out false alarms.
#pragma once

#include "camera/context.h"

// ---- tuning and false-alarm filters (alg_tune.cpp) ----
void alg_noise_tune(context* cnt, unsigned char* new_img);
void alg_threshold_tune(context* cnt, int diffs, int motion);
void alg_tune_smartmask(context* cnt);
int alg_lightswitch(context* cnt, int diffs);
int alg_switchfilter(context* cnt, int diffs, unsigned char* newimg);
