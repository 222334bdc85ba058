// alg_scene_kernels: the per-pixel kernels of the scene detection (alg_scene.h), one per
// code path (plain, SSE2, AVX2), chosen through the detection's kernel table
// (alg_kernels.h), so that a test that selects a path runs these on it too:
//   - the sums of a cell (reference and frame pixels, their squares and products) that
//     the light model and the noise estimate are fitted from;
//   - the reference relit as the light model says (a gain and an offset per chunk);
//   - the comparison with a threshold per chunk, which also counts the changed pixels of
//     every block of the object grid, and can relight the reference in the same pass.
// Every vector form gives exactly the plain rule's result.
#pragma once

#include <stdint.h>

// Columns of one entry of the threshold table. Its rows (a band), the columns of an entry
// of the light table and the blocks are 8 (shift 3) or 16 (shift 4) pixels, as the
// caller chooses.
constexpr int SCENE_CHUNK = 32;

// The sums of one cell over its sampled pixels: every second pixel (the even columns) of
// every row_step-th row, but for the pixels at SCENE_BRIGHT or above in the reference or
// the frame (a sensor full of light says nothing of how much light there is).
constexpr int SCENE_BRIGHT = 250;
struct scene_sums {
    int64_t n, r, c, rr, rc, cc;
};

struct scene_sums_args {
    const unsigned char* ref;
    const unsigned char* cur;
    int width, height;
    int cell;     // cell size in pixels, a multiple of SCENE_CHUNK
    int row_step; // rows between sampled rows (the first sampled row is row_step / 2)
    int cells_x;  // cells a row: ceil(width / cell)
    scene_sums* sums; // cells_x x ceil(height / cell), cleared by the caller
};

// The relighting: for pixel i of row y, column x, with the band b = y >> band_shift and
// the entry j = x >> light_shift of the light table (chunks entries a band):
//   ref[i] = clamp(((ref[i] * gain) >> 8) + offset, 0, 255)   (gain Q8, below 2048)
// but a reference pixel at SCENE_BRIGHT or above, whose light the sensor could not tell,
// takes the frame's: ref[i] = cur[i]. A gain of 256 with an offset of 0 leaves the pixels
// as they are.
struct scene_relight_args {
    unsigned char* ref;
    const unsigned char* cur;
    int width, height;
    const uint16_t* gain;  // chunks x bands
    const int16_t* offset; // -255 .. 255
    int chunks;            // ceil(width >> light_shift)
    int band_shift;        // 3 or 4
    int light_shift;       // 3 or 4
    // per band, the entries from band_from[b] to before band_to[b] hold every one that
    // moves the pixels (none when equal)
    const int* band_from;
    const int* band_to;
};

// The comparison, with the band b as above and the entry j = x / SCENE_CHUNK of the
// threshold table:
//   d = |cur[i] - ref[i]|, weighted by the mask as in the plain comparison (d * m / 255),
//   and 0 where the chunk is blind (under a light that changed) and cur[i] or ref[i] is
//   at SCENE_BRIGHT or above: a full pixel tells nothing of how much the light changed;
//   with the smart mask on, a pixel with d >= at_least raises smartmask_buffer when
//   accumulating and is not counted where smartmask_final is 0 (unless at_least is 0);
//   the pixel changed when d >= at_least: out[i] = cur[i], else out[i] = 0; it is counted
//   in the total and in block_count[(y >> block_shift) * blocks_x + (x >> block_shift)];
//   on every sum_rows-th row (y % sum_rows == 0) cur[i] is added to block_sum of the same
//   block.
// With `light`, whose ref and cur are these, the reference is relit as the relighting
// does, in the same pass, each pixel before it is compared: the result is that of the
// relighting followed by the comparison, with one pass over the reference less (at large
// pictures it comes from memory, not from the cache).
struct scene_diff_args {
    const unsigned char* ref;
    const unsigned char* cur;
    const unsigned char* mask;            // or none
    const unsigned char* smartmask_final; // read when smart
    int* smartmask_buffer;                // raised when smart and accumulate
    unsigned char* out;
    int width, height;
    int smart, accumulate;
    const uint8_t* at_least;    // chunks x bands: smallest difference that counts, 0 .. 255
    const uint8_t* blind;       // chunks x bands: 1 where full pixels do not count; or none
    int chunks;                 // table entries a band: ceil(width / SCENE_CHUNK)
    int band_shift;             // 3 or 4
    uint16_t* block_count;      // blocks_x x ceil(height >> block_shift), cleared by the caller
    uint32_t* block_sum;        // the same, cleared by the caller
    int block_shift;            // 3 or 4
    int blocks_x;
    int sum_rows;               // a power of 2
    const scene_relight_args* light = nullptr; // or none
};

struct scene_kernels {
    int path;
    void (*sums)(const scene_sums_args* a);
    void (*relight)(const scene_relight_args* a);
    int (*diff)(const scene_diff_args* a);
    // Adds the non-zero pixels of the width x height plane `out` to block_count (as the
    // comparison counts its changed pixels; after a despeckle filter has rewritten them).
    void (*count)(const unsigned char* out, int width, int height, uint16_t* block_count,
                  int block_shift, int blocks_x);
};

// The kernels of the path the detection's table uses now (ALG_PATH_BEST: alg_kernels.h),
// or of one path (ALG_PATH_SCALAR, _SSE2, _AVX2; a path the processor lacks gives the best
// one below it).
const scene_kernels* scene_path_kernels(int path);
