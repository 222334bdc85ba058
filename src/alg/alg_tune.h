// alg_tune: the noise and threshold tuning, the smart mask, and the light-switch and
// switch filters that hold out false alarms.
#pragma once

#include "camera/context.h"

#include "alg/alg_kernels.h"

// ---- tuning and false-alarm filters (alg_tune.cpp) ----
void alg_noise_tune(context* cnt, unsigned char* new_img);
// The noise tuning's sums through one code path (ALG_PATH_*), for the tests and the
// benchmark.
alg_noise_sums alg_noise_kernel(const alg_noise_args* a, int path);
void alg_threshold_tune(context* cnt, int diffs, int motion);
void alg_tune_smartmask(context* cnt);
int alg_lightswitch(context* cnt, int diffs);
int alg_switchfilter(context* cnt, int diffs, unsigned char* newimg);
