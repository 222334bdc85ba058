// The scene detection's kernels of every code path (see alg_scene_kernels.h): the plain
// rules, which also run the parts of a row past its last whole chunk, and their SSE2 and
// AVX2 forms from alg_scene_vec.inc.
#include "alg/alg_scene_kernels.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>

#include "alg/alg_kernels.h"
#include "alg/alg_simd.h"

#if defined(__x86_64__) || defined(__i386__)
// Where this is not defined, the SSE2 and AVX2 slots of the table keep the plain functions.
#define SCENE_X86 1
#endif

namespace {

// ---- the plain rules ----

// Sums of the cells of one band (rows y0 .. y1) from column x0 on.
void sums_plain_part(const scene_sums_args* a, int y0, int y1, int x0, scene_sums* row_sums)
{
    // Sampling starts afresh in each band: with cells of 32 and a row_step of 4, the band at row
    // 32 samples 34, 38 and so on to 62. A last band of row_step / 2 rows or fewer adds nothing,
    // so its cells can end with n at 0.
    for (int y = y0 + a->row_step / 2; y < y1; y += a->row_step) {
        const unsigned char* r = a->ref + (size_t)y * a->width;
        const unsigned char* c = a->cur + (size_t)y * a->width;
        // x0 has to be even, or a row's tail would sample the odd columns.
        for (int x = x0; x < a->width; x += 2) {
            const int64_t rv = r[x], cv = c[x];
            if (rv >= SCENE_BRIGHT || cv >= SCENE_BRIGHT)
                continue;
            // x counts from the row's start, not from x0, so row_sums is the band's first cell
            // even when only a tail is summed.
            scene_sums& s = row_sums[x / a->cell];
            s.n++;
            s.r += rv;
            s.c += cv;
            s.rr += rv * rv;
            s.rc += rv * cv;
            s.cc += cv * cv;
        }
    }
}

void sums_plain(const scene_sums_args* a)
{
    for (int cy = 0; cy * a->cell < a->height; cy++) {
        // The last band is cut at the picture's edge: with a height of 100 and cells of 32 it
        // holds rows 96 to 99.
        const int y0 = cy * a->cell, y1 = y0 + a->cell < a->height ? y0 + a->cell : a->height;
        sums_plain_part(a, y0, y1, 0, a->sums + (size_t)cy * a->cells_x);
    }
}

// Bit k raises buf[k] by 5, the step diff_plain_part uses: bits 1010 raise buf[1] and buf[3]. The
// loop test also keeps 0 away from __builtin_ctz, whose result is undefined there.
inline void scene_raise_bits(int* buf, unsigned int bits)
{
    while (bits) {
        buf[__builtin_ctz(bits)] += 5;
        bits &= bits - 1;
    }
}

// Such an entry must be skipped, not just computed: the arithmetic would change nothing, but a
// reference pixel at SCENE_BRIGHT or above would still be replaced by the frame's.
inline bool identity(const scene_relight_args* a, size_t e)
{
    return a->gain[e] == 256 && a->offset[e] == 0;
}

// The relighting of row y from column x0 on.
void relight_plain_part(const scene_relight_args* a, int y, int x0)
{
    const size_t row = (size_t)y * a->width;
    const size_t table = (size_t)(y >> a->band_shift) * a->chunks;
    for (int x = x0; x < a->width; x++) {
        const size_t e = table + (x >> a->light_shift);
        if (identity(a, e))
            continue;
        if (a->ref[row + x] >= SCENE_BRIGHT) {
            a->ref[row + x] = a->cur[row + x];
            continue;
        }
        // The shift comes before the offset: a reference of 100 with gain 320 and offset -10 gives
        // 32000 >> 8 = 125, then 115. The sum can leave the byte range on either side, hence the
        // clamp.
        int p = ((a->ref[row + x] * (int)a->gain[e]) >> 8) + a->offset[e];
        a->ref[row + x] = (unsigned char)(p < 0 ? 0 : p > 255 ? 255 : p);
    }
}

void relight_plain(const scene_relight_args* a)
{
    for (int y = 0; y < a->height; y++)
        if (a->band_from[y >> a->band_shift] < a->band_to[y >> a->band_shift])
            relight_plain_part(a, y, 0);
}

// The comparison of row y from column x0 on; the changed pixels.
int diff_plain_part(const scene_diff_args* a, int y, int x0)
{
    const size_t row = (size_t)y * a->width;
    const size_t table = (size_t)(y >> a->band_shift) * a->chunks;
    uint16_t* blocks = a->block_count + (size_t)(y >> a->block_shift) * a->blocks_x;
    uint32_t* sums = a->block_sum + (size_t)(y >> a->block_shift) * a->blocks_x;
    // The mask works as a remainder only because sum_rows is a power of 2: with 4, rows 0, 4, 8
    // and so on are summed.
    const bool summed = (y & (a->sum_rows - 1)) == 0;
    int count = 0;
    for (int x = x0; x < a->width; x++) {
        const size_t i = row + x;
        const int t = a->at_least[table + x / SCENE_CHUNK];
        if (summed)
            sums[x >> a->block_shift] += a->cur[i];
        int d = abs((int)a->cur[i] - (int)a->ref[i]);
        // Cleared before the threshold test, so a blind pixel also raises no smart mask activity,
        // unless its threshold is 0, which a difference of 0 still meets.
        if (a->blind && a->blind[table + x / SCENE_CHUNK] &&
            (a->cur[i] >= SCENE_BRIGHT || a->ref[i] >= SCENE_BRIGHT))
            d = 0;
        // The division drops the fraction: a difference of 40 under a mask of 128 becomes 5120 /
        // 255 = 20.
        if (a->mask)
            d = d * a->mask[i] / 255;
        bool changed = d >= t;
        // The buffer is raised before smartmask_final is looked at, so an excluded pixel goes on
        // gathering activity while it is left out of the count.
        if (a->smart && changed) {
            if (a->accumulate)
                a->smartmask_buffer[i] += 5;
            if (t > 0 && a->smartmask_final[i] == 0)
                changed = false;
        }
        a->out[i] = changed ? a->cur[i] : 0;
        if (changed) {
            count++;
            // A block holds at most 16 x 16 = 256 pixels, well within 16 bits.
            blocks[x >> a->block_shift]++;
        }
    }
    return count;
}

void count_plain_part(const unsigned char* out, int width, int y, int x0, uint16_t* block_count,
                      int block_shift, int blocks_x)
{
    const unsigned char* row = out + (size_t)y * width;
    uint16_t* blocks = block_count + (size_t)(y >> block_shift) * blocks_x;
    for (int x = x0; x < width; x++)
        blocks[x >> block_shift] += row[x] != 0;
}

void count_plain(const unsigned char* out, int width, int height, uint16_t* block_count,
                 int block_shift, int blocks_x)
{
    for (int y = 0; y < height; y++)
        count_plain_part(out, width, y, 0, block_count, block_shift, blocks_x);
}

// Relighting a row just before comparing it equals relighting the whole picture first, since
// neither step reads another row. It relies on l->ref and a->ref being the same plane: one is
// written, the other read.
int diff_plain(const scene_diff_args* a)
{
    const scene_relight_args* l = a->light;
    int count = 0;
    for (int y = 0; y < a->height; y++) {
        if (l && l->band_from[y >> l->band_shift] < l->band_to[y >> l->band_shift])
            relight_plain_part(l, y, 0);
        count += diff_plain_part(a, y, 0);
    }
    return count;
}

} // namespace

#ifdef SCENE_X86
namespace {
namespace scene128 {
using V = V128;
// scene256 has an X with the same member names, so the one included source compiles at both
// widths.
struct X {
    static inline __m128i madd(__m128i a, __m128i b) { return _mm_madd_epi16(a, b); }
    static inline __m128i add32(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
    static inline __m128i lt16(__m128i a, __m128i b) { return _mm_cmplt_epi16(a, b); }
    static inline __m128i mulhi16(__m128i a, __m128i b) { return _mm_mulhi_epu16(a, b); }
    static inline __m128i adds16(__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }
    // Saturates signed 16-bit values to 0 .. 255, the same clamp as in relight_plain_part.
    static inline __m128i packus16(__m128i a, __m128i b) { return _mm_packus_epi16(a, b); }
    // The 16-bit gains and offsets of the light entries of a register's 16 pixels, for
    // the low 8 pixels (unpacklo) and the high 8: two entries of 8 pixels (shift 3) or
    // one of 16.
    static inline void light16(const uint16_t* g, const int16_t* o, int shift, __m128i* glo,
                               __m128i* ghi, __m128i* olo, __m128i* ohi)
    {
        // With shift 4 both halves use entry 0, and g[1] and o[1] are not read.
        const int h = shift == 3 ? 1 : 0;
        *glo = _mm_set1_epi16((short)g[0]);
        *ghi = _mm_set1_epi16((short)g[h]);
        *olo = _mm_set1_epi16(o[0]);
        *ohi = _mm_set1_epi16(o[h]);
    }
    // 0xFF in the bytes of the entries that move pixels.
    static inline __m128i moving8(const uint16_t* g, const int16_t* o, int shift)
    {
        const int h = shift == 3 ? 1 : 0;
        // The opposite of identity(): -1 widened to 64 bits sets all eight bytes of an entry's
        // pixels.
        auto moves = [&](int e) { return g[e] != 256 || o[e] != 0 ? -1 : 0; };
        return _mm_set_epi64x(moves(h), moves(0));
    }
    // The sums of each 8 bytes, lowest first.
    static inline void sum8(__m128i a, uint32_t* out)
    {
        // Differences against zero are the bytes themselves, so each 64-bit half holds a sum of at
        // most 8 x 255 = 2040.
        const __m128i s = _mm_sad_epu8(a, _mm_setzero_si128());
        out[0] = (uint32_t)_mm_cvtsi128_si32(s);
        out[1] = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(s, 8));
    }
    static inline int64_t hsum32(__m128i a)
    {
        alignas(16) int32_t v[4];
        _mm_store_si128((__m128i*)v, a);
        // Widened before adding, so the total cannot overflow 32 bits; the four lanes must already
        // be within range.
        return (int64_t)v[0] + v[1] + v[2] + v[3];
    }
};
#include "alg/alg_scene_vec.inc"
} // namespace scene128
ALG_AVX2_BEGIN
namespace scene256 {
using V = V256;
struct X {
    static inline __m256i madd(__m256i a, __m256i b) { return _mm256_madd_epi16(a, b); }
    static inline __m256i add32(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
    // AVX2 has no less-than for integers, so the operands of greater-than are swapped.
    static inline __m256i lt16(__m256i a, __m256i b) { return _mm256_cmpgt_epi16(b, a); }
    static inline __m256i mulhi16(__m256i a, __m256i b) { return _mm256_mulhi_epu16(a, b); }
    static inline __m256i adds16(__m256i a, __m256i b) { return _mm256_adds_epi16(a, b); }
    static inline __m256i packus16(__m256i a, __m256i b) { return _mm256_packus_epi16(a, b); }
    // Four entries of 8 pixels (shift 3) or two of 16; unpack works within the 128-bit
    // halves, so the low unpack holds pixels 0-7 and 16-23, the high one 8-15 and 24-31.
    static inline void light16(const uint16_t* g, const int16_t* o, int shift, __m256i* glo,
                               __m256i* ghi, __m256i* olo, __m256i* ohi)
    {
        // Shift 3 gives entries 0, 1, 2, 3 and shift 4 gives 0, 0, 1, 1, one for each 8 pixels
        // from the left.
        const int e0 = 0, e1 = shift == 3 ? 1 : 0, e2 = shift == 3 ? 2 : 1, e3 = shift == 3 ? 3 : 1;
        *glo = _mm256_set_m128i(_mm_set1_epi16((short)g[e2]), _mm_set1_epi16((short)g[e0]));
        *ghi = _mm256_set_m128i(_mm_set1_epi16((short)g[e3]), _mm_set1_epi16((short)g[e1]));
        *olo = _mm256_set_m128i(_mm_set1_epi16(o[e2]), _mm_set1_epi16(o[e0]));
        *ohi = _mm256_set_m128i(_mm_set1_epi16(o[e3]), _mm_set1_epi16(o[e1]));
    }
    static inline __m256i moving8(const uint16_t* g, const int16_t* o, int shift)
    {
        const int e1 = shift == 3 ? 1 : 0, e2 = shift == 3 ? 2 : 1, e3 = shift == 3 ? 3 : 1;
        auto moves = [&](int e) { return g[e] != 256 || o[e] != 0 ? -1 : 0; };
        // Arguments run from the highest lane down, so the mask lies in pixel order, unlike the
        // halves light16 fills.
        return _mm256_set_epi64x(moves(e3), moves(e2), moves(e1), moves(0));
    }
    static inline void sum8(__m256i a, uint32_t* out)
    {
        alignas(32) uint64_t v[4];
        _mm256_store_si256((__m256i*)v, _mm256_sad_epu8(a, _mm256_setzero_si256()));
        for (int k = 0; k < 4; k++)
            out[k] = (uint32_t)v[k];
    }
    static inline int64_t hsum32(__m256i a)
    {
        alignas(32) int32_t v[8];
        _mm256_store_si256((__m256i*)v, a);
        int64_t s = 0;
        for (int k = 0; k < 8; k++)
            s += v[k];
        return s;
    }
};
#include "alg/alg_scene_vec.inc"
} // namespace scene256
// Must close before fill_tables, which runs on every processor and so may not be compiled for
// AVX2.
ALG_AVX2_END
} // namespace
#endif

namespace {
// Indexed by the path constants, written once under scene_once and only read afterwards, so
// returned pointers stay valid.
scene_kernels scene_table[3]; // by path, as the detection's table
pthread_once_t scene_once = PTHREAD_ONCE_INIT;

void fill_tables()
{
    scene_table[ALG_PATH_SCALAR] = {ALG_PATH_SCALAR, sums_plain, relight_plain, diff_plain,
                                    count_plain};
    // Copies carry the scalar path number too, so a caller can tell from `path` which kernels it
    // really got.
    scene_table[ALG_PATH_SSE2] = scene_table[ALG_PATH_SCALAR];
    scene_table[ALG_PATH_AVX2] = scene_table[ALG_PATH_SCALAR];
#ifdef SCENE_X86
    scene_table[ALG_PATH_SSE2] = {ALG_PATH_SSE2, scene128::sums, scene128::relight, scene128::diff,
                                  scene128::count};
    // the detection's table knows whether the processor has AVX2
    if (alg_path_kernels(ALG_PATH_AVX2)->path == ALG_PATH_AVX2)
        scene_table[ALG_PATH_AVX2] = {ALG_PATH_AVX2, scene256::sums, scene256::relight,
                                      scene256::diff, scene256::count};
    else
        scene_table[ALG_PATH_AVX2] = scene_table[ALG_PATH_SSE2];
#endif
}
} // namespace

const scene_kernels* scene_path_kernels(int path)
{
    // Threads that arrive together wait here until the table is filled.
    pthread_once(&scene_once, fill_tables);
    // Looked up on each call, so a later change of the detection's path is followed. It must
    // precede the check below, which turns any value but SSE2 and AVX2 into scalar.
    if (path == ALG_PATH_BEST)
        path = alg_active_kernels()->path;
    if (path != ALG_PATH_SSE2 && path != ALG_PATH_AVX2)
        path = ALG_PATH_SCALAR;
    return &scene_table[path];
}
