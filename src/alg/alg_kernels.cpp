// alg_kernels: the detection kernels of every code path (plain, SSE2, AVX2) and the
// table that chooses among them once, from the processor's features (see
// alg_kernels.h). The comparison, the reference update, the noise tuning's sums and the
// morphology rows run 16 (SSE2) or 32 (AVX2) pixels at a time and give exactly the
// result of their plain rule, which also handles the tails. The detection files
// (alg.cpp, alg_despeckle.cpp, alg_locate.cpp, alg_tune.cpp) reach the kernels through
// the table only; this file calls none of them.
#include "alg/alg_kernels.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alg/alg_simd.h"
#include "camera/context.h" // REF_BLOCK

#if defined(__x86_64__) || defined(__i386__)
#define ALG_X86 1
#endif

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

// ---- noise tuning ----

// The plain rule for pixels [from, to).
static alg_noise_sums noise_scalar(const alg_noise_args* a, int from, int to)
{
    alg_noise_sums s;
    for (int i = from; i < to; i++) {
        int d = abs((int)a->ref[i] - (int)a->cur[i]);
        if (a->mask)
            d = d * a->mask[i] / 255;
        if (!a->smf || a->smf[i]) {
            s.active++;
            s.diffs += d;
        }
    }
    return s;
}

static alg_noise_sums noise_plain(const alg_noise_args* a)
{
    return noise_scalar(a, 0, a->n);
}

// ---- morphology rows ----

namespace {

enum {
    OP_ERODE9 = ALG_MORPH_ERODE9,
    OP_ERODE5 = ALG_MORPH_ERODE5,
    OP_DILATE9 = ALG_MORPH_DILATE9,
    OP_DILATE5 = ALG_MORPH_DILATE5
};

inline unsigned char min3(unsigned char a, unsigned char b, unsigned char c)
{
    unsigned char m = a < b ? a : b;
    return m < c ? m : c;
}
inline unsigned char max3(unsigned char a, unsigned char b, unsigned char c)
{
    unsigned char m = a > b ? a : b;
    return m > c ? m : c;
}

// One pixel of the operation at column x from the row copies p, c, n.
template <int OP>
inline unsigned char pixel_op(const unsigned char* p, const unsigned char* c,
                              const unsigned char* n, int x)
{
    switch (OP) {
    case OP_ERODE9: {
        unsigned char m = min3(min3(p[x - 1], p[x], p[x + 1]), min3(c[x - 1], c[x], c[x + 1]),
                               min3(n[x - 1], n[x], n[x + 1]));
        return m ? c[x] : 0;
    }
    case OP_ERODE5: {
        unsigned char m = min3(min3(p[x], n[x], c[x]), c[x - 1], c[x + 1]);
        return m ? c[x] : 0;
    }
    case OP_DILATE9:
        return max3(max3(p[x - 1], p[x], p[x + 1]), max3(c[x - 1], c[x], c[x + 1]),
                    max3(n[x - 1], n[x], n[x + 1]));
    default:
        return max3(max3(p[x], n[x], c[x]), c[x - 1], c[x + 1]);
    }
}

// Columns x .. width-2 of one row into o, a pixel at a time; the non-zero results.
template <int OP>
inline int row_op_from(const unsigned char* p, const unsigned char* c, const unsigned char* n,
                       unsigned char* o, int width, int x)
{
    int count = 0;
    for (; x < width - 1; x++) {
        unsigned char v = pixel_op<OP>(p, c, n, x);
        o[x] = v;
        count += v != 0;
    }
    return count;
}

template <int OP>
int row_op_plain(const unsigned char* p, const unsigned char* c, const unsigned char* n,
                 unsigned char* o, int width)
{
    return row_op_from<OP>(p, c, n, o, width, 1);
}

} // namespace

#ifdef ALG_X86
// The comparison and the morphology rows written once over the vector width.
namespace {
namespace vec128 {
using V = V128;
#include "alg/alg_diff_vec.inc"
#include "alg/alg_morph_vec.inc"
#include "alg/alg_noise_vec.inc"
} // namespace vec128
ALG_AVX2_BEGIN
namespace vec256 {
using V = V256;
#include "alg/alg_diff_vec.inc"
#include "alg/alg_morph_vec.inc"
#include "alg/alg_noise_vec.inc"
} // namespace vec256
ALG_AVX2_END
} // namespace
#endif

// ---- reference frame ----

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
                a->dyn[i] = (unsigned char)(dyn + 1);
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

// One whole block by the plain rule, keeping its summary byte.
static void ref_block_scalar(const ref_args* a, int i)
{
    if (a->blocks && !a->blocks[i / REF_BLOCK])
        memset(a->dyn + i, 0, REF_BLOCK); // what it holds is stale
    ref_scalar(a, i, i + REF_BLOCK);
    if (a->blocks) {
        int any = 0;
        for (int k = 0; k < REF_BLOCK; k++)
            any |= a->dyn[i + k];
        a->blocks[i / REF_BLOCK] = any != 0;
    }
}

static void ref_plain(const ref_args* a, int n)
{
    int i = 0;
    for (; i + REF_BLOCK <= n; i += REF_BLOCK)
        ref_block_scalar(a, i);
    ref_scalar(a, i, n);
}

// Two ways to run the rule with vectors, with the same per-pixel result:
// - by block: only blocks that changed or hold counters read their counters and the
//   motion image; the others take the frame whole. Cheapest while most of the picture
//   is still, as the memory they do not touch is most of the update's traffic.
// - flat: every block runs the rule. Cheaper once changed blocks are many, as they are
//   with a noisy sensor or a large moving object.
// The summary of the previous update (the share of blocks holding counters) picks the
// way. The byte counters are compared with accept_timer, at most REF_ACCEPT_MAX, so
// that a counter one above it still fits in the byte.
#ifdef ALG_X86
// Whether the update goes by block: while fewer than one in `every` blocks holds
// counters. Measured, the AVX2 way (two passes) is the faster up to about a tenth to a
// fifth of the blocks, the SSE2 way (a branch per block) up to a few in a hundred.
static bool ref_by_block(const unsigned char* blocks, int nblocks, int every)
{
    if (!blocks)
        return false;
    // counted 16 bytes at a time: a byte at a time, one summary byte per 32 pixels,
    // it took about a tenth of the update
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i sums = zero;
    int b = 0;
    for (; b + 16 <= nblocks; b += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i*)(blocks + b));
        sums = _mm_add_epi64(sums,
                             _mm_sad_epu8(_mm_andnot_si128(_mm_cmpeq_epi8(v, zero), one), zero));
    }
    long long held = _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    for (; b < nblocks; b++)
        held += blocks[b] != 0;
    return held * every < nblocks;
}

// What the rule needs of 32 pixels before their counters: reference, frame, the larger
// and smaller of the two (their difference is the change, and the reference blended
// halfway comes from them too), and which pixels changed.
struct ref_look32 {
    __m256i r, c, mx, mn, cond;
};

// "d > thr" as "d >= t" with t = thr + 1 in 0 .. 255; with the smart mask, only where
// it is active.
template <bool SMF>
__attribute__((target("avx2"))) static inline ref_look32 ref_look_avx2(const unsigned char* ref,
                                                                       const unsigned char* cur,
                                                                       const unsigned char* smf,
                                                                       int i, __m256i t8)
{
    ref_look32 p;
    p.r = _mm256_loadu_si256((const __m256i*)(ref + i));
    p.c = _mm256_loadu_si256((const __m256i*)(cur + i));
    p.mx = _mm256_max_epu8(p.r, p.c);
    p.mn = _mm256_min_epu8(p.r, p.c);
    __m256i d = _mm256_sub_epi8(p.mx, p.mn);
    p.cond = _mm256_cmpeq_epi8(_mm256_max_epu8(d, t8), d);
    if (SMF) {
        __m256i s = _mm256_loadu_si256((const __m256i*)(smf + i));
        p.cond = _mm256_andnot_si256(_mm256_cmpeq_epi8(s, _mm256_setzero_si256()), p.cond);
    }
    return p;
}

// The rule for 32 pixels from their counters dyn8: stores the new reference and
// counters, and returns the counters.
__attribute__((target("avx2"))) static inline __m256i ref_rule_avx2(unsigned char* ref,
                                                                   unsigned char* dyn,
                                                                   const unsigned char* out,
                                                                   const ref_look32& p,
                                                                   __m256i dyn8, __m256i acc8)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    __m256i o = _mm256_loadu_si256((const __m256i*)out);
    // changed and the counter not above accept_timer (a zero counter never is); the
    // others take the frame
    __m256i co = _mm256_and_si256(p.cond, _mm256_cmpeq_epi8(_mm256_subs_epu8(dyn8, acc8), zero));
    // of those, counting but out of the motion image: blended halfway; the rest are
    // held (a new counter, or one counting on while in the motion image)
    __m256i blend = _mm256_andnot_si256(_mm256_cmpeq_epi8(dyn8, zero), _mm256_cmpeq_epi8(o, zero));
    __m256i keep = _mm256_andnot_si256(blend, co);
    // (ref + cur) / 2 rounded down: the average rounds up, so one comes off the larger
    // first (it is above the smaller wherever the blend is taken, or both are equal)
    __m256i half = _mm256_avg_epu8(_mm256_subs_epu8(p.mx, one), p.mn);
    __m256i nref = _mm256_blendv_epi8(p.c, _mm256_blendv_epi8(p.r, half, blend), co);
    __m256i ndyn = _mm256_and_si256(keep, _mm256_add_epi8(dyn8, one));
    _mm256_storeu_si256((__m256i*)ref, nref);
    _mm256_storeu_si256((__m256i*)dyn, ndyn);
    return ndyn;
}

// Of the blocks set in a mask of 64, the first of each pair: a pair shares a 64-byte
// line where the buffers are so aligned, and takes one request in advance.
static inline uint64_t line_starts(uint64_t blocks)
{
    return (blocks | blocks >> 1) & 0x5555555555555555ull;
}

// Pixels [0, n - n % 32); returns where it stopped.
template <bool SMF>
__attribute__((target("avx2"))) static int ref_avx2_run(const ref_args* a, int n)
{
    unsigned char* const ref = a->ref;
    const unsigned char* const cur = a->cur;
    const unsigned char* const out = a->out;
    const unsigned char* const smf = a->smf;
    unsigned char* const dyn = a->dyn;
    unsigned char* const blocks = a->blocks;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i t8 = _mm256_set1_epi8((char)(a->thr < 0 ? 0 : a->thr + 1));
    const __m256i acc8 = _mm256_set1_epi8((char)a->accept);
    int i = 0;
    if (a->thr >= 0 && ref_by_block(blocks, n / 32, 8)) {
        // 64 blocks at a time, in two passes without a branch that the scene decides.
        // The first stores the frame wherever a pixel did not change and notes the
        // blocks that changed or hold counters; the second runs the rule on those
        // alone, so that only they read their counters and motion image. It finds the
        // change again from what the first stored: the old reference where the pixel
        // changed, else the frame, which no threshold of 0 or more sees as a change.
        const int nblocks = n / 32;
        // The second pass of a group runs after the first pass of the next one, so that
        // the counters and motion image it reads, asked for in advance, have arrived.
        // It sorts the noted blocks three ways: a block that changed and holds
        // counters runs the rule; one that changed with none held starts a counter
        // where it changed (its pixels keep the old reference, as the first pass
        // left them); one that holds counters but did not change clears them. Only
        // the first kind reads counters and motion image, and only the first two
        // write counters.
        constexpr int LAG = 4;
        uint64_t lag_held[LAG] = {}, lag_changed[LAG] = {};
        const __m256i one = _mm256_set1_epi8(1);
        int turn = 0;
        for (int b0 = 0; b0 < nblocks + LAG * 64; b0 += 64, turn = (turn + 1) % LAG) {
            uint64_t held = 0, changed = 0;
            if (b0 < nblocks) {
                const int b1 = b0 + 64 < nblocks ? b0 + 64 : nblocks;
                if (b1 - b0 == 64) {
                    const __m256i s0 = _mm256_loadu_si256((const __m256i*)(blocks + b0));
                    const __m256i s1 = _mm256_loadu_si256((const __m256i*)(blocks + b0 + 32));
                    const uint64_t none0 =
                        (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(s0, zero));
                    const uint64_t none1 =
                        (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(s1, zero));
                    held = ~(none0 | none1 << 32);
                } else {
                    for (int b = b0; b < b1; b++)
                        held |= (uint64_t)(blocks[b] != 0) << (b - b0);
                }
                for (int b = b0; b < b1; b++) {
                    const ref_look32 p = ref_look_avx2<SMF>(ref, cur, smf, b * 32, t8);
                    _mm256_storeu_si256((__m256i*)(ref + b * 32),
                                        _mm256_blendv_epi8(p.c, p.r, p.cond));
                    changed |= (uint64_t)!_mm256_testz_si256(p.cond, p.cond) << (b - b0);
                }
                const uint64_t lines = line_starts(held & changed);
                for (uint64_t t = lines; t; t &= t - 1) {
                    const int bi = (b0 + __builtin_ctzll(t)) * 32;
                    _mm_prefetch((const char*)(dyn + bi), _MM_HINT_T0);
                    _mm_prefetch((const char*)(out + bi), _MM_HINT_T0);
                }
                // and the counters that a new change starts, alone in their line
                for (uint64_t t = line_starts(changed & ~held) & ~lines; t; t &= t - 1)
                    _mm_prefetch((const char*)(dyn + (b0 + __builtin_ctzll(t)) * 32), _MM_HINT_T0);
            }
            const int prev_b0 = b0 - LAG * 64;
            const uint64_t prev_held = lag_held[turn], prev_changed = lag_changed[turn];
            for (uint64_t t = prev_held & prev_changed; t; t &= t - 1) {
                const int b = prev_b0 + __builtin_ctzll(t);
                const int bi = b * 32;
                const ref_look32 p = ref_look_avx2<SMF>(ref, cur, smf, bi, t8);
                __m256i ndyn = ref_rule_avx2(ref + bi, dyn + bi, out + bi, p,
                                             _mm256_loadu_si256((const __m256i*)(dyn + bi)), acc8);
                blocks[b] = !_mm256_testz_si256(ndyn, ndyn);
            }
            for (uint64_t t = prev_changed & ~prev_held; t; t &= t - 1) {
                const int b = prev_b0 + __builtin_ctzll(t);
                const ref_look32 p = ref_look_avx2<SMF>(ref, cur, smf, b * 32, t8);
                _mm256_storeu_si256((__m256i*)(dyn + b * 32), _mm256_and_si256(p.cond, one));
                blocks[b] = 1;
            }
            // the counters of the third kind are left as they are: the summary byte
            // says they are 0, and the block's next change writes them whole
            for (uint64_t t = prev_held & ~prev_changed; t; t &= t - 1)
                blocks[prev_b0 + __builtin_ctzll(t)] = 0;
            lag_held[turn] = held;
            lag_changed[turn] = changed;
        }
        return nblocks * 32;
    }
    // every block runs the rule
    for (; i + 32 <= n; i += 32) {
        const ref_look32 p = ref_look_avx2<SMF>(ref, cur, smf, i, t8);
        __m256i dyn8 = _mm256_loadu_si256((const __m256i*)(dyn + i));
        if (blocks) // a block marked 0 holds stale counters
            dyn8 = _mm256_and_si256(dyn8, _mm256_set1_epi8((char)-(blocks[i / 32] != 0)));
        __m256i ndyn = ref_rule_avx2(ref + i, dyn + i, out + i, p, dyn8, acc8);
        if (blocks)
            blocks[i / 32] = !_mm256_testz_si256(ndyn, ndyn);
    }
    return i;
}

__attribute__((target("avx2"))) static void ref_avx2(const ref_args* a, int n)
{
    static_assert(REF_BLOCK == 32, "one AVX2 register of pixels per block");
    int i = a->smf ? ref_avx2_run<true>(a, n) : ref_avx2_run<false>(a, n);
    ref_scalar(a, i, n);
}

// "d > thr" for 16 pixels, as "d >= t" with t = thr + 1 in 0 .. 255 (a threshold of 255
// or more never comes here).
static inline __m128i ref_cond16(const ref_args* a, int i, __m128i r, __m128i c, __m128i t8)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
    __m128i cond = _mm_cmpeq_epi8(_mm_max_epu8(d, t8), d);
    if (a->smf) {
        __m128i s = _mm_loadu_si128((const __m128i*)(a->smf + i));
        cond = _mm_andnot_si128(_mm_cmpeq_epi8(s, zero), cond);
    }
    return cond;
}

static inline __m128i sel128(__m128i m, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(m, yes), _mm_andnot_si128(m, no));
}

// As ref_rule32, for 16 pixels.
static inline __m128i ref_rule16(const ref_args* a, int i, __m128i r, __m128i c, __m128i cond,
                                 __m128i dyn8, __m128i acc8)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i o = _mm_loadu_si128((const __m128i*)(a->out + i));
    __m128i dz = _mm_cmpeq_epi8(dyn8, zero);
    __m128i outz = _mm_cmpeq_epi8(o, zero);
    __m128i co = _mm_and_si128(cond, _mm_cmpeq_epi8(_mm_subs_epu8(dyn8, acc8), zero));
    __m128i keep = _mm_andnot_si128(_mm_andnot_si128(dz, outz), co);
    __m128i blend = _mm_andnot_si128(keep, co);
    __m128i ndyn = _mm_and_si128(keep, _mm_add_epi8(dyn8, one));
    __m128i half = _mm_sub_epi8(_mm_avg_epu8(r, c), _mm_and_si128(_mm_xor_si128(r, c), one));
    _mm_storeu_si128((__m128i*)(a->ref + i), sel128(keep, r, sel128(blend, half, c)));
    _mm_storeu_si128((__m128i*)(a->dyn + i), ndyn);
    return ndyn;
}

static void ref_sse2(const ref_args* args, int n)
{
    const ref_args local = *args;
    const ref_args* a = &local;
    const __m128i zero = _mm_setzero_si128();
    const __m128i t8 = _mm_set1_epi8((char)(a->thr < 0 ? 0 : a->thr + 1));
    const __m128i acc8 = _mm_set1_epi8((char)a->accept);
    unsigned char* blocks = a->blocks;
    const bool by_block = ref_by_block(blocks, n / REF_BLOCK, 32);
    int i = 0;
    for (; i + REF_BLOCK <= n; i += REF_BLOCK) {
        __m128i r0 = _mm_loadu_si128((const __m128i*)(a->ref + i));
        __m128i c0 = _mm_loadu_si128((const __m128i*)(a->cur + i));
        __m128i r1 = _mm_loadu_si128((const __m128i*)(a->ref + i + 16));
        __m128i c1 = _mm_loadu_si128((const __m128i*)(a->cur + i + 16));
        __m128i cond0 = ref_cond16(a, i, r0, c0, t8);
        __m128i cond1 = ref_cond16(a, i + 16, r1, c1, t8);
        unsigned char* bp = blocks ? blocks + i / REF_BLOCK : nullptr;
        __m128i d0 = zero, d1 = zero;
        if (by_block) {
            if (!_mm_movemask_epi8(_mm_or_si128(cond0, cond1))) {
                _mm_storeu_si128((__m128i*)(a->ref + i), c0);
                _mm_storeu_si128((__m128i*)(a->ref + i + 16), c1);
                *bp = 0; // its counters, stale now, are not cleared
                continue;
            }
        }
        // a block marked 0 holds stale counters
        if (!bp || *bp) {
            d0 = _mm_loadu_si128((const __m128i*)(a->dyn + i));
            d1 = _mm_loadu_si128((const __m128i*)(a->dyn + i + 16));
        }
        __m128i n0 = ref_rule16(a, i, r0, c0, cond0, d0, acc8);
        __m128i n1 = ref_rule16(a, i + 16, r1, c1, cond1, d1, acc8);
        if (bp)
            *bp = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(n0, n1), zero)) != 0xFFFF;
    }
    ref_scalar(a, i, n);
}
#endif

// ---- helpers for the other detection files ----

#ifdef ALG_X86
__attribute__((target("avx2"))) static int any_avx2(const unsigned char* p, int n)
{
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 128 <= n; i += 128) {
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_loadu_si256((const __m256i*)(p + i)),
                                                   _mm256_loadu_si256((const __m256i*)(p + i + 32))));
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_loadu_si256((const __m256i*)(p + i + 64)),
                                                   _mm256_loadu_si256((const __m256i*)(p + i + 96))));
    }
    for (; i + 32 <= n; i += 32)
        acc = _mm256_or_si256(acc, _mm256_loadu_si256((const __m256i*)(p + i)));
    if (!_mm256_testz_si256(acc, acc))
        return 1;
    for (; i < n; i++)
        if (p[i])
            return 1;
    return 0;
}

__attribute__((target("avx2"))) static void fill_avx2(int* p, int n, int v)
{
    const __m256i vv = _mm256_set1_epi32(v);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256((__m256i*)(p + i), vv);
    for (; i < n; i++)
        p[i] = v;
}
#endif

static int any_scalar(const unsigned char* p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 1;
    return 0;
}

static void fill_scalar(int* p, int n, int v)
{
    for (int i = 0; i < n; i++)
        p[i] = v;
}

#ifdef ALG_X86
static int any_sse2(const unsigned char* p, int n)
{
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm_or_si128(acc, _mm_loadu_si128((const __m128i*)(p + i)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF)
        return 1;
    return any_scalar(p + i, n - i);
}

// Short runs are not worth the vector set-up.
static void fill_ints_avx2(int* p, int n, int v)
{
    if (n >= 16)
        fill_avx2(p, n, v);
    else
        fill_scalar(p, n, v);
}
#endif

// The morphology entries of a table for its path.
static void morph_kernels(alg_kernels* k)
{
    switch (k->path) {
#ifdef ALG_X86
    case ALG_PATH_AVX2:
        k->morph_row[OP_ERODE9] = vec256::row_op<OP_ERODE9>;
        k->morph_row[OP_ERODE5] = vec256::row_op<OP_ERODE5>;
        k->morph_row[OP_DILATE9] = vec256::row_op<OP_DILATE9>;
        k->morph_row[OP_DILATE5] = vec256::row_op<OP_DILATE5>;
        break;
    case ALG_PATH_SSE2:
        k->morph_row[OP_ERODE9] = vec128::row_op<OP_ERODE9>;
        k->morph_row[OP_ERODE5] = vec128::row_op<OP_ERODE5>;
        k->morph_row[OP_DILATE9] = vec128::row_op<OP_DILATE9>;
        k->morph_row[OP_DILATE5] = vec128::row_op<OP_DILATE5>;
        break;
#endif
    default:
        k->morph_row[OP_ERODE9] = row_op_plain<OP_ERODE9>;
        k->morph_row[OP_ERODE5] = row_op_plain<OP_ERODE5>;
        k->morph_row[OP_DILATE9] = row_op_plain<OP_DILATE9>;
        k->morph_row[OP_DILATE5] = row_op_plain<OP_DILATE5>;
        break;
    }
}

// ---- kernel table ----

static int diff_plain(const alg_diff_args* a)
{
    return diff_scalar(a, 0, a->n);
}

namespace {
alg_kernels kernel_table[3]; // by path: scalar, SSE2, AVX2; the AVX2 row is the best
pthread_once_t kernels_once = PTHREAD_ONCE_INIT;
} // namespace

std::atomic<const alg_kernels*> alg_kernels_in_use{nullptr};

const alg_kernels* alg_init_kernels()
{
    pthread_once(&kernels_once, [] {
        alg_kernels& plain = kernel_table[ALG_PATH_SCALAR];
        plain.path = ALG_PATH_SCALAR;
        plain.diff = diff_plain;
        plain.reference = ref_plain;
        plain.noise = noise_plain;
        plain.any_nonzero = any_scalar;
        plain.fill_ints = fill_scalar;
        morph_kernels(&plain);
        // without vectors every path is the plain one
        kernel_table[ALG_PATH_SSE2] = plain;
        kernel_table[ALG_PATH_AVX2] = plain;
#ifdef ALG_X86
        alg_kernels& sse2 = kernel_table[ALG_PATH_SSE2];
        sse2.path = ALG_PATH_SSE2;
        sse2.diff = vec128::diff;
        sse2.reference = ref_sse2;
        sse2.noise = vec128::noise_sums;
        sse2.any_nonzero = any_sse2;
        sse2.fill_ints = fill_scalar;
        morph_kernels(&sse2);
        // this may run before main, from the static set-up below
        __builtin_cpu_init();
        alg_kernels& avx2 = kernel_table[ALG_PATH_AVX2];
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
            avx2.path = ALG_PATH_AVX2;
            avx2.diff = vec256::diff;
            avx2.reference = ref_avx2;
            avx2.noise = vec256::noise_sums;
            avx2.any_nonzero = any_avx2;
            avx2.fill_ints = fill_ints_avx2;
            morph_kernels(&avx2);
        } else {
            avx2 = sse2;
        }
#endif
        alg_kernels_in_use.store(&kernel_table[ALG_PATH_AVX2], std::memory_order_release);
    });
    return alg_kernels_in_use.load(std::memory_order_acquire);
}

// The table is ready before main, so that the camera threads only read it.
[[maybe_unused]] static const alg_kernels* const kernels_at_start = alg_init_kernels();

const alg_kernels* alg_path_kernels(int path)
{
    alg_init_kernels();
    if (path != ALG_PATH_SSE2 && path != ALG_PATH_AVX2)
        path = ALG_PATH_SCALAR;
    return &kernel_table[path];
}

int alg_select_kernels(int path)
{
    if (!alg_path_available(path))
        return -1;
    const alg_kernels* k =
        path == ALG_PATH_BEST ? &kernel_table[ALG_PATH_AVX2] : alg_path_kernels(path);
    alg_kernels_in_use.store(k, std::memory_order_release);
    return 0;
}

int alg_path_available(int path)
{
    if (path == ALG_PATH_SCALAR || path == ALG_PATH_BEST)
        return 1;
    if (path != ALG_PATH_SSE2 && path != ALG_PATH_AVX2)
        return 0;
    return alg_path_kernels(path)->path == path ? 1 : 0;
}
