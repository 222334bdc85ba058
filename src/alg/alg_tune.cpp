// Adaptive noise level and threshold, the smart mask cycle's tuning step, and the two
// false-alarm filters (light switch and switch filter). Called by the frame loop.
#include <stdio.h>
#include <stdlib.h>

#include "alg/alg_despeckle.h"
#include "alg/alg_kernels.h"
#include "alg/alg_tune.h"
#include "alg/draw.h"
#include "base/logger.h"
#include "camera/context.h"

alg_noise_sums alg_noise_kernel(const alg_noise_args* a, int path)
{
    if (a->n <= 0)
        return alg_noise_sums();
    const alg_kernels* k = path == ALG_PATH_BEST ? alg_active_kernels() : alg_path_kernels(path);
    return k->noise(a);
}

void alg_noise_tune(context* cnt, unsigned char* new_img)
{
    const images* imgs = &cnt->imgs;
    if (!imgs->ref || !new_img || imgs->motionsize <= 0)
        return;
    // The mean difference of the active pixels, one added to each. Without the smart
    // mask every pixel is active (smartmask_final is all 255 then), as the comparison
    // takes it: its plane is not read.
    const unsigned char* smf = cnt->detect.smartmask_speed ? imgs->smartmask_final : nullptr;
    const alg_noise_args a{imgs->ref, new_img, imgs->mask, smf, imgs->motionsize};
    const alg_noise_sums s = alg_noise_kernel(&a, ALG_PATH_BEST);
    long long sum = s.diffs + s.active, count = s.active;
    if (count > 3)
        sum = sum / (count / 3);
    cnt->detect.noise = (int)((sum + cnt->detect.noise) / 2 + 4);
}

void alg_threshold_tune(context* cnt, int diffs, int motion)
{
    if (!diffs)
        return;
    const int quarter = cnt->detect.threshold / 4;
    const int n = motion ? quarter : diffs;
    long long sum = 0;
    for (int i = 0; i < 256; i++)
        sum += cnt->detect.diffs_last[i];
    int top = diffs;
    for (int i = 0; i < 255; i++) {
        int next = cnt->detect.diffs_last[i + 1];
        cnt->detect.diffs_last[i] = (motion || next == 0) ? quarter : next;
        if (cnt->detect.diffs_last[i] > top)
            top = cnt->detect.diffs_last[i];
    }
    cnt->detect.diffs_last[255] = n;
    // four times the old average, or twice the recent peak when that is larger
    long long t = sum / 64;
    if (2LL * top > t)
        t = 2LL * top;
    if (t < cnt->conf.max_changes)
        cnt->detect.threshold = (int)((t + cnt->detect.threshold) / 2);
}

void alg_tune_smartmask(context* cnt)
{
    images* imgs = &cnt->imgs;
    if (!imgs->smartmask || !imgs->smartmask_final || !imgs->smartmask_buffer)
        return;
    // Without a frame rate (or with a speed out of range) there is nothing to divide
    // the activity by: the mask stays as it is until the rate is known.
    const long long sensitivity = (11LL - cnt->detect.smartmask_speed) * (long long)cnt->lastrate;
    if (sensitivity <= 0 || sensitivity > 0x7fffffff)
        return;
    const int sens = (int)sensitivity;
    unsigned char* smartmask = imgs->smartmask;
    unsigned char* final = imgs->smartmask_final;
    int* buffer = imgs->smartmask_buffer;
    for (int i = 0; i < imgs->motionsize; i++) {
        if (smartmask[i] > 0)
            smartmask[i]--;
        int diff = buffer[i] / sens;
        if (diff) {
            if (smartmask[i] <= diff + 80)
                smartmask[i] = (unsigned char)(smartmask[i] + diff > 255 ? 255 : smartmask[i] + diff);
            else
                smartmask[i] = 80;
            buffer[i] %= sens;
        }
        final[i] = smartmask[i] <= 20 ? 255 : 0;
    }
    // Every excluded pixel excludes its neighbourhood too; the picture edges count as
    // active.
    if (imgs->common_buffer) {
        erode9(final, imgs->width, imgs->height, imgs->common_buffer, 255);
        erode5(final, imgs->width, imgs->height, imgs->common_buffer, 255);
    }
}

int alg_lightswitch(context* cnt, int diffs)
{
    if (cnt->conf.lightswitch > 100)
        cnt->conf.lightswitch = 100;
    return (long long)diffs > (long long)cnt->conf.lightswitch * cnt->imgs.motionsize / 100 ? 1 : 0;
}

int alg_switchfilter(context* cnt, int diffs, unsigned char* newimg)
{
    const images* imgs = &cnt->imgs;
    const int width = imgs->width, height = imgs->height;
    if (!imgs->out || width <= 0 || height <= 0)
        return diffs;
    const int linediff = 2 * (diffs / height);
    int lines = 0, vertlines = 0;
    for (int y = 0; y < height; y++) {
        const unsigned char* row = imgs->out + (size_t)y * width;
        int line = 0;
        for (int x = 0; x < width; x++)
            line += row[x] != 0;
        if (line > width / 18)
            vertlines++;
        if (line > linediff)
            lines++;
    }
    if (vertlines > height / 4 && lines < vertlines / 3) {
        if (cnt->conf.text_changes && newimg) {
            char tmp[40];
            snprintf(tmp, sizeof(tmp), "%d %d", lines, vertlines);
            draw_text(newimg, (unsigned)(width - 10), 20, (unsigned)width, tmp,
                      (unsigned)cnt->conf.text_double);
        }
        return diffs;
    }
    return 0;
}
