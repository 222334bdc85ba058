// Frame differencing and the reference frame update.
#include <gtest/gtest.h>

#include <random>

#include "alg_fixture.h"
#include "event/picture.h"

namespace {

// The per-pixel rule, written out plainly.
int rule_diff(const std::vector<unsigned char>& ref, const std::vector<unsigned char>& cur,
              const unsigned char* mask, const std::vector<unsigned char>& smf,
              std::vector<int>& smb, std::vector<unsigned char>& out, int n, int noise, bool smart,
              bool accumulate)
{
    int count = 0;
    for (int i = 0; i < n; i++) {
        int d = ref[i] > cur[i] ? ref[i] - cur[i] : cur[i] - ref[i];
        if (mask)
            d = d * mask[i] / 255;
        if (smart && d > noise) {
            if (accumulate)
                smb[i] += 5;
            if (smf[i] == 0)
                d = 0;
        }
        out[i] = d > noise ? cur[i] : 0;
        count += d > noise;
    }
    return count;
}

TEST(AlgDiff, EveryPathGivesThePlainRule)
{
    std::mt19937 rng(12345);
    const int noises[] = {-3, -1, 0, 1, 5, 31, 32, 33, 127, 128, 200, 253, 254, 255, 256, 1000};
    const int sizes[] = {1, 15, 16, 31, 33, 256, 64 * 48, 1000 + 7};
    for (int n : sizes) {
        for (int noise : noises) {
            for (int variant = 0; variant < 12; variant++) {
                const bool use_mask = variant & 1 || variant >= 8, smart = variant & 2,
                           accumulate = variant & 4;
                // masks as drawn: runs of 32 pixels that are all 0, all 255 or mixed
                const bool mask_areas = variant >= 8;
                std::vector<unsigned char> ref(n), cur(n), mask(n), smf(n);
                for (int i = 0; i < n; i++) {
                    ref[i] = (unsigned char)rng();
                    // differences around the noise level hit both edges of the test
                    int kind = rng() % 4;
                    int d = kind == 0 ? (int)(rng() % 256) : noise + (int)(rng() % 3) - 1;
                    int c = (rng() & 1) ? ref[i] + d : ref[i] - d;
                    cur[i] = (unsigned char)(c < 0 ? 0 : c > 255 ? 255 : c);
                    int mk = rng() % 4;
                    mask[i] = mk == 0 ? 0 : mk == 1 ? 255 : (unsigned char)rng();
                    if (mask_areas && (i / 32) % 3 != 2)
                        mask[i] = (i / 32) % 3 ? 255 : 0;
                    smf[i] = (rng() % 3) ? 255 : 0;
                }
                std::vector<int> smb_want(n, 7);
                std::vector<unsigned char> out_want(n, 9);
                int want = rule_diff(ref, cur, use_mask ? mask.data() : nullptr, smf, smb_want,
                                     out_want, n, noise, smart, accumulate);
                for (int path : {ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2, ALG_PATH_BEST}) {
                    if (!alg_path_available(path))
                        continue;
                    std::vector<int> smb(n, 7);
                    std::vector<unsigned char> out(n, 9);
                    alg_diff_args a{ref.data(), cur.data(), use_mask ? mask.data() : nullptr,
                                    smf.data(), smb.data(), out.data(), n, noise, smart,
                                    accumulate};
                    SCOPED_TRACE(testing::Message() << "n " << n << " noise " << noise
                                                    << " variant " << variant << " path " << path);
                    EXPECT_EQ(alg_diff_kernel(&a, path), want);
                    EXPECT_EQ(out, out_want);
                    EXPECT_EQ(smb, smb_want);
                }
            }
        }
    }
}

TEST(AlgDiff, NoiseEdgesOnAWholeFrame)
{
    AlgFrame f(64, 48);
    f.cnt->detect.noise = 20;
    for (int i = 0; i < f.size; i++)
        f.ref[i] = 100;
    for (int extra : {0, 1}) {
        for (int i = 0; i < f.ms; i++)
            f.cur[i] = (unsigned char)((i & 1) ? 100 + 20 + extra : 100 - 20 - extra);
        EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), extra ? f.ms : 0) << extra;
    }
    // the chroma of the motion image is grey, and grey again after a debug overlay
    for (int i = f.ms; i < f.size; i++)
        ASSERT_EQ(f.out[i], 128);
    f.use_mask();
    f.mask.assign(f.ms, 0);
    overlay_fixed_mask(f.cnt.get(), f.out.data());
    ASSERT_EQ(f.out[f.ms], 0);
    f.cnt->imgs.mask = nullptr;
    alg_diff_standard(f.cnt.get(), f.cur.data());
    for (int i = f.ms; i < f.size; i++)
        ASSERT_EQ(f.out[i], 128);
    f.cnt->detect.noise = 255;
    for (int i = 0; i < f.ms; i++)
        f.cur[i] = (unsigned char)((i & 1) ? 255 : 0);
    for (int i = 0; i < f.ms; i++)
        f.ref[i] = (unsigned char)((i & 1) ? 0 : 255);
    EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), 0);
    EXPECT_EQ(f.count_out(), 0);
}

TEST(AlgDiff, MaskWeightsTheDifference)
{
    AlgFrame f(16, 16);
    f.use_mask();
    f.mask.assign(f.ms, 128);
    f.mask[5] = 0;
    for (int i = 0; i < f.ms; i++) {
        f.ref[i] = 0;
        f.cur[i] = 255;
    }
    // 255 * 128 / 255 = 128
    f.cnt->detect.noise = 127;
    EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), f.ms - 1);
    EXPECT_EQ(f.out[5], 0);
    EXPECT_EQ(f.out[6], 255);
    f.cnt->detect.noise = 128;
    EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), 0);
}

TEST(AlgDiff, SmartMaskExcludesButKeepsAccumulating)
{
    AlgFrame f(16, 16);
    f.cnt->detect.smartmask_speed = 5;
    f.smartmask_final[10] = 0;
    f.cur[10] = 200;
    f.cur[11] = 200;
    EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), 1);
    EXPECT_EQ(f.out[10], 0);
    EXPECT_EQ(f.out[11], 200);
    EXPECT_EQ(f.smartmask_buffer[10], 5);
    EXPECT_EQ(f.smartmask_buffer[11], 5);
    EXPECT_EQ(f.smartmask_buffer[12], 0);
    // during an event the accumulator stays
    f.cnt->events.prev_event = f.cnt->events.event_nr;
    EXPECT_EQ(alg_diff_standard(f.cnt.get(), f.cur.data()), 1);
    EXPECT_EQ(f.smartmask_buffer[10], 5);
}

TEST(AlgDiff, PreCheckSamplesAndStops)
{
    // 352x288: step 10, threshold 1500 gives 750 / 10 = 75 samples
    AlgFrame f(352, 288);
    context* c = f.cnt.get();
    f.out.assign(f.size, 77);
    EXPECT_EQ(alg_diff(c, f.cur.data()), 0);
    EXPECT_EQ(f.out[0], 77) << "a quiet frame writes nothing";

    for (int k = 0; k < 75; k++)
        f.cur[k * 10] = 200; // a difference of 200, never wrapped
    EXPECT_EQ(alg_diff_fast(c, 750, f.cur.data()), 0);
    EXPECT_EQ(alg_diff(c, f.cur.data()), 0);
    f.cur[75 * 10] = 200;
    EXPECT_EQ(alg_diff_fast(c, 750, f.cur.data()), 1);
    EXPECT_EQ(alg_diff(c, f.cur.data()), 76);
    EXPECT_EQ(f.out[0], 200);

    // threshold 0 or 1: the first changed sample is enough
    AlgFrame g(64, 48); // fewer than 10,000 pixels: every pixel is sampled
    g.cnt->conf.max_changes = 1;
    g.cur[3001] = 250;
    EXPECT_EQ(alg_diff(g.cnt.get(), g.cur.data()), 1);
}

// ---- reference frame ----

// Counters are kept as ints here, so that a counter the byte could not hold shows.
void rule_update(std::vector<unsigned char>& ref, const std::vector<unsigned char>& cur,
                 const std::vector<unsigned char>& out, const std::vector<unsigned char>& smf,
                 std::vector<int>& dyn, int n, int noise, int accept)
{
    // the kernels take accept_timer within 0 .. REF_ACCEPT_MAX
    accept = accept < 0 ? 0 : accept > REF_ACCEPT_MAX ? REF_ACCEPT_MAX : accept;
    for (int i = 0; i < n; i++) {
        int d = ref[i] > cur[i] ? ref[i] - cur[i] : cur[i] - ref[i];
        if (d > noise / 5 && smf[i]) {
            if (dyn[i] == 0) {
                dyn[i] = 1;
            } else if (dyn[i] <= accept) {
                if (out[i]) {
                    dyn[i]++;
                } else {
                    dyn[i] = 0;
                    ref[i] = (unsigned char)((ref[i] + cur[i]) / 2);
                }
            } else {
                dyn[i] = 0;
                ref[i] = cur[i];
            }
        } else {
            dyn[i] = 0;
            ref[i] = cur[i];
        }
    }
}

TEST(AlgReference, EveryPathGivesThePlainRule)
{
    std::mt19937 rng(777);
    const int n = 64 * 48 + 5;
    for (int noise : {-10, 0, 4, 32, 100, 1300}) {
        for (int accept : {-5, 0, 30, 50, 253, 254, 255, 1000}) {
            for (int variant = 0; variant < 6; variant++) {
                const int path = variant % 3;
                const bool summary = variant >= 3;
                if (!alg_path_available(path))
                    continue;
                std::vector<unsigned char> ref(n), cur(n), out(n), smf(n);
                std::vector<unsigned char> blocks(n / REF_BLOCK + 1, 0);
                std::vector<unsigned char> dyn(n, 0);
                // the counters as they count: a block that the summary marks 0 has
                // none, whatever its bytes hold
                auto counters = [&] {
                    std::vector<int> c(dyn.begin(), dyn.end());
                    for (int i = 0; summary && i < n / REF_BLOCK * REF_BLOCK; i++)
                        if (!blocks[i / REF_BLOCK])
                            c[i] = 0;
                    return c;
                };
                for (int i = 0; i < n; i++)
                    ref[i] = (unsigned char)rng();
                for (int round = 0; round < 40; round++) {
                    // mostly quiet blocks, some busy ones; in some rounds so few that
                    // the summary has the update go by block
                    const int every = (round / 10) % 2 ? 97 : 5;
                    // and now and then a still round, so that held blocks go quiet
                    const bool still = round % 3 == 2;
                    // and now and then stale bytes in the blocks the summary marks 0,
                    // which all change then
                    const bool stale = summary && round % 10 == 4 && !still;
                    for (int i = 0; i < n; i++) {
                        bool busy = (((i / 32) % every) == 0 || stale) && !still;
                        int v = ref[i] + (busy ? (int)(rng() % 61) - 30 : (int)(rng() % 3) - 1);
                        cur[i] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
                        out[i] = (rng() % 8) ? cur[i] : 0;
                        smf[i] = (rng() % 10) ? 255 : 0;
                    }
                    if (round == 20) {
                        // counters at and above accept_timer, as left by a higher rate
                        dyn[17] = 255;
                        dyn[18] = 254;
                        dyn[19] = 51;
                        blocks[0] = 1;
                    }
                    if (stale)
                        for (int i = 0; i < n / REF_BLOCK * REF_BLOCK; i++)
                            if (!blocks[i / REF_BLOCK])
                                dyn[i] = (unsigned char)rng();
                    if (round >= 20) // and kept in the motion image, to count on past 254
                        for (int i = 17; i < 20; i++)
                            out[i] = 255;
                    std::vector<unsigned char> want_ref = ref;
                    std::vector<int> want_dyn = counters();
                    rule_update(want_ref, cur, out, smf, want_dyn, n, noise, accept);
                    alg_reference_kernel(ref.data(), cur.data(), out.data(), smf.data(),
                                         dyn.data(), summary ? blocks.data() : nullptr, n,
                                         noise / 5, accept, path);
                    ASSERT_EQ(want_ref, ref) << "noise " << noise << " accept " << accept
                                             << " variant " << variant << " round " << round;
                    // a block holding counters that the summary marked 0 shows here
                    ASSERT_EQ(want_dyn, counters()) << "noise " << noise << " accept "
                                                    << accept << " variant " << variant
                                                    << " round " << round;
                }
            }
        }
    }
}

// A pixel kept in the motion image: the updates after which the reference takes it.
int updates_until_taken(unsigned int lastrate)
{
    AlgFrame f(16, 16);
    f.cnt->lastrate = lastrate;
    f.virgin[40] = 200;
    f.out[40] = 200;
    for (int k = 1; k < 200; k++) {
        alg_update_reference_frame(f.cnt.get(), REFERENCE_UPDATE);
        if (f.ref[40] == 200)
            return k;
        if (f.ref[40] != 0)
            return -k; // blended: not expected while in the motion image
    }
    return 0;
}

TEST(AlgReference, HoldTimeFollowsTheFrameRate)
{
    // held while the counter runs 1 .. accept_timer + 1, taken on the update after
    struct {
        unsigned int rate;
        int accept;
    } cases[] = {{0, 0}, {2, 20}, {6, 30}, {7, 35}, {8, 40}, {9, 30}, {25, 31}, {30, 30}};
    for (auto& c : cases)
        EXPECT_EQ(updates_until_taken(c.rate), c.accept + 2) << "lastrate " << c.rate;
}

TEST(AlgReference, ChangeOutsideTheMotionImageIsBlended)
{
    AlgFrame f(16, 16);
    f.cnt->lastrate = 10;
    f.ref[3] = 101;
    f.virgin[3] = 50;
    f.ref[4] = 100;
    f.virgin[4] = 103; // within noise / 5: taken at once
    alg_update_reference_frame(f.cnt.get(), REFERENCE_UPDATE);
    EXPECT_EQ(f.ref[3], 101);
    EXPECT_EQ(f.ref_dyn[3], 1);
    EXPECT_EQ(f.ref[4], 103);
    alg_update_reference_frame(f.cnt.get(), REFERENCE_UPDATE);
    EXPECT_EQ(f.ref[3], 75); // (101 + 50) / 2 rounded down
    EXPECT_EQ(f.ref_dyn[3], 0);
}

TEST(AlgReference, ResetCopiesChromaAndClearsCounters)
{
    AlgFrame f(16, 16);
    for (int i = 0; i < f.size; i++)
        f.virgin[i] = (unsigned char)(i * 7);
    f.ref_dyn.assign(f.ms, 12);
    alg_update_reference_frame(f.cnt.get(), REFERENCE_RESET);
    EXPECT_EQ(f.ref.vec(), f.virgin.vec());
    EXPECT_EQ(f.ref_dyn.vec(), std::vector<unsigned char>(f.ms, 0));
    // an update leaves the chroma planes alone
    f.virgin[f.ms + 3] = 1;
    alg_update_reference_frame(f.cnt.get(), REFERENCE_UPDATE);
    EXPECT_EQ(f.ref[f.ms + 3], (unsigned char)((f.ms + 3) * 7));
}

} // namespace
