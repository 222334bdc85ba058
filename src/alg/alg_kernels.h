// alg_kernels: the kernels of the detection files of src/alg, one table per code path,
// and the small vector helpers they share. The table is filled once from the
// processor's features, the way codec libraries fill their DSP tables, so that no
// kernel asks the processor on every call; it is filled before main and on first use,
// whichever comes first.
#pragma once

#include <atomic>

// The comparison's arguments (alg_diff_kernel).
struct alg_diff_args {
    const unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* mask;            // or none
    const unsigned char* smartmask_final; // read when smart
    int* smartmask_buffer;                // raised when smart and accumulate
    unsigned char* out;                   // luma plane only
    int n;                                // pixels
    int noise;
    int smart;      // smart mask on
    int accumulate; // no event in progress: raise smartmask_buffer
};

// Highest accept_timer of the update (the frame rate gives at most 50): a counter runs
// to one above it, which must fit in the byte of imgs.ref_dyn.
constexpr int REF_ACCEPT_MAX = 254;

// The code paths.
enum { ALG_PATH_SCALAR = 0, ALG_PATH_SSE2 = 1, ALG_PATH_AVX2 = 2, ALG_PATH_BEST = -1 };
// 1 when the processor and the build offer the path.
int alg_path_available(int path);
// For the tests and the benchmark: runs every detection kernel (comparison, reference
// update, despeckle, the helpers) through `path` from now on, or through the best path
// the processor offers again with ALG_PATH_BEST; -1 when the path is not available.
// The daemon never calls it: its kernels are chosen once at start.
int alg_select_kernels(int path);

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

// The noise tuning's arguments (alg_noise_kernel).
struct alg_noise_args {
    const unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* mask; // or none
    const unsigned char* smf;  // or none: every pixel active
    int n;                     // pixels
};
// What the noise tuning adds up over the active pixels (smart mask not 0): their
// differences, weighted by the mask, and their number.
struct alg_noise_sums {
    long long diffs = 0;
    long long active = 0;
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
    // The noise tuning's sums over a->n >= 0 pixels.
    alg_noise_sums (*noise)(const alg_noise_args* a);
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
