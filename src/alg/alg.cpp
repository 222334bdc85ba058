// Frame differencing against the reference frame and the reference frame update.
//
// The full comparison is the inner loop of the program: it runs 16 (SSE2) or 32 (AVX2,
// chosen at run time) pixels at a time and gives exactly the per-pixel result of the
// plain rule in diff_scalar, which also handles the tails.
#include "alg/alg.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ALG_X86 1
#endif

#include "core/kestal.h"
#include "core/logger.h"

// ---- full comparison ----

// The plain rule for pixels [from, to).
static int diff_scalar(const alg_diff_args* a, int from, int to)
{
    int count = 0;
    const int noise = a->noise;
    for (int i = from; i < to; i++) {
        int curdiff = abs((int)a->ref[i] - (int)a->cur[i]);
        if (a->mask)
            curdiff = (curdiff * a->mask[i]) / 255;
        if (a->smart && curdiff > noise) {
            if (a->accumulate)
                a->smartmask_buffer[i] += 5;
            if (a->smartmask_final[i] == 0)
                curdiff = 0;
        }
        if (curdiff > noise) {
            a->out[i] = a->cur[i];
            count++;
        } else {
            a->out[i] = 0;
        }
    }
    return count;
}

// Raises the smart mask accumulator of the pixels whose bit is set in `bits`.
static inline void raise_bits(int* buf, unsigned int bits)
{
    while (bits) {
        buf[__builtin_ctz(bits)] += 5;
        bits &= bits - 1;
    }
}

// The vector paths test "curdiff > noise" as "curdiff >= t" with t = noise + 1 in 0..255
// (noise 255 and above is handled before them), and with a mask "d * m > noise * 255 +
// 254" as "d * m >= t * 255" in unsigned 16 bits, which is the same as the division by
// 255. A negative noise makes every pixel count, excluded ones included, as in the rule.
#ifdef ALG_X86
static int diff_sse2(const alg_diff_args* a)
{
    const int n = a->n;
    const int t = a->noise < 0 ? 0 : a->noise + 1;
    const bool exclude = a->smart && a->noise >= 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i t8 = _mm_set1_epi8((char)t);
    const __m128i t16 = _mm_set1_epi16((short)(t * 255));
    int count = 0;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i r = _mm_loadu_si128((const __m128i*)(a->ref + i));
        __m128i c = _mm_loadu_si128((const __m128i*)(a->cur + i));
        __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
        __m128i cond;
        if (a->mask) {
            __m128i m = _mm_loadu_si128((const __m128i*)(a->mask + i));
            __m128i plo = _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(m, zero));
            __m128i phi = _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(m, zero));
            __m128i clo = _mm_cmpeq_epi16(_mm_subs_epu16(t16, plo), zero);
            __m128i chi = _mm_cmpeq_epi16(_mm_subs_epu16(t16, phi), zero);
            cond = _mm_packs_epi16(clo, chi);
        } else {
            cond = _mm_cmpeq_epi8(_mm_max_epu8(d, t8), d);
        }
        if (a->smart) {
            if (a->accumulate)
                raise_bits(a->smartmask_buffer + i, (unsigned)_mm_movemask_epi8(cond));
            if (exclude) {
                __m128i s = _mm_loadu_si128((const __m128i*)(a->smartmask_final + i));
                cond = _mm_andnot_si128(_mm_cmpeq_epi8(s, zero), cond);
            }
        }
        _mm_storeu_si128((__m128i*)(a->out + i), _mm_and_si128(cond, c));
        count += __builtin_popcount((unsigned)_mm_movemask_epi8(cond));
    }
    return count + diff_scalar(a, i, n);
}

__attribute__((target("avx2,popcnt"))) static int diff_avx2(const alg_diff_args* a)
{
    const int n = a->n;
    const int t = a->noise < 0 ? 0 : a->noise + 1;
    const bool exclude = a->smart && a->noise >= 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i t8 = _mm256_set1_epi8((char)t);
    const __m256i t16 = _mm256_set1_epi16((short)(t * 255));
    int count = 0;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i r = _mm256_loadu_si256((const __m256i*)(a->ref + i));
        __m256i c = _mm256_loadu_si256((const __m256i*)(a->cur + i));
        __m256i d = _mm256_or_si256(_mm256_subs_epu8(r, c), _mm256_subs_epu8(c, r));
        __m256i cond;
        if (a->mask) {
            // unpack and pack both work within 128-bit lanes, so the order is kept
            __m256i m = _mm256_loadu_si256((const __m256i*)(a->mask + i));
            __m256i plo = _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero),
                                             _mm256_unpacklo_epi8(m, zero));
            __m256i phi = _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero),
                                             _mm256_unpackhi_epi8(m, zero));
            __m256i clo = _mm256_cmpeq_epi16(_mm256_subs_epu16(t16, plo), zero);
            __m256i chi = _mm256_cmpeq_epi16(_mm256_subs_epu16(t16, phi), zero);
            cond = _mm256_packs_epi16(clo, chi);
        } else {
            cond = _mm256_cmpeq_epi8(_mm256_max_epu8(d, t8), d);
        }
        if (a->smart) {
            if (a->accumulate)
                raise_bits(a->smartmask_buffer + i, (unsigned)_mm256_movemask_epi8(cond));
            if (exclude) {
                __m256i s = _mm256_loadu_si256((const __m256i*)(a->smartmask_final + i));
                cond = _mm256_andnot_si256(_mm256_cmpeq_epi8(s, zero), cond);
            }
        }
        _mm256_storeu_si256((__m256i*)(a->out + i), _mm256_and_si256(cond, c));
        count += __builtin_popcount((unsigned)_mm256_movemask_epi8(cond));
    }
    return count + diff_scalar(a, i, n);
}
#endif

int alg_path_available(int path)
{
    switch (path) {
    case ALG_PATH_SCALAR:
    case ALG_PATH_BEST:
        return 1;
#ifdef ALG_X86
    case ALG_PATH_SSE2:
        return 1;
    case ALG_PATH_AVX2:
        return __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    default:
        return 0;
    }
}

int alg_diff_kernel(const alg_diff_args* a, int path)
{
    if (a->n <= 0)
        return 0;
    // No difference can exceed a noise level of 255: nothing counts, nothing rises.
    if (a->noise >= 255) {
        memset(a->out, 0, (size_t)a->n);
        return 0;
    }
#ifdef ALG_X86
    if (path == ALG_PATH_BEST)
        path = __builtin_cpu_supports("avx2") ? ALG_PATH_AVX2 : ALG_PATH_SSE2;
    if (path == ALG_PATH_AVX2 && __builtin_cpu_supports("avx2"))
        return diff_avx2(a);
    if (path == ALG_PATH_SSE2 || path == ALG_PATH_AVX2)
        return diff_sse2(a);
#endif
    return diff_scalar(a, 0, a->n);
}

int alg_diff_standard(context* cnt, unsigned char* new_img)
{
    images* imgs = &cnt->imgs;
    if (!imgs->ref || !imgs->out || !new_img || imgs->motionsize <= 0)
        return 0;
    // The chroma planes make `out` a complete grey picture.
    if (imgs->size > imgs->motionsize)
        memset(imgs->out + imgs->motionsize, 128, (size_t)(imgs->size - imgs->motionsize));
    alg_diff_args a;
    a.ref = imgs->ref;
    a.cur = new_img;
    a.mask = imgs->mask;
    a.smartmask_final = imgs->smartmask_final;
    a.smartmask_buffer = imgs->smartmask_buffer;
    a.out = imgs->out;
    a.n = imgs->motionsize;
    a.noise = cnt->noise;
    a.smart = cnt->smartmask_speed != 0 && imgs->smartmask_final && imgs->smartmask_buffer;
    a.accumulate = cnt->event_nr != cnt->prev_event;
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
    const int noise = cnt->noise;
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

struct ref_args {
    unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* out;
    const unsigned char* smf; // or none: every pixel active
    int* dyn;
    int thr;    // threshold_ref
    int accept; // accept_timer
};

// The plain update rule for pixels [from, to).
static void ref_scalar(const ref_args* a, int from, int to)
{
    for (int i = from; i < to; i++) {
        int d = abs((int)a->ref[i] - (int)a->cur[i]);
        if (d > a->thr && (!a->smf || a->smf[i] != 0)) {
            int dyn = a->dyn[i];
            if (dyn == 0) {
                a->dyn[i] = 1;
            } else if (dyn > a->accept) {
                a->dyn[i] = 0;
                a->ref[i] = a->cur[i];
            } else if (a->out[i]) {
                a->dyn[i] = dyn + 1;
            } else {
                a->dyn[i] = 0;
                a->ref[i] = (unsigned char)(((int)a->ref[i] + (int)a->cur[i]) / 2);
            }
        } else {
            a->dyn[i] = 0;
            a->ref[i] = a->cur[i];
        }
    }
}

// Blocks where no pixel differs by more than the threshold (the usual case) are copied
// whole, and their counters cleared where set; the others go through the plain rule.
#ifdef ALG_X86
__attribute__((target("avx2"))) static void ref_avx2(const ref_args* a, int n)
{
    const __m256i zero = _mm256_setzero_si256();
    const int t = a->thr < 0 ? 0 : a->thr + 1; // d > thr  as  d >= t
    const bool never = t > 255;
    const __m256i t8 = _mm256_set1_epi8((char)(never ? 0 : t));
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i r = _mm256_loadu_si256((const __m256i*)(a->ref + i));
        __m256i c = _mm256_loadu_si256((const __m256i*)(a->cur + i));
        __m256i cond = zero;
        if (!never) {
            __m256i d = _mm256_or_si256(_mm256_subs_epu8(r, c), _mm256_subs_epu8(c, r));
            cond = _mm256_cmpeq_epi8(_mm256_max_epu8(d, t8), d);
            if (a->smf) {
                __m256i s = _mm256_loadu_si256((const __m256i*)(a->smf + i));
                cond = _mm256_andnot_si256(_mm256_cmpeq_epi8(s, zero), cond);
            }
        }
        if (!_mm256_testz_si256(cond, cond)) {
            ref_scalar(a, i, i + 32);
            continue;
        }
        _mm256_storeu_si256((__m256i*)(a->ref + i), c);
        __m256i* dp = (__m256i*)(a->dyn + i);
        __m256i d0 = _mm256_loadu_si256(dp), d1 = _mm256_loadu_si256(dp + 1);
        __m256i d2 = _mm256_loadu_si256(dp + 2), d3 = _mm256_loadu_si256(dp + 3);
        __m256i any = _mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3));
        if (!_mm256_testz_si256(any, any)) {
            _mm256_storeu_si256(dp, zero);
            _mm256_storeu_si256(dp + 1, zero);
            _mm256_storeu_si256(dp + 2, zero);
            _mm256_storeu_si256(dp + 3, zero);
        }
    }
    ref_scalar(a, i, n);
}

static void ref_sse2(const ref_args* a, int n)
{
    const __m128i zero = _mm_setzero_si128();
    const int t = a->thr < 0 ? 0 : a->thr + 1;
    const bool never = t > 255;
    const __m128i t8 = _mm_set1_epi8((char)(never ? 0 : t));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i r = _mm_loadu_si128((const __m128i*)(a->ref + i));
        __m128i c = _mm_loadu_si128((const __m128i*)(a->cur + i));
        __m128i cond = zero;
        if (!never) {
            __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
            cond = _mm_cmpeq_epi8(_mm_max_epu8(d, t8), d);
            if (a->smf) {
                __m128i s = _mm_loadu_si128((const __m128i*)(a->smf + i));
                cond = _mm_andnot_si128(_mm_cmpeq_epi8(s, zero), cond);
            }
        }
        if (_mm_movemask_epi8(cond)) {
            ref_scalar(a, i, i + 16);
            continue;
        }
        _mm_storeu_si128((__m128i*)(a->ref + i), c);
        __m128i* dp = (__m128i*)(a->dyn + i);
        __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(dp), _mm_loadu_si128(dp + 1)),
                                   _mm_or_si128(_mm_loadu_si128(dp + 2), _mm_loadu_si128(dp + 3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) {
            for (int k = 0; k < 4; k++)
                _mm_storeu_si128(dp + k, zero);
        }
    }
    ref_scalar(a, i, n);
}
#endif

void alg_update_reference_frame(context* cnt, int action)
{
    images* imgs = &cnt->imgs;
    if (!imgs->ref || !imgs->image_virgin || !imgs->ref_dyn || imgs->motionsize <= 0)
        return;

    // Frames a changed pixel is held out of the reference: about 30 at usual rates.
    unsigned int accept_timer = cnt->lastrate * 10;
    if (cnt->lastrate > 5)
        accept_timer = (cnt->lastrate * 10) / (cnt->lastrate / 3);

    if (action != REFERENCE_UPDATE) {
        memcpy(imgs->ref, imgs->image_virgin, (size_t)imgs->size);
        memset(imgs->ref_dyn, 0, sizeof(int) * (size_t)imgs->motionsize);
        return;
    }
    if (!imgs->out)
        return;

    ref_args a;
    a.ref = imgs->ref;
    a.cur = imgs->image_virgin;
    a.out = imgs->out;
    a.smf = imgs->smartmask_final;
    a.dyn = imgs->ref_dyn;
    a.thr = cnt->noise / 5;
    a.accept = accept_timer > (unsigned)INT_MAX ? INT_MAX : (int)accept_timer;
#ifdef ALG_X86
    if (__builtin_cpu_supports("avx2"))
        ref_avx2(&a, imgs->motionsize);
    else
        ref_sse2(&a, imgs->motionsize);
#else
    ref_scalar(&a, 0, imgs->motionsize);
#endif
}
