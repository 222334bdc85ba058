// alg_simd: the vector width of the detection kernels as a type, so that a kernel is
// written once and compiled for 16-byte (SSE2) and 32-byte (AVX2) registers. A kernel
// source (alg_diff_vec.inc, alg_morph_vec.inc, alg_noise_vec.inc) is included once per
// width, inside a namespace that names the width V: plainly for V128, and between
// ALG_AVX2_BEGIN and ALG_AVX2_END for V256, which compiles it for AVX2 alone; the
// kernel table of alg_kernels.h then picks the width the processor offers. Used by
// alg_kernels.cpp only.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Functions defined between the two are compiled for AVX2 (and popcnt); they may run
// only where the processor has them, which the kernel table sees to.
#if defined(__clang__)
#define ALG_AVX2_BEGIN                                                                   \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,popcnt\"))), apply_to = function)")
#define ALG_AVX2_END _Pragma("clang attribute pop")
#else
#define ALG_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt\")")
#define ALG_AVX2_END _Pragma("GCC pop_options")
#endif

// 16 bytes.
struct V128 {
    typedef __m128i v;
    static constexpr int W = 16;
    static constexpr unsigned ALL = 0xFFFFu; // movemask of a register all set
    static inline v load(const void* p) { return _mm_loadu_si128((const __m128i*)p); }
    static inline void store(void* p, v a) { _mm_storeu_si128((__m128i*)p, a); }
    static inline v zero() { return _mm_setzero_si128(); }
    static inline v set8(int x) { return _mm_set1_epi8((char)x); }
    static inline v set16(int x) { return _mm_set1_epi16((short)x); }
    static inline v or_(v a, v b) { return _mm_or_si128(a, b); }
    static inline v and_(v a, v b) { return _mm_and_si128(a, b); }
    static inline v andnot(v a, v b) { return _mm_andnot_si128(a, b); }
    static inline v subs8(v a, v b) { return _mm_subs_epu8(a, b); }
    static inline v subs16(v a, v b) { return _mm_subs_epu16(a, b); }
    static inline v min8(v a, v b) { return _mm_min_epu8(a, b); }
    static inline v max8(v a, v b) { return _mm_max_epu8(a, b); }
    static inline v eq8(v a, v b) { return _mm_cmpeq_epi8(a, b); }
    static inline v eq16(v a, v b) { return _mm_cmpeq_epi16(a, b); }
    static inline v unpacklo8(v a, v b) { return _mm_unpacklo_epi8(a, b); }
    static inline v unpackhi8(v a, v b) { return _mm_unpackhi_epi8(a, b); }
    static inline v mullo16(v a, v b) { return _mm_mullo_epi16(a, b); }
    static inline v packs16(v a, v b) { return _mm_packs_epi16(a, b); }
    static inline v packus16(v a, v b) { return _mm_packus_epi16(a, b); }
    static inline v mulhi16(v a, v b) { return _mm_mulhi_epu16(a, b); }
    static inline v srl16(v a, int n) { return _mm_srli_epi16(a, n); }
    // The sums of the absolute differences of each 8 bytes, in 64-bit lanes.
    static inline v sad8(v a, v b) { return _mm_sad_epu8(a, b); }
    static inline v add64(v a, v b) { return _mm_add_epi64(a, b); }
    static inline long long sum64(v a)
    {
        return _mm_cvtsi128_si64(a) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a));
    }
    static inline unsigned mask8(v a) { return (unsigned)_mm_movemask_epi8(a); }
    static inline bool none(v a) { return mask8(eq8(a, zero())) == ALL; }
    // Bits set, without relying on a popcount instruction.
    static inline int count(unsigned bits)
    {
        bits = bits - ((bits >> 1) & 0x5555u);
        bits = (bits & 0x3333u) + ((bits >> 2) & 0x3333u);
        bits = (bits + (bits >> 4)) & 0x0F0Fu;
        return (int)((bits + (bits >> 8)) & 0x1Fu);
    }
};

ALG_AVX2_BEGIN
// 32 bytes. unpack and pack work within 128-bit lanes, so a pack of two unpacks keeps
// the order of the bytes, as with V128.
struct V256 {
    typedef __m256i v;
    static constexpr int W = 32;
    static constexpr unsigned ALL = 0xFFFFFFFFu;
    static inline v load(const void* p) { return _mm256_loadu_si256((const __m256i*)p); }
    static inline void store(void* p, v a) { _mm256_storeu_si256((__m256i*)p, a); }
    static inline v zero() { return _mm256_setzero_si256(); }
    static inline v set8(int x) { return _mm256_set1_epi8((char)x); }
    static inline v set16(int x) { return _mm256_set1_epi16((short)x); }
    static inline v or_(v a, v b) { return _mm256_or_si256(a, b); }
    static inline v and_(v a, v b) { return _mm256_and_si256(a, b); }
    static inline v andnot(v a, v b) { return _mm256_andnot_si256(a, b); }
    static inline v subs8(v a, v b) { return _mm256_subs_epu8(a, b); }
    static inline v subs16(v a, v b) { return _mm256_subs_epu16(a, b); }
    static inline v min8(v a, v b) { return _mm256_min_epu8(a, b); }
    static inline v max8(v a, v b) { return _mm256_max_epu8(a, b); }
    static inline v eq8(v a, v b) { return _mm256_cmpeq_epi8(a, b); }
    static inline v eq16(v a, v b) { return _mm256_cmpeq_epi16(a, b); }
    static inline v unpacklo8(v a, v b) { return _mm256_unpacklo_epi8(a, b); }
    static inline v unpackhi8(v a, v b) { return _mm256_unpackhi_epi8(a, b); }
    static inline v mullo16(v a, v b) { return _mm256_mullo_epi16(a, b); }
    static inline v packs16(v a, v b) { return _mm256_packs_epi16(a, b); }
    static inline v packus16(v a, v b) { return _mm256_packus_epi16(a, b); }
    static inline v mulhi16(v a, v b) { return _mm256_mulhi_epu16(a, b); }
    static inline v srl16(v a, int n) { return _mm256_srli_epi16(a, n); }
    static inline v sad8(v a, v b) { return _mm256_sad_epu8(a, b); }
    static inline v add64(v a, v b) { return _mm256_add_epi64(a, b); }
    static inline long long sum64(v a)
    {
        return V128::sum64(_mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
    }
    static inline unsigned mask8(v a) { return (unsigned)_mm256_movemask_epi8(a); }
    static inline bool none(v a) { return _mm256_testz_si256(a, a); }
    static inline int count(unsigned bits) { return __builtin_popcount(bits); }
};
ALG_AVX2_END

#endif
