#include "alg/alg.h"

#include <string.h>

#include "core/kestal.h"

// Placeholders until the detection code lands: nothing changes, nothing moves.
int alg_diff(context*, unsigned char*) { return 0; }
int alg_diff_standard(context*, unsigned char*) { return 0; }
void alg_update_reference_frame(context* cnt, int)
{
    if (cnt->imgs.ref && cnt->imgs.image_virgin)
        memcpy(cnt->imgs.ref, cnt->imgs.image_virgin, cnt->imgs.size);
}
int alg_despeckle(context*, int olddiffs) { return olddiffs; }
void alg_noise_tune(context*, unsigned char*) {}
void alg_threshold_tune(context*, int, int) {}
void alg_tune_smartmask(context*) {}
int alg_lightswitch(context*, int) { return 0; }
int alg_switchfilter(context*, int diffs, unsigned char*) { return diffs; }
void alg_locate_center_size(images*, int, int, coord*) {}
void alg_draw_location(coord*, images*, int, unsigned char*, int, int, int) {}
void alg_draw_red_location(coord*, images*, int, unsigned char*, int, int, int) {}
