// Noise and threshold tuning, smart mask, light switch, switch filter, and the location
// and marking of the moving area.
#include <gtest/gtest.h>

#include <random>

#include "alg_fixture.h"

namespace {

TEST(AlgTune, NoiseFollowsAQuietScene)
{
    AlgFrame f(48, 16); // 768 active pixels
    for (int i = 0; i < f.ms; i++) {
        f.ref[i] = 100;
        f.virgin[i] = (i & 1) ? 102 : 98;
    }
    f.cnt->detect.noise = 32;
    std::vector<int> seen;
    for (int k = 0; k < 6; k++) {
        alg_noise_tune(f.cnt.get(), f.virgin.data());
        seen.push_back(f.cnt->detect.noise);
    }
    EXPECT_EQ(seen, (std::vector<int>{24, 20, 18, 17, 17, 17}));

    // every pixel excluded by the smart mask: the sum stays 0
    f.cnt->detect.smartmask_speed = 5;
    f.smartmask_final.assign(f.ms, 0);
    f.cnt->detect.noise = 32;
    alg_noise_tune(f.cnt.get(), f.virgin.data());
    EXPECT_EQ(f.cnt->detect.noise, 20);
}

// The noise tuning's sums through every code path: the rule written out plainly, on
// sizes around the vector widths, with and without a mask (weights drawn at random,
// and in whole areas of 0 and 255 as masks are drawn) and smart mask.
TEST(AlgTune, NoiseSumsOfEveryPathGiveThePlainRule)
{
    std::mt19937 rng(4321);
    for (int n : {1, 15, 16, 31, 33, 64, 255, 64 * 48, 1000 + 7}) {
        for (int variant = 0; variant < 6; variant++) {
            const bool use_mask = variant % 3 != 0, mask_areas = variant % 3 == 2,
                       use_smf = variant >= 3;
            std::vector<unsigned char> ref(n), cur(n), mask(n), smf(n);
            for (int i = 0; i < n; i++) {
                ref[i] = (unsigned char)rng();
                cur[i] = (rng() % 4) ? (unsigned char)(ref[i] + (int)(rng() % 9) - 4)
                                     : (unsigned char)rng();
                mask[i] = mask_areas ? ((i / 32) % 3 == 0 ? 0 : (i / 32) % 3 == 1 ? 255 : (unsigned char)rng())
                                     : (unsigned char)rng();
                smf[i] = (rng() % 3) ? 255 : 0;
            }
            long long want_diffs = 0, want_active = 0;
            for (int i = 0; i < n; i++) {
                int d = ref[i] > cur[i] ? ref[i] - cur[i] : cur[i] - ref[i];
                if (use_mask)
                    d = d * mask[i] / 255;
                if (!use_smf || smf[i]) {
                    want_active++;
                    want_diffs += d;
                }
            }
            const alg_noise_args a{ref.data(), cur.data(), use_mask ? mask.data() : nullptr,
                                   use_smf ? smf.data() : nullptr, n};
            for (int path : {ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2, ALG_PATH_BEST}) {
                if (!alg_path_available(path))
                    continue;
                SCOPED_TRACE(testing::Message() << "n " << n << " variant " << variant << " path " << path);
                const alg_noise_sums s = alg_noise_kernel(&a, path);
                EXPECT_EQ(s.diffs, want_diffs);
                EXPECT_EQ(s.active, want_active);
            }
        }
    }
    // every product of a difference and a weight, for the exact division by 255
    std::vector<unsigned char> ref(256 * 256, 0), cur(256 * 256), mask(256 * 256);
    long long want = 0;
    for (int d = 0; d < 256; d++)
        for (int m = 0; m < 256; m++) {
            cur[d * 256 + m] = (unsigned char)d;
            mask[d * 256 + m] = (unsigned char)m;
            want += d * m / 255;
        }
    const alg_noise_args a{ref.data(), cur.data(), mask.data(), nullptr, 256 * 256};
    for (int path : {ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2}) {
        if (!alg_path_available(path))
            continue;
        EXPECT_EQ(alg_noise_kernel(&a, path).diffs, want) << path;
    }
}

TEST(AlgTune, Threshold)
{
    AlgFrame f(16, 16);
    context* c = f.cnt.get();
    c->conf.max_changes = 1000;
    c->detect.threshold = 1500;

    alg_threshold_tune(c, 0, 0);
    EXPECT_EQ(c->detect.threshold, 1500);
    EXPECT_EQ(c->detect.diffs_last[255], 0);

    // top = 2 x 500 equals the configured threshold: unchanged, history filled
    alg_threshold_tune(c, 500, 0);
    EXPECT_EQ(c->detect.threshold, 1500);
    EXPECT_EQ(c->detect.diffs_last[0], 375);
    EXPECT_EQ(c->detect.diffs_last[255], 500);

    // during motion the whole history becomes threshold / 4
    c->detect.threshold = 800;
    alg_threshold_tune(c, 300, 1);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(c->detect.diffs_last[i], 200) << i;
    // four times the old average (1501) is above the configured 1000: unchanged
    EXPECT_EQ(c->detect.threshold, 800);

    std::fill(std::begin(c->detect.diffs_last), std::end(c->detect.diffs_last), 0);
    c->detect.threshold = 1500;
    alg_threshold_tune(c, 400, 0);
    EXPECT_EQ(c->detect.threshold, (800 + 1500) / 2);
}

TEST(AlgTune, SmartMaskCycle)
{
    AlgFrame f(16, 16);
    context* c = f.cnt.get();
    c->detect.smartmask_speed = 5;
    c->lastrate = 10; // sensitivity 60
    f.smartmask[3 * 16 + 3] = 85;
    f.smartmask_buffer[3 * 16 + 3] = 3 * 60 + 2;
    f.smartmask[8 * 16 + 8] = 10;
    f.smartmask_buffer[8 * 16 + 8] = 59; // below one step
    alg_tune_smartmask(c);
    EXPECT_EQ(f.smartmask[3 * 16 + 3], 80); // 85 - 1 = 84 > 3 + 80
    EXPECT_EQ(f.smartmask_buffer[3 * 16 + 3], 2);
    EXPECT_EQ(f.smartmask[8 * 16 + 8], 9);
    EXPECT_EQ(f.smartmask_buffer[8 * 16 + 8], 59);
    // one busy pixel excludes the 3x3 square around it and then the cross around that
    int excluded = 0;
    for (int i = 0; i < f.ms; i++)
        excluded += f.smartmask_final[i] == 0;
    EXPECT_EQ(excluded, 21);
    EXPECT_EQ(f.smartmask_final[1 * 16 + 1], 255);
    EXPECT_EQ(f.smartmask_final[1 * 16 + 3], 0);

    // without a frame rate the mask is left alone
    c->lastrate = 0;
    alg_tune_smartmask(c);
    EXPECT_EQ(f.smartmask[3 * 16 + 3], 80);

    // a busy pixel whose accumulator would push the value past a byte
    c->lastrate = 1;
    c->detect.smartmask_speed = 10; // sensitivity 1
    f.smartmask[12 * 16 + 10] = 0;
    f.smartmask_buffer[12 * 16 + 10] = 300;
    alg_tune_smartmask(c);
    EXPECT_EQ(f.smartmask[12 * 16 + 10], 255);
    EXPECT_EQ(f.smartmask_final[12 * 16 + 10], 0);
}

TEST(AlgFilters, LightSwitch)
{
    AlgFrame f(352, 288);
    context* c = f.cnt.get();
    c->conf.lightswitch = 50;
    EXPECT_EQ(alg_lightswitch(c, 50688), 0);
    EXPECT_EQ(alg_lightswitch(c, 50689), 1);
    c->conf.lightswitch = 150;
    EXPECT_EQ(alg_lightswitch(c, f.ms), 0);
    EXPECT_EQ(c->conf.lightswitch, 100);
}

TEST(AlgFilters, SwitchFilterPattern)
{
    struct {
        const char* what;
        int y0, rows, x0, cols, diffs;
        int want; // 0 or diffs
    } cases[] = {
        // a compact block over a tenth of the rows
        {"compact block", 20, 5, 10, 40, 200, 0},
        // a thin band in every row, as a switched input leaves it
        {"band in every row", 0, 48, 20, 4, 10000, 10000},
        // the same band with most rows fuller than twice the average row
        {"rows above the average", 0, 48, 20, 4, 48, 0},
    };
    for (auto& k : cases) {
        AlgFrame f(64, 48);
        for (int y = k.y0; y < k.y0 + k.rows; y++)
            for (int x = k.x0; x < k.x0 + k.cols; x++)
                f.O(x, y) = 90;
        EXPECT_EQ(alg_switchfilter(f.cnt.get(), k.diffs, f.virgin.data()), k.want) << k.what;
    }
}

// ---- location ----

TEST(AlgLocate, CentreAndBox)
{
    struct {
        const char* what;
        std::vector<std::pair<int, int>> pixels;
        coord want; // x, y, width, height, minx, maxx, miny, maxy
    } cases[] = {
        {"one pixel", {{100, 50}}, {100, 50, 0, 0, 100, 100, 50, 50}},
        {"row 0, columns 0..9",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}},
         {4, 0, 8, 0, 0, 8, 0, 0}},
        {"past the right edge", {{130, 10}, {159, 10}}, {144, 10, 42, 0, 116, 158, 10, 10}},
        // rows 20 and 60: centre 40, spread 20: 3 x 20 above (clipped) and 2 x 20 below
        {"box reaches higher", {{10, 20}, {10, 60}}, {10, 40, 0, 80, 10, 10, 0, 80}},
        {"nothing", {}, {0, 60, -160, -120, 160, 0, 120, 0}},
    };
    for (auto& k : cases) {
        AlgFrame f(160, 120);
        for (auto [x, y] : k.pixels)
            f.O(x, y) = 1;
        coord c;
        alg_locate_center_size(&f.cnt->imgs, f.w, f.h, &c);
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.x, k.want.x);
        EXPECT_EQ(c.y, k.want.y);
        EXPECT_EQ(c.width, k.want.width);
        EXPECT_EQ(c.height, k.want.height);
        EXPECT_EQ(c.minx, k.want.minx);
        EXPECT_EQ(c.maxx, k.want.maxx);
        EXPECT_EQ(c.miny, k.want.miny);
        EXPECT_EQ(c.maxy, k.want.maxy);
    }
}

TEST(AlgLocate, OnlyAreasAboveTheThresholdCount)
{
    AlgFrame f(64, 48);
    for (int y = 10; y < 20; y++)
        for (int x = 30; x < 40; x++)
            f.O(x, y) = 50; // 100 pixels, centre (34, 14)
    f.O(2, 40) = 50;        // a speck far away
    f.O(3, 40) = 50;
    f.cnt->detect.threshold = 50;
    f.set_filter("l");
    EXPECT_EQ(alg_despeckle(f.cnt.get(), 102), 100);
    coord c;
    alg_locate_center_size(&f.cnt->imgs, f.w, f.h, &c);
    EXPECT_EQ(c.x, 34);
    // without labels every changed pixel counts
    f.cnt->imgs.labelsize_max = 0;
    alg_locate_center_size(&f.cnt->imgs, f.w, f.h, &c);
    EXPECT_EQ(c.x, (100 * 345 / 10 + 5) / 102);
}

// ---- marking ----

TEST(AlgDraw, BoxAndCross)
{
    AlgFrame f(64, 48);
    for (int i = 0; i < f.size; i++)
        f.virgin[i] = 10;
    auto px = [&](int x, int y) { return f.virgin[(size_t)y * 64 + x]; };
    coord c;
    c.minx = c.maxx = 10;
    c.miny = 4;
    c.maxy = 8;
    alg_draw_location(&c, &f.cnt->imgs, 64, f.virgin.data(), 1, 2, 1);
    EXPECT_EQ(px(10, 4), 245);
    EXPECT_EQ(px(10, 6), 10) << "a box with minx = maxx has no vertical edges";
    EXPECT_EQ(f.O(10, 4), 255) << "the outline goes into the motion image too";

    // a cross 5 pixels from the top: what lies above the picture is left out
    for (int i = 0; i < f.size; i++)
        f.virgin[i] = 10;
    f.out.assign(f.size, 0);
    coord k;
    k.x = 20;
    k.y = 5;
    alg_draw_location(&k, &f.cnt->imgs, 64, f.virgin.data(), 4, 1, 0);
    EXPECT_EQ(px(20, 0), 245);
    EXPECT_EQ(px(20, 15), 245);
    EXPECT_EQ(px(20, 16), 10);
    EXPECT_EQ(px(20, 5), 10) << "the centre is inverted twice";
    EXPECT_EQ(px(10, 5), 245);
    EXPECT_EQ(f.O(30, 5), 255);
    // other styles draw nothing here
    const std::vector<unsigned char> before = f.virgin.vec();
    alg_draw_location(&k, &f.cnt->imgs, 64, f.virgin.data(), 2, 1, 0);
    EXPECT_EQ(f.virgin.vec(), before);
}

TEST(AlgDraw, RedMarks)
{
    AlgFrame f(64, 48);
    for (int i = 0; i < f.size; i++)
        f.virgin[i] = 10;
    const int ms = f.ms;
    auto u = [&](int x, int y) { return f.virgin[ms + (y / 2) * 32 + x / 2]; };
    auto v = [&](int x, int y) { return f.virgin[ms + ms / 4 + (y / 2) * 32 + x / 2]; };
    coord k;
    k.x = 20;
    k.y = 4;
    alg_draw_red_location(&k, &f.cnt->imgs, 64, f.virgin.data(), 8, 1, 0);
    for (int i = 0; i < ms; i++)
        ASSERT_EQ(f.virgin[i], 10) << "the red cross leaves the luma alone";
    EXPECT_EQ(u(10, 4), 128);
    EXPECT_EQ(v(10, 4), 255);
    EXPECT_EQ(v(20, 0), 255);
    EXPECT_EQ(v(20, 14), 255);
    EXPECT_EQ(v(20, 16), 10);

    // red box with its lines two pixels thick, at the picture's edge
    for (int i = 0; i < f.size; i++)
        f.virgin[i] = 10;
    coord b;
    b.minx = 10;
    b.maxx = 62;
    b.miny = 0;
    b.maxy = 46;
    alg_draw_red_location(&b, &f.cnt->imgs, 64, f.virgin.data(), 2, 1, 0);
    auto px = [&](int x, int y) { return f.virgin[(size_t)y * 64 + x]; };
    EXPECT_EQ(px(12, 0), 128);
    EXPECT_EQ(px(13, 1), 128);
    EXPECT_EQ(px(63, 47), 128);
    EXPECT_EQ(px(30, 20), 10);
    EXPECT_EQ(v(12, 46), 255);
    EXPECT_EQ(v(62, 20), 255);
    EXPECT_EQ(v(30, 20), 10);
}

} // namespace
