// alg_internal: the kernel table of the detection files of src/alg and the small vector
// helpers they share. The table is filled once from the processor's features, the way
// codec libraries fill their DSP tables, so that no kernel asks the processor on every
// call; alg_kernels.cpp holds the kernels and fills the table before main and on first
// use, whichever comes first.
#pragma once

#include <atomic>

struct alg_diff_args;

// The reference update's arguments (alg_reference_kernel).
struct ref_args {
    unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* out;
    const unsigned char* smf; // or none: every pixel active
    unsigned char* dyn;
    unsigned char* blocks; // or none: a byte per REF_BLOCK pixels, 0 = no counter set
    int thr;               // threshold_ref
    int accept;            // accept_timer, 0 .. REF_ACCEPT_MAX
};

// The morphology operations, in the order of alg_kernels::morph_row.
enum { ALG_MORPH_ERODE9, ALG_MORPH_ERODE5, ALG_MORPH_DILATE9, ALG_MORPH_DILATE5, ALG_MORPH_OPS };

// One code path's kernels (ALG_PATH_SCALAR, _SSE2 or _AVX2 of alg.h).
struct alg_kernels {
    int path;
    // The full comparison of a->n > 0 pixels at a noise level below 255.
    int (*diff)(const alg_diff_args* a);
    // The reference update of n > 0 pixels.
    void (*reference)(const ref_args* a, int n);
    // The interior columns 1 .. width-2 of one row from the row copies p, c, n into o;
    // the non-zero results.
    int (*morph_row[ALG_MORPH_OPS])(const unsigned char* p, const unsigned char* c,
                                    const unsigned char* n, unsigned char* o, int width);
    // 1 when any of the n bytes is non-zero.
    int (*any_nonzero)(const unsigned char* p, int n);
    // Sets n ints to v.
    void (*fill_ints)(int* p, int n, int v);
};

// Fills the tables and chooses the best path the processor offers; runs once, however
// many threads call it. The active table.
const alg_kernels* alg_init_kernels();
// The table in use: the best path, unless a test has chosen another (alg_select_kernels).
extern std::atomic<const alg_kernels*> alg_kernels_in_use;
inline const alg_kernels* alg_active_kernels()
{
    const alg_kernels* k = alg_kernels_in_use.load(std::memory_order_acquire);
    return k ? k : alg_init_kernels();
}
// The table of a path: AVX2 without the processor's support gives SSE2, a vector path
// without vectors (another processor) and any unknown path the plain one.
const alg_kernels* alg_path_kernels(int path);

// 1 when any of the n bytes is non-zero.
inline int alg_any_nonzero(const unsigned char* p, int n)
{
    return alg_active_kernels()->any_nonzero(p, n);
}
// Sets n ints to v.
inline void alg_fill_ints(int* p, int n, int v)
{
    alg_active_kernels()->fill_ints(p, n, v);
}
