// alg: motion detection on the luma plane: differencing against the reference frame and
// the reference frame's update. The other steps of the detection have modules of their
// own: despeckle and labelling (alg_despeckle.h), noise and threshold tuning, smart
// mask, light-switch and switch filters (alg_tune.h), location and marking of the
// moving area (alg_locate.h), and the kernels of every code path (alg_kernels.h).
// Called by the camera frame loop on processed frames; everything runs on the camera
// thread and works only on the buffers of its context (no allocation, no state of its
// own).
#pragma once

#include "alg/alg_kernels.h" // the code paths
#include "camera/context.h"     // REF_BLOCK, the pixels per byte of imgs.ref_dyn_blocks

// Actions of alg_update_reference_frame; any value other than REFERENCE_UPDATE resets.
enum { REFERENCE_UPDATE = 1, REFERENCE_RESET = 2 };

// Sampled pre-check (about 10,000 pixels): 1 when more than max_n_changes of the
// samples (scaled by the step) differ by more than the noise level, else 0.
int alg_diff_fast(context* cnt, int max_n_changes, unsigned char* new_img);
// Pre-check, then the full comparison; 0 when the pre-check sees too little change
// (nothing is written then), else the result of alg_diff_standard.
int alg_diff(context* cnt, unsigned char* new_img);
// Full comparison of every luma pixel with the reference; rewrites imgs.out and raises
// imgs.smartmask_buffer; returns the number of changed pixels.
int alg_diff_standard(context* cnt, unsigned char* new_img);
// REFERENCE_UPDATE follows imgs.image_virgin while holding out the motion image; any
// other action copies the whole frame and clears imgs.ref_dyn.
void alg_update_reference_frame(context* cnt, int action);

// ---- the comparison and the update through one code path, for the tests and the
// benchmark ----
// The full comparison of the luma plane through one code path; the changed pixels.
int alg_diff_kernel(const alg_diff_args* a, int path);
// The reference update of n luma pixels through one code path. smf and blocks may be
// none; blocks (n / REF_BLOCK + 1 bytes) is 0 for each block of REF_BLOCK pixels whose
// counters are all 0, and is kept so by the update; the dyn bytes of such a block are
// stale, and are not read. accept_timer is taken within 0 .. REF_ACCEPT_MAX.
void alg_reference_kernel(unsigned char* ref, const unsigned char* cur, const unsigned char* out,
                          const unsigned char* smf, unsigned char* dyn, unsigned char* blocks,
                          int n, int threshold_ref, int accept_timer, int path);
