// The scene detection (see alg_scene.h): the light model and the noise estimate per
// area, the reference relit and compared through the scene kernels, and the object filter
// on a grid of blocks with a few tracks. Cells, blocks and table entries keep their share
// of the picture: the sizes below are those of 640 columns, twice them from 1280, three
// times from 1920.
//
// Light. For every cell of 32 x 32 pixels the sums of alg_scene_kernels.h (every second
// pixel of every fourth row) give the frame as a gain times the reference plus an offset:
// the gain is the ratio of their spreads without the noise, the offset what is left of the
// means, and the residual what the model does not explain. A cell with texture whose
// residual is within the noise changed only in its light: the model is its own ("sure").
// A cell too plain for a spread takes the ratio of its means when that explains it. Any
// other cell (something moved there) borrows the sure cells' models nearby. A model that
// moves a cell by less than the noise could tell is none. The models, interpolated between
// cell centres, relight the reference before the comparison, so that the reference's own
// update (pixel by pixel) goes on from the frame's light.
//
// Noise. The median residual over the picture, followed from frame to frame, and per
// cell its residual in the frames it was explained, give each cell the threshold of its
// pixels: NOISE_FACTOR noise estimates.
//
// Objects. A block of 8 x 8 pixels is on with an eighth of its pixels changed, unless it
// is restless (its brightness keeps moving from frame to frame, as where a branch sways);
// connected blocks form a component, and a track follows a component from frame to frame
// by overlap. A track is confirmed once it has been seen in scene_object_frames processed
// frames in a row, moved from one to the next in about as many, holds the size an object
// needs (scene_object_size, more among clutter such as snow) and went a fairly straight
// way; it stays confirmed while it is seen, unless most of its blocks turn out restless.
// The changed pixels of the confirmed tracks are the frame's change count, the rest of the
// motion image is cleared, and a confirmed track that stands still is held out of the
// reference for up to scene_hold seconds.
#include "alg/alg_scene.h"

#include <math.h>
#include <string.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <vector>

#include "alg/alg.h"
#include "alg/alg_kernels.h"
#include "alg/alg_scene_kernels.h"
#include "base/logger.h"
#include "camera/context.h"

namespace {

constexpr int MAX_TRACKS = 32;
// A cell has texture enough to fit a gain when its reference varies by this (grey
// levels squared, a standard deviation of 4).
constexpr double TEXTURE = 16.0;
// Thresholds per area are this many noise estimates, never below MIN_AT_LEAST.
constexpr double NOISE_FACTOR = 3.2;
constexpr int MIN_AT_LEAST = 7;
// A change over this share of the picture that the light model leaves is a new scene.
constexpr double NEW_SCENE_SHARE = 0.5;
// Restlessness of a block (Q8): it rises by a sixteenth towards 256 in each processed
// frame in which the block's mean brightness moved by RESTLESS_LEVEL or more from the
// frame before, and falls by a sixty-fourth in every other: a block that moves in a
// third of the frames settles near 170, one an object passed by once stays below 40. A
// block at RESTLESS or above (a branch in the wind) takes no part in objects.
constexpr int RESTLESS_RISE = 16, RESTLESS_FALL = 64, RESTLESS = 96;
constexpr float RESTLESS_LEVEL = 14;
// The clutter of a frame is the size of its CLUTTER_RANK-th largest changed area; an
// object needs CLUTTER_FACTOR times that.
constexpr size_t CLUTTER_RANK = 5;
constexpr float CLUTTER_FACTOR = 4;
// A path is coherent when the object's centre ends up at least this share of the way it
// went from where it began.
constexpr double COHERENT = 0.3;

struct track {
    bool used = false;
    bool seen = false; // in this frame
    bool confirmed = false;
    int age = 0;       // processed frames seen in a row
    int misses = 0;
    int pixels = 0;    // this frame's changed pixels
    int blocks = 0, restless = 0; // this frame's blocks, and those restless or next to one
    // Frames it moved in (moving blocks), less the frames it did not: a picture that
    // comes twice (a camera's late frame) costs a step, not the whole count.
    int moving_run = 0;
    bool moved = false; // in this frame
    int held = 0;       // frames it has been held out of the reference while still
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1; // block box of this frame
    double cx = 0, cy = 0;                // centre in pixels
    double first_x = 0, first_y = 0;
    double path = 0; // length of the centre's path
};

struct component {
    int pixels, blocks, restless, moving;
    int x0, y0, x1, y1;
    double sx, sy; // sums of the block centres weighted by the changed pixels
    int track;
};

} // namespace

struct alg_scene {
    int width = 0, height = 0;
    // cells
    int cell = 32, cells_x = 0, cells_y = 0, row_step = 4;
    std::vector<scene_sums> sums;
    std::vector<float> gain, offset, sigma, residual;
    std::vector<float> borrowed_gain, borrowed_offset, change, contrast;
    std::vector<unsigned char> own, sure, plain;
    std::vector<float> scratch;
    float noise = -1; // the picture's noise estimate, -1 before the first
    // model tables
    int chunks = 0, light_chunks = 0, bands = 0, band_shift = 3, light_shift = 3;
    std::vector<uint16_t> t_gain;
    std::vector<int16_t> t_offset;
    std::vector<int> band_from, band_to; // the entries of the light table that move pixels
    std::vector<float> column_gain, column_offset; // a band's models at the cell columns
    // where each entry of the light table lies between the cell columns' centres: the
    // column on its left and the weight of the one on its right
    std::vector<int> entry_column;
    std::vector<double> entry_weight;
    std::vector<uint8_t> t_at_least, t_blind;
    // blocks
    int block_shift = 3, blocks_x = 0, blocks_y = 0, sum_rows = 2;
    std::vector<uint16_t> block_count, block_area;
    std::vector<uint32_t> block_sum;
    std::vector<uint32_t> block_before;   // block_sum of the frame before
    std::vector<uint32_t> block_level;    // RESTLESS_LEVEL x the block's summed pixels
    std::vector<uint8_t> on, moved, near_restless, keep, keep_grown;
    std::vector<uint16_t> restless;
    bool have_means = false;
    float clutter = 0;
    std::vector<int> parent, comp_of;
    std::vector<component> comps;
    std::vector<int> order;
    track tracks[MAX_TRACKS];
};

namespace {

// lrint in the default rounding mode (to the nearest, ties to even), without the library
// call: the light table rounds two values for every entry of every frame's band.
inline long round_even(double v)
{
#if defined(__x86_64__)
    return (long)_mm_cvtsd_si64(_mm_set_sd(v));
#else
    return lrint(v);
#endif
}

void scene_build(alg_scene* s, int width, int height)
{
    s->width = width;
    s->height = height;
    // Cells, blocks and table entries keep their share of the picture: a cell is a
    // twentieth of 640 columns, and as much of a wider picture.
    const int scale = std::max(1, (width + 320) / 640);
    s->cell = 32 * scale;
    s->row_step = 4 * scale;
    s->cells_x = (width + s->cell - 1) / s->cell;
    s->cells_y = (height + s->cell - 1) / s->cell;
    const size_t cells = (size_t)s->cells_x * s->cells_y;
    s->sums.assign(cells, scene_sums{});
    s->gain.assign(cells, 1.0f);
    s->offset.assign(cells, 0.0f);
    s->sigma.assign(cells, -1.0f);
    s->residual.assign(cells, 0.0f);
    s->borrowed_gain.assign(cells, 1.0f);
    s->borrowed_offset.assign(cells, 0.0f);
    s->change.assign(cells, 0.0f);
    s->contrast.assign(cells, 0.0f);
    s->sure.assign(cells, 0);
    s->plain.assign(cells, 0);
    s->own.assign(cells, 0);
    s->scratch.assign(cells, 0.0f);
    s->noise = -1;
    s->chunks = (width + SCENE_CHUNK - 1) / SCENE_CHUNK;
    s->band_shift = s->light_shift = scale > 1 ? 4 : 3;
    s->light_chunks = (width + (1 << s->light_shift) - 1) >> s->light_shift;
    s->bands = (height + (1 << s->band_shift) - 1) >> s->band_shift;
    s->t_gain.assign((size_t)s->light_chunks * s->bands, 256);
    s->t_offset.assign((size_t)s->light_chunks * s->bands, 0);
    s->band_from.assign(s->bands, 0);
    s->band_to.assign(s->bands, 0);
    s->column_gain.assign(s->cells_x, 1.0f);
    s->column_offset.assign(s->cells_x, 0.0f);
    s->entry_column.assign(s->light_chunks, 0);
    s->entry_weight.assign(s->light_chunks, 0.0);
    for (int j = 0; j < s->light_chunks; j++) {
        const double x = std::min((j << s->light_shift) + (1 << s->light_shift) / 2, width - 1);
        const double fx = std::clamp((x - s->cell / 2.0) / s->cell, 0.0, s->cells_x - 1.0);
        s->entry_column[j] = (int)fx;
        s->entry_weight[j] = fx - (int)fx;
    }
    s->t_at_least.assign((size_t)s->chunks * s->bands, 0);
    s->t_blind.assign((size_t)s->chunks * s->bands, 0);
    s->block_shift = scale > 1 ? 4 : 3;
    s->blocks_x = (width + (1 << s->block_shift) - 1) >> s->block_shift;
    s->blocks_y = (height + (1 << s->block_shift) - 1) >> s->block_shift;
    const size_t blocks = (size_t)s->blocks_x * s->blocks_y;
    s->block_count.assign(blocks, 0);
    // a block's mean brightness comes from four of its rows
    s->sum_rows = (1 << s->block_shift) / 4;
    s->block_area.assign(blocks, 0);
    for (int y = 0; y < height; y += s->sum_rows)
        for (int x = 0; x < width; x++)
            s->block_area[(size_t)(y >> s->block_shift) * s->blocks_x + (x >> s->block_shift)]++;
    s->block_sum.assign(blocks, 0);
    s->block_before.assign(blocks, 0);
    s->block_level.assign(blocks, 0);
    for (size_t i = 0; i < blocks; i++)
        s->block_level[i] = (uint32_t)lrintf(RESTLESS_LEVEL * s->block_area[i]);
    s->have_means = false;
    s->clutter = 0;
    s->on.assign(blocks, 0);
    s->moved.assign(blocks, 0);
    s->near_restless.assign(blocks, 0);
    s->keep.assign(blocks, 0);
    s->keep_grown.assign(blocks, 0);
    s->restless.assign(blocks, 0);
    s->parent.assign(blocks, 0);
    s->comp_of.assign(blocks, -1);
    s->comps.reserve(blocks);
    s->order.reserve(blocks);
    for (track& t : s->tracks)
        t = track();
}

alg_scene* scene_for(images* imgs)
{
    if (!imgs->scene || imgs->scene->width != imgs->width || imgs->scene->height != imgs->height) {
        imgs->scene = std::make_shared<alg_scene>();
        scene_build(imgs->scene.get(), imgs->width, imgs->height);
    }
    return imgs->scene.get();
}

// ---- the light model and the noise estimate ----

// Fits every cell, estimates the noise and fills the model of every cell: its own where
// it is sure, the sure cells' nearby where it is not, none (gain 1, offset 0) where the
// light did not change.
void scene_fit(alg_scene* s, const scene_parts& parts)
{
    const size_t cells = s->sums.size();
    const double noise_before = s->noise < 0 ? 0 : s->noise;
    // the noise of one picture's pixel: the comparison's residual holds two pictures'
    const double q = 0.5 * noise_before * noise_before;
    int have = 0;
    for (size_t i = 0; i < cells; i++) {
        const scene_sums& m = s->sums[i];
        s->own[i] = s->sure[i] = 0;
        s->plain[i] = 1;
        s->gain[i] = 1;
        s->offset[i] = 0;
        s->change[i] = s->contrast[i] = 0;
        if (m.n < 8) {
            s->residual[i] = -1;
            continue;
        }
        const double n = (double)m.n, mr = m.r / n, mc = m.c / n;
        const double vr = m.rr / n - mr * mr, vc = m.cc / n - mc * mc, cov = m.rc / n - mr * mc;
        double res;
        if (!parts.light) {
            // the plain comparison: what the frame and the reference differ by
            res = (m.cc - 2.0 * m.rc + m.rr) / n;
        } else {
            // The gain as the ratio of the spreads without the noise: a least squares
            // slope would shrink towards 0 as the noise grows against the texture.
            // A plain cell (too little texture for the spread) takes the ratio of its
            // means, as light multiplies what it falls on.
            double a = mr >= 16 ? std::clamp(mc / mr, 0.25, 4.0) : 1;
            if (vr - q >= TEXTURE && cov > 0) {
                a = std::clamp(sqrt(std::max(vc - q, 1.0) / (vr - q)), 0.25, 4.0);
                s->plain[i] = 0;
            }
            const double b = mc - a * mr;
            res = vc - 2 * a * cov + a * a * vr;
            s->gain[i] = (float)a;
            s->offset[i] = (float)b;
            // how far the model moves the cell's level and its contrast
            s->change[i] = (float)fabs(mc - mr);
            s->contrast[i] = (float)(fabs(a - 1) * sqrt(vr > 0 ? vr : 0));
        }
        s->residual[i] = (float)sqrt(res > 0 ? res : 0);
        s->scratch[have++] = s->residual[i];
    }
    if (have > 0) {
        std::nth_element(s->scratch.begin(), s->scratch.begin() + have / 2,
                         s->scratch.begin() + have);
        const float median = s->scratch[have / 2];
        s->noise = s->noise < 0 ? median : s->noise + 0.3f * (median - s->noise);
    }
    const float noise = s->noise < 0 ? 0 : s->noise;
    for (size_t i = 0; i < cells; i++) {
        if (s->residual[i] < 0)
            continue;
        float& sigma = s->sigma[i];
        const float own = sigma < 0 ? noise : sigma;
        const bool explained = s->residual[i] <= 2.0f * std::max(own, noise) + 1.0f;
        if (explained)
            sigma = sigma < 0 ? s->residual[i] : sigma + 0.15f * (s->residual[i] - sigma);
        // an explained cell keeps its own model; only one with texture lends it
        s->own[i] = parts.light && explained;
        s->sure[i] = s->own[i] && !s->plain[i];
        // A model that moves the reference by less than the noise could tell is no
        // change of the light: the fit of a few samples scatters that much.
        if (s->own[i] && s->change[i] < std::max(1.5f, 0.5f * noise) &&
            s->contrast[i] < std::max(2.0f, noise)) {
            s->gain[i] = 1;
            s->offset[i] = 0;
        }
    }
    if (!parts.light)
        return;
    // Cells that are not sure borrow the model of the sure cells nearby: next to them,
    // else within two cells, else four, else the median of all; none while no cell is
    // sure.
    float med_gain = 1, med_offset = 0;
    int k = 0;
    for (size_t i = 0; i < cells; i++)
        if (s->sure[i])
            s->scratch[k++] = s->gain[i];
    if (k) {
        std::nth_element(s->scratch.begin(), s->scratch.begin() + k / 2, s->scratch.begin() + k);
        med_gain = s->scratch[k / 2];
        k = 0;
        for (size_t i = 0; i < cells; i++)
            if (s->sure[i])
                s->scratch[k++] = s->offset[i];
        std::nth_element(s->scratch.begin(), s->scratch.begin() + k / 2, s->scratch.begin() + k);
        med_offset = s->scratch[k / 2];
    }
    for (int cy = 0; cy < s->cells_y; cy++)
        for (int cx = 0; cx < s->cells_x; cx++) {
            const size_t i = (size_t)cy * s->cells_x + cx;
            if (s->own[i])
                continue;
            float g = med_gain, o = med_offset;
            for (int radius : {1, 2, 4}) {
                double wsum = 0, gs = 0, os = 0;
                for (int dy = -radius; dy <= radius; dy++)
                    for (int dx = -radius; dx <= radius; dx++) {
                        const int x = cx + dx, y = cy + dy;
                        if (x < 0 || y < 0 || x >= s->cells_x || y >= s->cells_y)
                            continue;
                        const size_t j = (size_t)y * s->cells_x + x;
                        if (!s->sure[j])
                            continue;
                        const double w = 1.0 / (1 + dx * dx + dy * dy);
                        wsum += w;
                        gs += w * s->gain[j];
                        os += w * s->offset[j];
                    }
                if (wsum > 0) {
                    g = (float)(gs / wsum);
                    o = (float)(os / wsum);
                    break;
                }
            }
            // Where the light changes around it, a plain cell keeps its own model if that
            // explains it better than the borrowed one: under a light that changes
            // steeply across it (a headlight) the sure cells around it see other light.
            const scene_sums& m = s->sums[i];
            if (s->plain[i] && (g != 1 || o != 0) && m.n >= 8 && s->residual[i] >= 0) {
                const double n = (double)m.n;
                const double borrowed = (m.cc - 2 * g * m.rc - 2 * o * m.c + (double)g * g * m.rr +
                                         2.0 * g * o * m.r) / n + (double)o * o;
                if ((double)s->residual[i] * s->residual[i] <= borrowed) {
                    g = s->gain[i];
                    o = s->offset[i];
                }
            }
            // a borrowed model that moves this cell less than the noise could tell is none
            if (m.n >= 8) {
                const double n = (double)m.n, mr = m.r / n, vr = m.rr / n - mr * mr;
                if (fabs((g - 1) * mr + o) < std::max(1.5f, 0.5f * noise) &&
                    fabs(g - 1) * sqrt(vr > 0 ? vr : 0) < std::max(2.0f, noise)) {
                    g = 1;
                    o = 0;
                }
            }
            // kept apart until every cell has borrowed from the sure cells' own models
            s->borrowed_gain[i] = g;
            s->borrowed_offset[i] = o;
        }
    for (size_t i = 0; i < cells; i++)
        if (!s->own[i]) {
            s->gain[i] = s->borrowed_gain[i];
            s->offset[i] = s->borrowed_offset[i];
        }
}

// The smallest difference that counts in cell i.
int cell_at_least(const alg_scene* s, const scene_parts& parts, size_t i, int noise_level)
{
    if (!parts.noise)
        return noise_level < 0 ? 0 : noise_level + 1;
    const float noise = s->noise < 0 ? 0 : s->noise;
    const float sigma = s->sigma[i] < 0 ? noise : std::max(s->sigma[i], 0.7f * noise);
    const int t = (int)lrintf(NOISE_FACTOR * sigma) + 1;
    return std::clamp(t, MIN_AT_LEAST, 255);
}

// The threshold table: the threshold of the cell a chunk lies in; and the chunks blind to
// full pixels, those the light table moves (after scene_light_table).
void scene_thresholds(alg_scene* s, const scene_parts& parts, int noise_level)
{
    for (int b = 0; b < s->bands; b++) {
        const int y = std::min((b << s->band_shift) + (1 << s->band_shift) / 2, s->height - 1);
        const int cy = std::min(y / s->cell, s->cells_y - 1);
        const int from = (s->band_from[b] << s->light_shift) / SCENE_CHUNK;
        const int to = s->band_from[b] < s->band_to[b]
                           ? ((s->band_to[b] << s->light_shift) + SCENE_CHUNK - 1) / SCENE_CHUNK
                           : from;
        for (int j = 0; j < s->chunks; j++)
            s->t_blind[(size_t)b * s->chunks + j] = j >= from && j < to;
        for (int j = 0; j < s->chunks; j++) {
            const int x = std::min(j * SCENE_CHUNK + SCENE_CHUNK / 2, s->width - 1);
            const int cx = std::min(x / s->cell, s->cells_x - 1);
            s->t_at_least[(size_t)b * s->chunks + j] =
                (uint8_t)cell_at_least(s, parts, (size_t)cy * s->cells_x + cx, noise_level);
        }
    }
}

// The light table: the cells' models between their centres. False when no cell's model
// moves the reference (the table is then all 256 and 0). Only the stretch of each band
// that a moving model reaches is filled; the stretch of the last fill is put back to
// none first.
bool scene_light_table(alg_scene* s, const scene_parts& parts)
{
    bool any = false;
    if (parts.light)
        for (size_t i = 0; i < s->gain.size() && !any; i++)
            any = s->gain[i] != 1.0f || s->offset[i] != 0.0f;
    const double cell = s->cell;
    for (int b = 0; b < s->bands; b++) {
        const size_t row = (size_t)b * s->light_chunks;
        for (int j = s->band_from[b]; j < s->band_to[b]; j++) {
            s->t_gain[row + j] = 256;
            s->t_offset[row + j] = 0;
        }
        s->band_from[b] = s->band_to[b] = 0;
        if (!any)
            continue;
        // the band's models at the cell columns' centres
        const double y = std::min((b << s->band_shift) + (1 << s->band_shift) / 2, s->height - 1);
        const double fy = std::clamp((y - cell / 2) / cell, 0.0, s->cells_y - 1.0);
        const int cy0 = (int)fy, cy1 = std::min(cy0 + 1, s->cells_y - 1);
        const double wy = fy - cy0;
        int first = -1, last = -1;
        for (int cx = 0; cx < s->cells_x; cx++) {
            const size_t c0 = (size_t)cy0 * s->cells_x + cx, c1 = (size_t)cy1 * s->cells_x + cx;
            s->column_gain[cx] = (float)((1 - wy) * s->gain[c0] + wy * s->gain[c1]);
            s->column_offset[cx] = (float)((1 - wy) * s->offset[c0] + wy * s->offset[c1]);
            if (s->gain[c0] != 1.0f || s->offset[c0] != 0.0f || s->gain[c1] != 1.0f ||
                s->offset[c1] != 0.0f) {
                if (first < 0)
                    first = cx;
                last = cx;
            }
        }
        if (first < 0)
            continue;
        // the entries between the centres of the columns around the moving ones
        const double x0 = first == 0 ? 0 : (first - 1) * cell + cell / 2;
        const double x1 = last == s->cells_x - 1 ? s->width : (last + 1) * cell + cell / 2;
        const int j0 = std::max(0, (int)(x0 / (1 << s->light_shift)));
        const int j1 = std::min(s->light_chunks, (int)(x1 / (1 << s->light_shift)) + 1);
        int from = j1, to = j0;
        for (int j = j0; j < j1; j++) {
            const int cx0 = s->entry_column[j], cx1 = std::min(cx0 + 1, s->cells_x - 1);
            const double wx = s->entry_weight[j];
            const double gain = (1 - wx) * s->column_gain[cx0] + wx * s->column_gain[cx1];
            const double off = (1 - wx) * s->column_offset[cx0] + wx * s->column_offset[cx1];
            const long g = std::clamp(round_even(gain * 256), 0L, 2047L);
            // the kernel's product is rounded down: half a level more offset takes that back
            const long o =
                g == 256 && fabs(off) < 0.5 ? 0 : std::clamp(round_even(off + 0.5), -255L, 255L);
            s->t_gain[row + j] = (uint16_t)g;
            s->t_offset[row + j] = (int16_t)o;
            if (g != 256 || o != 0) {
                from = std::min(from, j);
                to = j + 1;
            }
        }
        // what lies between from and to is filled; what was filled outside is none
        for (int j = j0; j < from; j++) {
            s->t_gain[row + j] = 256;
            s->t_offset[row + j] = 0;
        }
        for (int j = std::max(to, j0); j < j1; j++) {
            s->t_gain[row + j] = 256;
            s->t_offset[row + j] = 0;
        }
        if (from < to) {
            s->band_from[b] = from;
            s->band_to[b] = to;
        }
    }
    return any;
}

// ---- the object filter ----

int find(std::vector<int>& parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void unite(std::vector<int>& parent, int a, int b)
{
    a = find(parent, a);
    b = find(parent, b);
    if (a != b)
        parent[std::max(a, b)] = std::min(a, b);
}

// The components of the blocks that are on.
void find_components(alg_scene* s)
{
    const int bx = s->blocks_x, by = s->blocks_y, bs = s->block_shift;
    const int fill = std::max(2, (1 << (2 * bs)) / 8);
    for (size_t i = 0; i < s->on.size(); i++) {
        // the mean moved by RESTLESS_LEVEL: the sum of the summed pixels by that many times
        const uint32_t now = s->block_sum[i], before = s->block_before[i];
        s->moved[i] = s->have_means && (now > before ? now - before : before - now) >= s->block_level[i];
        s->block_before[i] = now;
        s->on[i] = s->block_count[i] >= fill && s->restless[i] < RESTLESS;
        s->parent[i] = (int)i;
        s->comp_of[i] = -1;
    }
    s->have_means = true;
    // restless, or next to a restless block (where a branch reaches now and then)
    for (int y = 0; y < by; y++)
        for (int x = 0; x < bx; x++) {
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; dy++)
                for (int dx = -1; dx <= 1 && !near; dx++) {
                    const int xx = x + dx, yy = y + dy;
                    near = xx >= 0 && yy >= 0 && xx < bx && yy < by &&
                           s->restless[yy * bx + xx] >= RESTLESS / 2;
                }
            s->near_restless[y * bx + x] = near;
        }
    for (int y = 0; y < by; y++)
        for (int x = 0; x < bx; x++) {
            const int i = y * bx + x;
            if (!s->on[i])
                continue;
            if (x > 0 && s->on[i - 1])
                unite(s->parent, i, i - 1);
            if (y > 0) {
                for (int dx = -1; dx <= 1; dx++) {
                    const int xx = x + dx;
                    if (xx >= 0 && xx < bx && s->on[i - bx + dx])
                        unite(s->parent, i, i - bx + dx);
                }
            }
        }
    s->comps.clear();
    for (int y = 0; y < by; y++)
        for (int x = 0; x < bx; x++) {
            const int i = y * bx + x;
            if (!s->on[i])
                continue;
            const int root = find(s->parent, i);
            int c = s->comp_of[root];
            if (c < 0) {
                c = (int)s->comps.size();
                s->comps.push_back(component{0, 0, 0, 0, x, y, x, y, 0, 0, -1});
                s->comp_of[root] = c;
            }
            s->comp_of[i] = c;
            component& k = s->comps[c];
            const int px = s->block_count[i];
            k.pixels += px;
            k.blocks++;
            k.restless += s->near_restless[i];
            k.moving += s->moved[i];
            k.x0 = std::min(k.x0, x);
            k.x1 = std::max(k.x1, x);
            k.y0 = std::min(k.y0, y);
            k.y1 = std::max(k.y1, y);
            k.sx += px * ((x << bs) + (1 << bs) / 2.0);
            k.sy += px * ((y << bs) + (1 << bs) / 2.0);
        }
}

// Follows the components with the tracks, each track taking the largest component that
// overlaps where it was (a block around it); the changed pixels of the confirmed tracks.
int follow(alg_scene* s, const scene_parts& parts)
{
    s->order.clear();
    for (size_t c = 0; c < s->comps.size(); c++)
        s->order.push_back((int)c);
    std::sort(s->order.begin(), s->order.end(),
              [&](int a, int b) { return s->comps[a].pixels > s->comps[b].pixels; });
    // Clutter: many changed areas at once (snow, rain) raise the size an object needs, as
    // a small one can no longer be told from them. It follows the size of the fifth
    // largest area, quickly up and slowly down.
    const float fifth = s->order.size() >= CLUTTER_RANK ? (float)s->comps[s->order[CLUTTER_RANK - 1]].pixels : 0;
    s->clutter += (fifth - s->clutter) * (fifth > s->clutter ? 0.5f : 0.05f);
    const int size = std::max(parts.object_size, (int)lrintf(CLUTTER_FACTOR * s->clutter));
    const int least = std::max(1, size / 2);
    for (track& t : s->tracks)
        t.seen = false;
    for (int c : s->order) {
        component& k = s->comps[c];
        k.track = -1;
        int best = -1, best_area = 0;
        for (int n = 0; n < MAX_TRACKS; n++) {
            const track& t = s->tracks[n];
            if (!t.used || t.seen)
                continue;
            const int w = std::min(k.x1, t.x1 + 2) - std::max(k.x0, t.x0 - 2) + 1;
            const int h = std::min(k.y1, t.y1 + 2) - std::max(k.y0, t.y0 - 2) + 1;
            if (w > 0 && h > 0 && w * h > best_area) {
                best_area = w * h;
                best = n;
            }
        }
        if (best < 0) {
            if (k.pixels < least)
                continue;
            // a free slot, or the weakest unconfirmed track not seen in this frame
            for (int n = 0; n < MAX_TRACKS; n++) {
                const track& t = s->tracks[n];
                if (!t.used) {
                    best = n;
                    break;
                }
                if (!t.seen && !t.confirmed &&
                    (best < 0 || t.pixels < s->tracks[best].pixels))
                    best = n;
            }
            if (best < 0)
                continue;
            s->tracks[best] = track();
            s->tracks[best].used = true;
        }
        track& t = s->tracks[best];
        k.track = best;
        t.seen = true;
        t.x0 = k.x0;
        t.y0 = k.y0;
        t.x1 = k.x1;
        t.y1 = k.y1;
        t.pixels = k.pixels;
        t.blocks = k.blocks;
        t.restless = k.restless;
        // what moves shows from one frame to the next, not only against the reference
        t.moved = 8 * k.moving >= k.blocks && k.moving > 0;
        t.moving_run = t.moved ? t.moving_run + 1 : std::max(0, t.moving_run - 1);
        const double cx = k.sx / std::max(1, k.pixels), cy = k.sy / std::max(1, k.pixels);
        if (t.age == 0 && t.path == 0) {
            t.first_x = cx;
            t.first_y = cy;
        } else {
            t.path += hypot(cx - t.cx, cy - t.cy);
        }
        t.cx = cx;
        t.cy = cy;
    }
    const double block = 1 << s->block_shift;
    int counted = 0;
    for (int n = 0; n < MAX_TRACKS; n++) {
        track& t = s->tracks[n];
        if (!t.used)
            continue;
        if (!t.seen) {
            if (++t.misses > 1)
                t.used = false;
            t.age = 0;
            continue;
        }
        t.age++;
        t.misses = 0;
        // an object that turns out to be restless (learnt over a few seconds) is none
        const bool restless = 2 * t.restless > t.blocks;
        if (restless)
            t.confirmed = false;
        else if (!t.confirmed && t.age >= parts.object_frames &&
                 t.moving_run >= parts.object_frames && t.pixels >= size) {
            const double net = hypot(t.cx - t.first_x, t.cy - t.first_y);
            t.confirmed = net >= block / 2 && net >= COHERENT * t.path;
        }
        if (t.confirmed && t.pixels >= size)
            counted += t.pixels;
    }
    return counted;
}

// The restlessness of the blocks after this frame. What an object moving on a straight
// path does to the blocks it passes is not restlessness: a slow one would make its own
// blocks restless.
void learn_restless(alg_scene* s)
{
    for (size_t i = 0; i < s->restless.size(); i++) {
        bool moved = s->moved[i];
        const int c = s->comp_of[i];
        if (moved && c >= 0 && s->comps[c].track >= 0) {
            const track& t = s->tracks[s->comps[c].track];
            moved = hypot(t.cx - t.first_x, t.cy - t.first_y) < COHERENT * t.path;
        }
        const int r = s->restless[i];
        s->restless[i] = (uint16_t)(moved ? r + (256 - r) / RESTLESS_RISE : r - r / RESTLESS_FALL);
    }
}

// Holds the confirmed objects out of the reference: their pixels' counters of the
// reference update (imgs.ref_dyn) go back to 1 in every frame, so that the update keeps
// them out however long the accept timer is, for up to `hold` processed frames while
// the object stands still. Counters are only lowered, never raised from 0, so the
// update's summary of the stretches without counters (imgs.ref_dyn_blocks) stays true.
void hold_objects(alg_scene* s, images* imgs, long long hold)
{
    if (!imgs->ref_dyn)
        return;
    const int bx = s->blocks_x, bs = s->block_shift, side = 1 << bs;
    for (size_t i = 0; i < s->on.size(); i++) {
        const int c = s->comp_of[i];
        if (c < 0 || s->comps[c].track < 0)
            continue;
        track& t = s->tracks[s->comps[c].track];
        if (!t.confirmed || t.held > hold)
            continue;
        const int x0 = (int)(i % bx) << bs, y0 = (int)(i / bx) << bs;
        const int w = std::min(side, s->width - x0);
        // Counters of a stretch without any (its summary byte 0) are stale and are
        // cleared before the update reads them: lowering them does no harm.
        for (int y = y0; y < std::min(y0 + side, s->height); y++) {
            unsigned char* dyn = imgs->ref_dyn + (size_t)y * s->width + x0;
            for (int x = 0; x < w; x++)
                dyn[x] = std::min<unsigned char>(dyn[x], 1);
        }
    }
    for (track& t : s->tracks)
        if (t.used && t.seen && t.confirmed)
            t.held = t.moving_run > 1 ? 0 : t.held + 1;
}

// Clears imgs.out but for the objects: the blocks of confirmed tracks and of young
// ones, and the blocks next to them.
void keep_objects(alg_scene* s, const scene_parts& parts, unsigned char* out)
{
    const int bx = s->blocks_x, by = s->blocks_y, bs = s->block_shift;
    for (size_t i = 0; i < s->on.size(); i++) {
        s->keep[i] = 0;
        const int c = s->comp_of[i];
        if (c < 0 || s->comps[c].track < 0)
            continue;
        const track& t = s->tracks[s->comps[c].track];
        s->keep[i] = t.confirmed || t.age <= parts.object_frames + 1;
    }
    // the kept blocks and the blocks around them
    std::fill(s->keep_grown.begin(), s->keep_grown.end(), 0);
    for (int y = 0; y < by; y++)
        for (int x = 0; x < bx; x++) {
            if (!s->keep[y * bx + x])
                continue;
            for (int yy = std::max(0, y - 1); yy <= std::min(by - 1, y + 1); yy++)
                for (int xx = std::max(0, x - 1); xx <= std::min(bx - 1, x + 1); xx++)
                    s->keep_grown[yy * bx + xx] = 1;
        }
    const int side = 1 << bs;
    for (int y = 0; y < by; y++)
        for (int x = 0; x < bx; x++) {
            const int i = y * bx + x;
            if (s->keep_grown[i] || !s->block_count[i])
                continue;
            const int x0 = x << bs, w = std::min(side, s->width - x0);
            for (int r = y << bs; r < std::min((y + 1) << bs, s->height); r++)
                memset(out + (size_t)r * s->width + x0, 0, (size_t)w);
        }
}

} // namespace

scene_parts alg_scene_parts(const context* cnt)
{
    const config& c = cnt->conf;
    scene_parts p;
    const bool all = c.scene_filter;
    p.light = all || c.scene_light;
    p.noise = all || c.scene_noise;
    p.objects = all || c.scene_objects;
    p.object_size = c.scene_object_size > 0 ? (int)c.scene_object_size : 1;
    p.object_frames = c.scene_object_frames > 0 ? (int)c.scene_object_frames : 1;
    p.hold = c.scene_hold > 0 ? (int)c.scene_hold : 0;
    return p;
}

int alg_scene_diff(context* cnt, const scene_parts& parts, unsigned char* new_img)
{
    images* imgs = &cnt->imgs;
    if (!imgs->ref || !imgs->out || !new_img || imgs->motionsize <= 0 || imgs->width <= 0)
        return 0;
    if (!imgs->out_chroma_grey && imgs->size > imgs->motionsize)
        memset(imgs->out + imgs->motionsize, 128, (size_t)(imgs->size - imgs->motionsize));
    imgs->out_chroma_grey = true;
    alg_scene* s = scene_for(imgs);
    std::fill(s->block_count.begin(), s->block_count.end(), 0);
    std::fill(s->block_sum.begin(), s->block_sum.end(), 0);
    // No difference can exceed a noise level of 255 (the plain rule).
    if (!parts.noise && cnt->detect.noise >= 255) {
        memset(imgs->out, 0, (size_t)imgs->motionsize);
        return 0;
    }
    const scene_kernels* k = scene_path_kernels(ALG_PATH_BEST);
    if (parts.light || parts.noise) {
        std::fill(s->sums.begin(), s->sums.end(), scene_sums{});
        scene_sums_args sa{imgs->ref, new_img, imgs->width, imgs->height, s->cell, s->row_step,
                           s->cells_x, s->sums.data()};
        k->sums(&sa);
        scene_fit(s, parts);
    }
    // The reference as the frame's light would show it: the light model becomes the
    // reference's own, so that its update (which blends pixel by pixel) goes on from
    // there. The comparison relights it as it goes.
    const bool relit = scene_light_table(s, parts);
    const scene_relight_args ra{imgs->ref, new_img, imgs->width, imgs->height, s->t_gain.data(),
                                s->t_offset.data(), s->light_chunks, s->band_shift, s->light_shift,
                                s->band_from.data(), s->band_to.data()};
    scene_thresholds(s, parts, cnt->detect.noise);
    scene_diff_args a;
    a.light = relit ? &ra : nullptr;
    a.ref = imgs->ref;
    a.cur = new_img;
    a.mask = imgs->mask;
    a.smartmask_final = imgs->smartmask_final;
    a.smartmask_buffer = imgs->smartmask_buffer;
    a.out = imgs->out;
    a.width = imgs->width;
    a.height = imgs->height;
    a.smart = cnt->detect.smartmask_speed != 0 && imgs->smartmask_final && imgs->smartmask_buffer;
    a.accumulate = cnt->events.event_nr != cnt->events.prev_event;
    a.at_least = s->t_at_least.data();
    a.blind = parts.light ? s->t_blind.data() : nullptr;
    a.chunks = s->chunks;
    a.block_count = s->block_count.data();
    a.block_sum = s->block_sum.data();
    a.block_shift = s->block_shift;
    a.blocks_x = s->blocks_x;
    a.band_shift = s->band_shift;
    a.sum_rows = s->sum_rows;
    return k->diff(&a);
}

int alg_scene_objects(context* cnt, const scene_parts& parts, int diffs, bool despeckled)
{
    images* imgs = &cnt->imgs;
    alg_scene* s = imgs->scene.get();
    if (!s || s->width != imgs->width || s->height != imgs->height || !imgs->out)
        return diffs;
    if (parts.light && diffs > NEW_SCENE_SHARE * imgs->motionsize) {
        kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: New scene: %d changed pixels the light does not explain",
                   __func__, diffs);
        if (cnt->detect.moved < (unsigned int)cnt->conf.lightswitch_frames)
            cnt->detect.moved = cnt->conf.lightswitch_frames;
        alg_update_reference_frame(cnt, REFERENCE_RESET);
        for (track& t : s->tracks)
            t = track();
        memset(imgs->out, 0, (size_t)imgs->motionsize);
        return 0;
    }
    if (!parts.objects)
        return diffs;
    if (despeckled) {
        std::fill(s->block_count.begin(), s->block_count.end(), 0);
        scene_path_kernels(ALG_PATH_BEST)->count(imgs->out, s->width, s->height,
                                                 s->block_count.data(), s->block_shift,
                                                 s->blocks_x);
    }
    find_components(s);
    const int counted = follow(s, parts);
    learn_restless(s);
    keep_objects(s, parts, imgs->out);
    // the hold in processed frames: about three a second
    const unsigned rate = cnt->lastrate;
    const long long per_second = rate > 5 ? (long long)rate / (rate / 3) : std::max(1u, rate);
    hold_objects(s, imgs, (long long)parts.hold * per_second);
    return counted;
}

int alg_scene_noise(const context* cnt)
{
    const alg_scene* s = cnt->imgs.scene.get();
    return s && s->noise >= 0 ? (int)lrintf(s->noise) : -1;
}
