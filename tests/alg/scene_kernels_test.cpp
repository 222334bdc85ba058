// The scene detection's kernels: every code path gives the rule written out plainly.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "alg/alg_kernels.h"
#include "alg/alg_scene_kernels.h"

namespace {

// A path is left out where alg_path_available refuses it, so a machine without AVX2 passes these
// tests without having run that path. A new path has to be added to this list to be covered.
std::vector<int> paths()
{
    std::vector<int> v;
    for (int p : {ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2})
        if (alg_path_available(p))
            v.push_back(p);
    return v;
}

// Pixels with runs of the values the rules turn on: 0, 255, the bright limit and around.
std::vector<unsigned char> picture(std::mt19937& rng, size_t n)
{
    // About one pixel in four comes from this list and the rest are uniform bytes. Uniform bytes
    // alone would seldom put both pictures near the bright limit at the same place.
    const unsigned char special[] = {0, 1, 248, 249, 250, 251, 254, 255};
    std::vector<unsigned char> v(n);
    for (auto& p : v)
        p = rng() % 4 ? (unsigned char)rng() : special[rng() % 8];
    return v;
}

struct Size {
    int w, h;
};
// Several sizes are no multiple of a cell, chunk or block, so the kernels meet partial ones at the
// right and bottom edges: 100 columns in cells of 32 leave 4 over, and 33 rows in bands of 8 leave
// a single row.
const Size sizes[] = {{32, 8}, {40, 13}, {64, 30}, {100, 17}, {192, 33}};

// The expected sums are built once per combination by the plain loops, then each path gets its own
// zeroed array and is compared cell by cell.
TEST(SceneKernels, SumsEveryPathGivesThePlainRule)
{
    // The generator has a fixed seed and a sequence set by the standard, so a failure comes back
    // with the same pictures. Adding or moving a draw changes all the data after it.
    std::mt19937 rng(7);
    for (const Size& z : sizes)
        for (int cell : {32, 64})
            for (int row_step : {1, 4, 8}) {
                const size_t n = (size_t)z.w * z.h;
                const auto ref = picture(rng, n), cur = picture(rng, n);
                // Rounded up so that a partial cell has its own entry: 100 columns with cells of
                // 32 give (100 + 31) / 32 = 4.
                const int cx = (z.w + cell - 1) / cell, cy = (z.h + cell - 1) / cell;
                std::vector<scene_sums> want((size_t)cx * cy, scene_sums{});
                for (int y0 = 0; y0 < z.h; y0 += cell)
                    for (int y = y0 + row_step / 2; y < std::min(z.h, y0 + cell); y += row_step)
                        for (int x = 0; x < z.w; x += 2) {
                            const int64_t r = ref[(size_t)y * z.w + x], c = cur[(size_t)y * z.w + x];
                            // One bright pixel drops the pair from the count as well as from the
                            // sums, so n stays the number of pairs that the sums were made of.
                            if (r >= SCENE_BRIGHT || c >= SCENE_BRIGHT)
                                continue;
                            scene_sums& s = want[(size_t)(y / cell) * cx + x / cell];
                            s.n++;
                            s.r += r;
                            s.c += c;
                            s.rr += r * r;
                            s.rc += r * c;
                            s.cc += c * c;
                        }
                for (int path : paths()) {
                    std::vector<scene_sums> got((size_t)cx * cy, scene_sums{});
                    // Filled by position, so the values must follow the order of the struct's
                    // fields.
                    scene_sums_args a{ref.data(), cur.data(), z.w, z.h, cell, row_step, cx, got.data()};
                    scene_path_kernels(path)->sums(&a);
                    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " cell " << cell
                                                    << " step " << row_step << " path " << path);
                    for (size_t i = 0; i < got.size(); i++) {
                        EXPECT_EQ(got[i].n, want[i].n) << i;
                        EXPECT_EQ(got[i].r, want[i].r) << i;
                        EXPECT_EQ(got[i].rc, want[i].rc) << i;
                        EXPECT_EQ(got[i].rr, want[i].rr) << i;
                        EXPECT_EQ(got[i].cc, want[i].cc) << i;
                    }
                }
            }
}

// A light table of entries and bands of 1 << shift pixels: per band a stretch that moves
// (sometimes none), with gains below, at and above 1.
struct LightTable {
    // The declaration order matters: members are initialised in it, and gain's size needs chunks
    // and bands, while offset takes its size from gain.
    int chunks, bands;
    std::vector<uint16_t> gain;
    std::vector<int16_t> offset;
    // The stretch of band b is from[b] up to but not including to[b]. Entries outside it keep gain
    // 256 and offset 0, which leave a pixel as it is.
    std::vector<int> from, to;
    LightTable(std::mt19937& rng, const Size& z, int shift)
        : chunks((z.w + (1 << shift) - 1) >> shift), bands((z.h + (1 << shift) - 1) >> shift),
          gain((size_t)chunks * bands, 256), offset(gain.size(), 0), from(bands), to(bands)
    {
        for (int b = 0; b < bands; b++) {
            from[b] = (int)(rng() % chunks);
            // One band in four is empty, with to equal to from. Otherwise to lies between from + 1
            // and chunks: with 4 chunks and from at 3 it can only be 4.
            to[b] = rng() % 4 ? from[b] + 1 + (int)(rng() % (chunks - from[b])) : from[b];
            for (int j = from[b]; j < to[b]; j++) {
                const size_t e = (size_t)b * chunks + j;
                if (rng() % 5 == 0)
                    continue; // none, inside the stretch
                // 256 stands for a gain of 1. A third of the entries get exactly that, so that
                // only their offset acts; the others range from 0 to just under 8.
                gain[e] = (uint16_t)(rng() % 3 == 0 ? 256 : rng() % 2048);
                offset[e] = (int16_t)((int)(rng() % 511) - 255);
            }
        }
    }
    // The result only points into this table and the caller's buffers, so both must outlive it.
    // The shift goes in twice, because entries are as wide as bands are high.
    scene_relight_args args(unsigned char* ref, const unsigned char* cur, const Size& z,
                            int shift) const
    {
        return scene_relight_args{ref,    cur,           z.w,    z.h,   gain.data(),
                                  offset.data(), chunks, shift, shift, from.data(), to.data()};
    }
};

// The expected picture is worked out from the gains and offsets alone, without from and to. A path
// that trusts the stretches must therefore still reach each entry that changes something.
TEST(SceneKernels, RelightEveryPathGivesThePlainRule)
{
    std::mt19937 rng(11);
    for (const Size& z : sizes)
        for (int shift : {3, 4}) {
            const size_t n = (size_t)z.w * z.h;
            const auto ref0 = picture(rng, n), cur = picture(rng, n);
            const LightTable light(rng, z, shift);
            const int chunks = light.chunks;
            const std::vector<uint16_t>& gain = light.gain;
            const std::vector<int16_t>& offset = light.offset;
            std::vector<unsigned char> want = ref0;
            for (int y = 0; y < z.h; y++)
                for (int x = 0; x < z.w; x++) {
                    const size_t i = (size_t)y * z.w + x, e = (size_t)(y >> shift) * chunks + (x >> shift);
                    // This test has to come before the bright one: under an entry that does
                    // nothing, a bright reference pixel keeps its value instead of taking the
                    // current one.
                    if (gain[e] == 256 && offset[e] == 0)
                        continue;
                    if (want[i] >= SCENE_BRIGHT) {
                        want[i] = cur[i];
                        continue;
                    }
                    // The product is cut to a whole number before the offset is added: 100 with
                    // gain 384 and offset -20 gives 150 - 20 = 130. With gain 2047 a pixel of 200
                    // gives 1599, which is then clamped to 255.
                    const int p = ((want[i] * gain[e]) >> 8) + offset[e];
                    want[i] = (unsigned char)std::clamp(p, 0, 255);
                }
            for (int path : paths()) {
                // The relighting works in place, so each path needs a fresh copy of the reference.
                std::vector<unsigned char> got = ref0;
                const scene_relight_args a = light.args(got.data(), cur.data(), z, shift);
                scene_path_kernels(path)->relight(&a);
                EXPECT_EQ(got, want) << z.w << "x" << z.h << " shift " << shift << " path " << path;
            }
        }
}

// The three bits of variant switch the mask, the smart mask and its accumulation, giving all eight
// combinations. Accumulation without the smart mask is among them and must leave the buffer alone.
TEST(SceneKernels, DiffAndCountEveryPathGiveThePlainRule)
{
    std::mt19937 rng(13);
    for (const Size& z : sizes)
        for (int variant = 0; variant < 8; variant++) {
            const bool use_mask = variant & 1, smart = variant & 2, accumulate = variant & 4;
            // Blocks and threshold bands draw their heights separately, so a band of 8 rows can
            // meet blocks of 16 and the other way round.
            const int shift = 3 + (int)(rng() % 2), band_shift = 3 + (int)(rng() % 2);
            const int sum_rows = 1 << (rng() % 3);
            const size_t n = (size_t)z.w * z.h;
            const auto ref = picture(rng, n), cur = picture(rng, n), smf = picture(rng, n);
            std::vector<unsigned char> mask = picture(rng, n);
            for (size_t i = 0; i < n; i++) // masks as drawn: mostly whole areas of 0 or 255
                if ((i / 32) % 3 != 2)
                    mask[i] = (i / 32) % 3 ? 255 : 0;
            const int chunks = (z.w + SCENE_CHUNK - 1) / SCENE_CHUNK;
            const int bands = (z.h + (1 << band_shift) - 1) >> band_shift;
            std::vector<uint8_t> at_least((size_t)chunks * bands), blind(at_least.size());
            // A quarter of the thresholds are extremes: at 0 even an equal pixel counts as
            // changed, at 255 only the full difference does.
            for (auto& t : at_least)
                t = rng() % 4 == 0 ? (uint8_t)(rng() % 2 ? 0 : 255) : (uint8_t)(rng() % 64);
            for (auto& b : blind)
                b = rng() % 2;
            const bool use_blind = rng() % 3 != 0;
            const int bx = (z.w + (1 << shift) - 1) >> shift, by = (z.h + (1 << shift) - 1) >> shift;

            std::vector<unsigned char> out_want(n);
            // Starting from 3 instead of 0 shows whether a path adds to the buffer or overwrites
            // it.
            std::vector<int> smb_want(n, 3);
            std::vector<uint16_t> count_want((size_t)bx * by, 0);
            std::vector<uint32_t> sum_want((size_t)bx * by, 0);
            int want = 0;
            for (int y = 0; y < z.h; y++)
                for (int x = 0; x < z.w; x++) {
                    const size_t i = (size_t)y * z.w + x;
                    const size_t b = (size_t)(y >> shift) * bx + (x >> shift);
                    const size_t e = (size_t)(y >> band_shift) * chunks + x / SCENE_CHUNK;
                    const int t = at_least[e];
                    int d = std::abs(cur[i] - ref[i]);
                    // Only the difference is cleared, so with a threshold of 0 the pixel still
                    // counts as changed.
                    if (use_blind && blind[e] && (cur[i] >= SCENE_BRIGHT || ref[i] >= SCENE_BRIGHT))
                        d = 0;
                    if (use_mask)
                        d = d * mask[i] / 255;
                    bool changed = d >= t;
                    if (smart && changed) {
                        // The buffer grows before the smart mask can cancel the change, so a pixel
                        // that is masked out still gains its 5.
                        if (accumulate)
                            smb_want[i] += 5;
                        // A threshold of 0 overrides the smart mask, and the pixel stays changed.
                        if (t > 0 && smf[i] == 0)
                            changed = false;
                    }
                    out_want[i] = changed ? cur[i] : 0;
                    want += changed;
                    count_want[b] += changed;
                    // The brightness sum takes the current picture on every sum_rows-th row,
                    // whether or not the pixel changed.
                    if (y % sum_rows == 0)
                        sum_want[b] += cur[i];
                }
            for (int path : paths()) {
                SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " variant " << variant
                                                << " path " << path);
                // The filler 7 makes a pixel that a path forgets to write show up, since unchanged
                // pixels must be written as 0.
                std::vector<unsigned char> out(n, 7);
                std::vector<int> smb(n, 3);
                std::vector<uint16_t> counts(count_want.size(), 0);
                std::vector<uint32_t> sums(sum_want.size(), 0);
                scene_diff_args a;
                a.ref = ref.data();
                a.cur = cur.data();
                a.mask = use_mask ? mask.data() : nullptr;
                a.smartmask_final = smf.data();
                a.smartmask_buffer = smb.data();
                a.out = out.data();
                a.width = z.w;
                a.height = z.h;
                a.smart = smart;
                a.accumulate = accumulate;
                a.at_least = at_least.data();
                a.blind = use_blind ? blind.data() : nullptr;
                a.chunks = chunks;
                a.band_shift = band_shift;
                a.block_count = counts.data();
                a.block_sum = sums.data();
                a.block_shift = shift;
                a.blocks_x = bx;
                a.sum_rows = sum_rows;
                const scene_kernels* k = scene_path_kernels(path);
                EXPECT_EQ(k->diff(&a), want);
                EXPECT_EQ(out, out_want);
                EXPECT_EQ(smb, smb_want);
                EXPECT_EQ(counts, count_want);
                EXPECT_EQ(sums, sum_want);
                // the count of a motion image gives the comparison's counts again
                std::vector<uint16_t> recount(count_want.size(), 0);
                k->count(out_want.data(), z.w, z.h, recount.data(), shift, bx);
                // Counted from the image and not taken from count_want: a changed pixel whose
                // current value is 0 is written as 0, so the image cannot tell it from an
                // unchanged one.
                std::vector<uint16_t> nonzero(count_want.size(), 0);
                for (int y = 0; y < z.h; y++)
                    for (int x = 0; x < z.w; x++)
                        nonzero[(size_t)(y >> shift) * bx + (x >> shift)] +=
                            out_want[(size_t)y * z.w + x] != 0;
                EXPECT_EQ(recount, nonzero);
            }
        }
}

// The comparison that relights as it goes gives the relighting followed by the
// comparison: the same reference, motion image, counts and sums.
TEST(SceneKernels, DiffWithTheLightGivesTheRelightingThenTheComparison)
{
    std::mt19937 rng(17);
    std::vector<Size> with_wide(std::begin(sizes), std::end(sizes));
    with_wide.push_back({4128, 9}); // wider than the rows the comparison relights in its pass
    for (const Size& z : with_wide)
        for (int shift : {3, 4})
            for (bool use_mask : {false, true}) {
                const size_t n = (size_t)z.w * z.h;
                const auto ref0 = picture(rng, n), cur = picture(rng, n);
                std::vector<unsigned char> mask(n);
                for (size_t i = 0; i < n; i++)
                    mask[i] = (i / 32) % 3 ? 255 : (unsigned char)rng();
                // The thresholds below share this table's bands, but their columns are SCENE_CHUNK
                // wide while the light's entries are 1 << shift wide, so the two column counts are
                // separate.
                const LightTable light(rng, z, shift);
                const int chunks = (z.w + SCENE_CHUNK - 1) / SCENE_CHUNK;
                std::vector<uint8_t> at_least((size_t)chunks * light.bands), blind(at_least.size());
                for (auto& t : at_least)
                    t = (uint8_t)(rng() % 48);
                for (auto& b : blind)
                    b = rng() % 2;
                const int bx = (z.w + (1 << shift) - 1) >> shift, by = (z.h + (1 << shift) - 1) >> shift;
                struct Result {
                    std::vector<unsigned char> ref, out;
                    std::vector<uint16_t> counts;
                    std::vector<uint32_t> sums;
                    int changed;
                };
                // Both ways start from the same untouched reference and differ only in who applies
                // the light: relight beforehand, or diff itself through a.light.
                auto run = [&](const scene_kernels* k, bool fused) {
                    Result r{ref0, std::vector<unsigned char>(n, 7),
                             std::vector<uint16_t>((size_t)bx * by, 0),
                             std::vector<uint32_t>((size_t)bx * by, 0), 0};
                    // The arguments point into r.ref, the same buffer that a.ref gets, so r must
                    // exist first and its vector must not be resized before diff returns.
                    const scene_relight_args l = light.args(r.ref.data(), cur.data(), z, shift);
                    if (!fused)
                        k->relight(&l);
                    scene_diff_args a;
                    a.ref = r.ref.data();
                    a.cur = cur.data();
                    a.mask = use_mask ? mask.data() : nullptr;
                    a.smartmask_final = nullptr;
                    a.smartmask_buffer = nullptr;
                    a.out = r.out.data();
                    a.width = z.w;
                    a.height = z.h;
                    a.smart = a.accumulate = 0;
                    a.at_least = at_least.data();
                    a.blind = blind.data();
                    a.chunks = chunks;
                    a.band_shift = shift;
                    a.block_count = r.counts.data();
                    a.block_sum = r.sums.data();
                    a.block_shift = shift;
                    a.blocks_x = bx;
                    a.sum_rows = 2;
                    a.light = fused ? &l : nullptr;
                    r.changed = k->diff(&a);
                    return r;
                };
                // The scalar path in two separate steps is the yardstick, and the plain-rule tests
                // above check both of those steps. The loop then runs the fused form on each
                // available path, scalar included.
                const Result want = run(scene_path_kernels(ALG_PATH_SCALAR), false);
                for (int path : paths()) {
                    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " shift " << shift
                                                    << " mask " << use_mask << " path " << path);
                    const Result got = run(scene_path_kernels(path), true);
                    // The fused comparison must also leave the relit reference behind, not just
                    // use the new values while comparing.
                    EXPECT_EQ(got.ref, want.ref);
                    EXPECT_EQ(got.out, want.out);
                    EXPECT_EQ(got.counts, want.counts);
                    EXPECT_EQ(got.sums, want.sums);
                    EXPECT_EQ(got.changed, want.changed);
                }
            }
}

} // namespace
