// decode_jpeg_raw: pictures made with libjpeg from known planes decode back to them,
// resampled as asked; images it cannot take are refused with their message; broken
// streams give a result, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "jpeg_fixture.h"
#include "video/jpegutils.h"

using jt::frame420;
using jt::yuv_image;

namespace {

int decode(std::vector<uint8_t> j, frame420& f, int itype = 0)
{
    return decode_jpeg_raw(j.data(), (int)j.size(), itype, 420, f.w, f.h, f.y(), f.u(), f.v());
}

// Mean of the coded chroma samples under the 2 x 2 luma block at chroma position (x, y)
// of a same-size 4:2:0 result.
double ideal_chroma(const yuv_image& im, const std::vector<uint8_t>& p, int x, int y)
{
    double sum = 0;
    int n = 0;
    for (int ly = 2 * y; ly <= 2 * y + 1; ly++)
        for (int lx = 2 * x; lx <= 2 * x + 1; lx++) {
            sum += p[(size_t)(ly / im.vsf) * im.cw + lx / im.hsf];
            n++;
        }
    return sum / n;
}

struct same_size_case {
    int W, H, hsf, vsf;
};

class JpegSameSize : public testing::TestWithParam<same_size_case> {};

TEST_P(JpegSameSize, DecodesBackToThePlanes)
{
    const same_size_case c = GetParam();
    yuv_image im = jt::make_image(
        c.W, c.H, c.hsf, c.vsf, [&](int x, int y) { return 30 + x * 150 / c.W + y * 60 / c.H; },
        [&](int x, int y) { return 60 + x * 100 / ((c.W + 1) / c.hsf); },
        [&](int x, int y) { return 200 - y * 100 / ((c.H + 1) / c.vsf); });
    frame420 f(c.W, c.H);
    ASSERT_EQ(decode(jt::encode(im), f), 0);
    EXPECT_LE(jt::max_diff(f.y(), im.y.data(), im.y.size()), 6);
    int worst = 0;
    for (int y = 0; y < c.H / 2; y++)
        for (int x = 0; x < c.W / 2; x++) {
            worst = std::max(worst, (int)std::lround(std::fabs(f.U(x, y) - ideal_chroma(im, im.u, x, y))));
            worst = std::max(worst, (int)std::lround(std::fabs(f.V(x, y) - ideal_chroma(im, im.v, x, y))));
        }
    EXPECT_LE(worst, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Samplings, JpegSameSize,
    testing::Values(same_size_case{640, 480, 2, 2},  // 4:2:0, rows straight into the planes
                    same_size_case{640, 360, 2, 2},  // last block reaches 8 rows beyond
                    same_size_case{1920, 1080, 2, 2},
                    same_size_case{648, 480, 2, 2},  // chroma rows not whole blocks wide
                    same_size_case{640, 480, 2, 1},  // 4:2:2: chroma rows averaged in pairs
                    same_size_case{640, 480, 1, 1},  // 4:4:4: chroma halved both ways
                    same_size_case{320, 240, 1, 2}), // 4:4:0
    [](const testing::TestParamInfo<same_size_case>& i) {
        const same_size_case& c = i.param;
        return std::to_string(c.W) + "x" + std::to_string(c.H) + "_h" + std::to_string(c.hsf) +
               "v" + std::to_string(c.vsf);
    });

// Horizontal ramps make every resampling visible as a position: the value at output
// column x tells which source position it was taken from.
struct resample_case {
    const char* name;
    int W, reqW;
    double luma_slope;  // luma = 10 + slope * source column
    double (*pos)(int); // source position expected at output column x
    int check_cols;     // columns to check (all when 0)
};

double pos_crop32(int x) { return x + 32; }
double pos_half(int x) { return 2 * x + 0.5; }
double pos_half_crop160(int x) { return 160 + 2 * x + 0.5; }
double pos_three_two(int x) { return 3 * (x / 2) + ((x & 1) ? 5.0 / 3 : 1.0 / 3); }

class JpegResample : public testing::TestWithParam<resample_case> {};

TEST_P(JpegResample, TakesTheExpectedSourceColumns)
{
    const resample_case c = GetParam();
    const int H = 32;
    yuv_image im = jt::make_image(
        c.W, H, 2, 2, [&](int x, int) { return (int)std::lround(10 + c.luma_slope * x); },
        [&](int x, int) { return (int)std::lround(10 + c.luma_slope * 2 * x); },
        [&](int x, int) { return (int)std::lround(200 - c.luma_slope * 2 * x); });
    frame420 f(c.reqW, H);
    ASSERT_EQ(decode(jt::encode(im, 98), f), 0) << c.name;
    int cols = c.check_cols ? c.check_cols : c.reqW;
    for (int y = 0; y < H; y += 7)
        for (int x = 0; x < cols; x++)
            ASSERT_NEAR(f.Y(x, y), 10 + c.luma_slope * c.pos(x), 3.0) << c.name << " x=" << x;
    // Chroma column x covers luma columns 2x and 2x + 1: the same mapping at half scale.
    for (int x = 0; x < cols / 2; x++) {
        double lpos = (c.pos(2 * x) + c.pos(2 * x + 1)) / 2; // centre in luma columns
        ASSERT_NEAR(f.U(x, 3), 10 + c.luma_slope * (lpos - 0.5), 3.5) << c.name << " x=" << x;
        ASSERT_NEAR(f.V(x, 3), 200 - c.luma_slope * (lpos - 0.5), 3.5) << c.name << " x=" << x;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, JpegResample,
    testing::Values(resample_case{"704 to 640: centred crop from 32", 704, 640, 0.25, pos_crop32, 0},
                    resample_case{"640 to 320: 2:1", 640, 320, 0.25, pos_half, 0},
                    resample_case{"1600 to 640: 2:1 and crop from 160", 1600, 640, 0.125,
                                  pos_half_crop160, 0},
                    resample_case{"960 to 640: 3:2", 960, 640, 0.2, pos_three_two, 0},
                    // 2:1 of a 4000-wide image into 2600 needs 5200 source columns:
                    // the part within the image is right, the rest repeats its edge.
                    resample_case{"4000 to 2600: 2:1 beyond the image", 4000, 2600, 0.05,
                                  pos_half, 1990}),
    [](const testing::TestParamInfo<resample_case>& i) { return "case" + std::to_string(i.index); });

TEST(JpegDecode, FramesWithoutHuffmanTablesGetTheStandardOnes)
{
    for (int vsf : {1, 2}) {
        yuv_image im = jt::make_image(
            640, 480, 2, vsf, [](int x, int y) { return (x * 7 + y * 3) & 255; },
            [](int x, int y) { return 128 + ((x + y) % 50) - 25; },
            [](int x, int y) { return 128 - ((x * y) % 40) + 20; });
        std::vector<uint8_t> full = jt::encode(im, 90);
        std::vector<uint8_t> bare = jt::strip_dht(full);
        ASSERT_TRUE(jt::has_marker(full, 0xC4));
        ASSERT_FALSE(jt::has_marker(bare, 0xC4));
        ASSERT_LT(bare.size(), full.size());
        frame420 a(640, 480), b(640, 480);
        ASSERT_EQ(decode(full, a), 0);
        ASSERT_EQ(decode(bare, b), 0) << "vsf " << vsf;
        EXPECT_EQ(a.buf, b.buf) << "vsf " << vsf;
    }
}

struct refused_case {
    const char* name;
    std::vector<uint8_t> (*make)();
    int reqW, reqH;
    const char* message;
};

std::vector<uint8_t> flat(int W, int H, int hsf, int vsf)
{
    return jt::encode(jt::make_image(
        W, H, hsf, vsf, [](int, int) { return 100; }, [](int, int) { return 120; },
        [](int, int) { return 140; }));
}

TEST(JpegDecode, RefusesImagesItCannotPlace)
{
    const refused_case cases[] = {
        {"field-sized image, not interlaced", [] { return flat(640, 240, 2, 2); }, 640, 480,
         "decode_jpeg_raw: Input is interlaced but no interlacing set"},
        {"height matches neither way", [] { return flat(640, 480, 2, 2); }, 320, 240,
         "decode_jpeg_raw: Read JPEG: requested height = 240, height of image = 480"},
        {"greyscale", [] { return jt::encode_grey(64, 64); }, 64, 64,
         "decode_jpeg_raw: Output components of JPEG image = 1, must be 3"},
        {"4:1:1", [] { return flat(64, 64, 4, 1); }, 64, 64,
         "decode_jpeg_raw: Unsupported sampling factors, hsf=(4, 1, 1) vsf=(1, 1, 1) !"},
        {"4:4:4 at a height not a multiple of 8", [] { return flat(64, 60, 1, 1); }, 64, 60,
         "decode_jpeg_raw: YUV 4:4:4 sampling, but image height 60 not dividable by 8 !"},
        {"too wide", [] { return flat(5008, 16, 2, 2); }, 5008, 16,
         "decode_jpeg_raw: Image width of 5008 exceeds max"},
        {"narrower than requested", [] { return flat(320, 240, 2, 2); }, 640, 240,
         "decode_jpeg_raw: Read JPEG: requested width = 640, width of image = 320"},
    };
    for (const refused_case& c : cases) {
        std::vector<uint8_t> j = c.make();
        frame420 f(c.reqW, c.reqH);
        jt::log_capture log;
        EXPECT_EQ(decode(j, f), -1) << c.name;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
    }
}

TEST(JpegDecode, BrokenStreamsGiveResultsNotCrashes)
{
    yuv_image im = jt::make_image(
        640, 480, 2, 2, [](int x, int y) { return 40 + (x + y) / 8; },
        [](int x, int) { return 100 + x / 8; }, [](int, int y) { return 150 - y / 8; });
    const std::vector<uint8_t> good = jt::encode(im);
    frame420 f(640, 480);

    {   // not a JPEG at all: a fatal library error, logged, result 1
        jt::log_capture log;
        std::vector<uint8_t> junk(1000, 0x55);
        EXPECT_EQ(decode(junk, f), 1);
        EXPECT_NE(log.text().find("my_error_exit: Not a JPEG file"), std::string::npos) << log.text();
    }
    EXPECT_EQ(decode({}, f), 1);
    EXPECT_EQ(decode(std::vector<uint8_t>(good.begin(), good.begin() + 100), f), 1)
        << "cut inside the header";

    {   // cut in the middle of the entropy data: one warning, and the top half is there
        jt::log_capture log;
        std::vector<uint8_t> half(good.begin(), good.begin() + good.size() / 2);
        EXPECT_EQ(decode(half, f), 0);
        EXPECT_LE(jt::max_diff(f.y(), im.y.data(), 640 * 100), 6);
        EXPECT_NE(log.text().find("my_emit_message: msg_level: -1, Corrupt JPEG data"),
                  std::string::npos) << log.text();
    }

    // Random damage to the entropy data: any result, but no fault (the sanitizer build
    // checks every access).
    std::mt19937 rng(7);
    for (int round = 0; round < 30; round++) {
        std::vector<uint8_t> bad = good;
        for (int k = 0; k < 20; k++)
            bad[600 + rng() % (bad.size() - 600)] = (uint8_t)rng();
        int r = decode(bad, f);
        EXPECT_TRUE(r == 0 || r == 1) << r;
    }
}

TEST(JpegDecode, ManyWarningsMakeTheFrameCorrupt)
{
    // Restart markers every 4 blocks, each renumbered wrongly: every one warns, far
    // more often than once per ten rows.
    std::vector<uint8_t> j;
    {
        kt::jpeg_mem_encoder e(640, 480, 3, JCS_YCbCr);
        e.c.restart_interval = 4;
        std::vector<uint8_t> row(640 * 3);
        for (int x = 0; x < 640; x++) {
            row[3 * x] = (uint8_t)(x / 4);
            row[3 * x + 1] = row[3 * x + 2] = 128;
        }
        j = e.write_rows([&](int) { return row.data(); });
    }
    int renumbered = 0;
    for (size_t i = 0; i + 1 < j.size(); i++)
        if (j[i] == 0xFF && j[i + 1] >= 0xD0 && j[i + 1] <= 0xD7) {
            j[i + 1] = (uint8_t)(0xD0 + ((j[i + 1] - 0xD0 + 3) & 7));
            renumbered++;
        }
    ASSERT_GT(renumbered, 100);
    frame420 f(640, 480);
    EXPECT_EQ(decode(j, f), 1);
}

TEST(JpegDecode, InterlacedFramesInterleaveTheirFields)
{
    auto field = [](int luma, int cb) {
        return jt::encode(jt::make_image(
            64, 16, 2, 2, [=](int, int) { return luma; }, [=](int, int) { return cb; },
            [](int, int) { return 128; }));
    };
    std::vector<uint8_t> two = field(50, 90);
    two.push_back(0xFF); // fill bytes between the images
    two.push_back(0xFF);
    std::vector<uint8_t> second = field(200, 160);
    two.insert(two.end(), second.begin(), second.end());
    for (int itype : {1, 2}) {
        frame420 f(64, 32);
        ASSERT_EQ(decode(two, f, itype), 0) << itype;
        int top = itype == 1 ? 50 : 200, bottom = itype == 1 ? 200 : 50;
        int ctop = itype == 1 ? 90 : 160, cbottom = itype == 1 ? 160 : 90;
        for (int y = 0; y < 32; y++)
            ASSERT_NEAR(f.Y(10, y), (y & 1) ? bottom : top, 2) << "itype " << itype << " row " << y;
        for (int y = 0; y < 16; y++)
            ASSERT_NEAR(f.U(5, y), (y & 1) ? cbottom : ctop, 2) << "itype " << itype << " row " << y;
    }
}

TEST(JpegDecode, CamerasDecodeAtTheSameTime)
{
    // Each thread decodes its own picture again and again; shared scratch rows would
    // mix them.
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &bad] {
            yuv_image im = jt::make_image(
                320 + 64 * t, 240, 2, 2, [=](int, int) { return 40 * (t + 1); },
                [](int, int) { return 128; }, [](int, int) { return 128; });
            std::vector<uint8_t> j = jt::encode(im);
            frame420 f(320 + 64 * t, 240);
            for (int i = 0; i < 40; i++) {
                if (decode(j, f) != 0 || jt::max_diff(f.y(), im.y.data(), im.y.size()) > 2)
                    bad[t]++;
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

} // namespace
