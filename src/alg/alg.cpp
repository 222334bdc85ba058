// Frame differencing against the reference frame and the reference frame update.
//
// The full comparison is the inner loop of the program; it and the reference update run
// through the kernel table (alg_kernels.cpp), which holds their plain and vector forms.
#include "alg/alg.h"
#include "alg/alg_kernels.h"

#include <stdlib.h>
#include <string.h>

#include "base/logger.h"
#include "camera/context.h"

// ---- full comparison ----

int alg_diff_kernel(const alg_diff_args* a, int path)
{
    if (a->n <= 0)
        return 0;
    // No difference can exceed a noise level of 255: nothing counts, nothing rises.
    if (a->noise >= 255) {
        memset(a->out, 0, (size_t)a->n);
        return 0;
    }
    const alg_kernels* k = path == ALG_PATH_BEST ? alg_active_kernels() : alg_path_kernels(path);
    return k->diff(a);
}

int alg_diff_standard(context* cnt, unsigned char* new_img)
{
    images* imgs = &cnt->imgs;
    if (!imgs->ref || !imgs->out || !new_img || imgs->motionsize <= 0)
        return 0;
    // The chroma planes make `out` a complete grey picture; only the debug overlays
    // write them, so they are greyed again only after those.
    if (!imgs->out_chroma_grey && imgs->size > imgs->motionsize)
        memset(imgs->out + imgs->motionsize, 128, (size_t)(imgs->size - imgs->motionsize));
    imgs->out_chroma_grey = true;
    alg_diff_args a;
    a.ref = imgs->ref;
    a.cur = new_img;
    a.mask = imgs->mask;
    a.smartmask_final = imgs->smartmask_final;
    a.smartmask_buffer = imgs->smartmask_buffer;
    a.out = imgs->out;
    a.n = imgs->motionsize;
    a.noise = cnt->detect.noise;
    a.smart = cnt->detect.smartmask_speed != 0 && imgs->smartmask_final && imgs->smartmask_buffer;
    a.accumulate = !event_in_progress(cnt->events);
    return alg_diff_kernel(&a, ALG_PATH_BEST);
}

int alg_diff_fast(context* cnt, int max_n_changes, unsigned char* new_img)
{
    const images* imgs = &cnt->imgs;
    if (imgs->motionsize <= 0 || !imgs->ref || !new_img)
        return 0;
    int step = imgs->motionsize / 10000;
    if (step == 0)
        step = 1;
    max_n_changes /= step;
    const int noise = cnt->detect.noise;
    int diffs = 0;
    for (int i = 0; i < imgs->motionsize; i += step) {
        int curdiff = abs((int)imgs->ref[i] - (int)new_img[i]);
        if (curdiff > noise) {
            diffs++;
            if (diffs > max_n_changes)
                return 1;
        }
    }
    return 0;
}

int alg_diff(context* cnt, unsigned char* new_img)
{
    if (alg_diff_fast(cnt, cnt->conf.max_changes / 2, new_img))
        return alg_diff_standard(cnt, new_img);
    return 0;
}

// ---- reference frame ----

void alg_update_reference_frame(context* cnt, int action)
{
    images* imgs = &cnt->imgs;
    if (!imgs->ref || !imgs->image_virgin || !imgs->ref_dyn || imgs->motionsize <= 0)
        return;

    // Frames a changed pixel is held out of the reference: about 30 at usual rates,
    // never more than 50.
    unsigned int accept_timer = cnt->lastrate * 10;
    if (cnt->lastrate > 5)
        accept_timer = (cnt->lastrate * 10) / (cnt->lastrate / 3);

    if (action != REFERENCE_UPDATE) {
        memcpy(imgs->ref, imgs->image_virgin, (size_t)imgs->size);
        memset(imgs->ref_dyn, 0, (size_t)imgs->motionsize);
        if (imgs->ref_dyn_blocks)
            memset(imgs->ref_dyn_blocks, 0, (size_t)imgs->motionsize / REF_BLOCK + 1);
        return;
    }
    if (!imgs->out)
        return;
    // With the smart mask off every pixel of smartmask_final is active: not read then.
    alg_reference_kernel(imgs->ref, imgs->image_virgin, imgs->out,
                         cnt->detect.smartmask_speed ? imgs->smartmask_final : nullptr,
                         imgs->ref_dyn, imgs->ref_dyn_blocks, imgs->motionsize, cnt->detect.noise / 5,
                         accept_timer > (unsigned)REF_ACCEPT_MAX ? REF_ACCEPT_MAX
                                                                 : (int)accept_timer,
                         ALG_PATH_BEST);
}

void alg_reference_kernel(unsigned char* ref, const unsigned char* cur, const unsigned char* out,
                          const unsigned char* smf, unsigned char* dyn, unsigned char* blocks,
                          int n, int threshold_ref, int accept_timer, int path)
{
    ref_args a;
    a.ref = ref;
    a.cur = cur;
    a.out = out;
    a.smf = smf;
    a.dyn = dyn;
    a.blocks = blocks;
    a.thr = threshold_ref;
    a.accept = accept_timer < 0 ? 0 : accept_timer > REF_ACCEPT_MAX ? REF_ACCEPT_MAX : accept_timer;
    if (n <= 0)
        return;
    const alg_kernels* k = path == ALG_PATH_BEST ? alg_active_kernels() : alg_path_kernels(path);
    if (k->path != ALG_PATH_SCALAR && a.thr >= 255) {
        // no difference is above the threshold: every pixel takes the frame
        memcpy(ref, cur, (size_t)n);
        memset(dyn, 0, (size_t)n);
        if (blocks)
            memset(blocks, 0, (size_t)(n / REF_BLOCK));
        return;
    }
    k->reference(&a, n);
}
