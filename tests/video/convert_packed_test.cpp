// Packed and planar 4:2:2 and three-byte colour into planar 4:2:0, checked against
// frames of known values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jpeg_fixture.h"
#include "video/video_convert.h"

using jt::frame420;

namespace {

// A packed 4:2:2 frame in the given byte order whose samples are known functions of
// the position: luma (x, row), U and V of pixel pair j in each row.
struct packed_frame {
    int w, h;
    std::vector<uint8_t> bytes;
};

int luma_at(int x, int r) { return (x * 3 + r * 17) & 255; }
int u_at(int j, int r) { return 10 + j % 100 + (r & 1) * 3 + (r / 2) % 50 * 2; }
int v_at(int j, int r) { return 250 - j % 100 - (r & 1) * 4 - (r / 2) % 50; }

packed_frame make_packed(int w, int h, bool uyvy)
{
    packed_frame f{w, h, std::vector<uint8_t>((size_t)w * h * 2)};
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w / 2; j++) {
            uint8_t* p = &f.bytes[(size_t)r * w * 2 + 4 * j];
            uint8_t y0 = (uint8_t)luma_at(2 * j, r), y1 = (uint8_t)luma_at(2 * j + 1, r);
            uint8_t u = (uint8_t)u_at(j, r), v = (uint8_t)v_at(j, r);
            if (uyvy) {
                p[0] = u, p[1] = y0, p[2] = v, p[3] = y1;
            } else {
                p[0] = y0, p[1] = u, p[2] = y1, p[3] = v;
            }
        }
    return f;
}

TEST(ConvertPacked, YuyvEightByTwo)
{
    // Y0 U Y1 V: luma 1..16, U of the top row 10, 20, 30, 40 and of the bottom row
    // 11, 21, 31, 41 (means 10.5 ... rounded down), V 200/100.
    std::vector<uint8_t> src = {
        1,  10, 2,  200, 3,  20, 4,  200, 5,  30, 6,  200, 7,  40, 8,  200,
        9,  11, 10, 100, 11, 21, 12, 100, 13, 31, 14, 100, 15, 41, 16, 100,
    };
    frame420 f(8, 2);
    conv_yuv422to420p(f.y(), src.data(), 8, 2);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(f.buf[i], i + 1) << i;
    const int cb[] = {10, 20, 30, 40};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(f.U(j, 0), cb[j]) << j;
        EXPECT_EQ(f.V(j, 0), 150) << j;
    }
}

// Widths that take the vector loop, its scalar tail, and neither.
class ConvertPackedSizes : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ConvertPackedSizes, YuyvAndUyvyGiveTheKnownPlanes)
{
    const int w = GetParam().first, h = GetParam().second;
    for (bool uyvy : {false, true}) {
        packed_frame src = make_packed(w, h, uyvy);
        frame420 f(w, h);
        if (uyvy)
            conv_uyvyto420p(f.y(), src.bytes.data(), w, h);
        else
            conv_yuv422to420p(f.y(), src.bytes.data(), w, h);
        for (int r = 0; r < h; r++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(f.Y(x, r), luma_at(x, r)) << "uyvy " << uyvy << " at " << x << "," << r;
        for (int k = 0; k < h / 2; k++)
            for (int j = 0; j < w / 2; j++) {
                // Rows 2k and 2k + 1 differ by 3 in U and 4 in V: the mean rounds down.
                ASSERT_EQ(f.U(j, k), u_at(j, 2 * k) + 1) << "uyvy " << uyvy << " at " << j << "," << k;
                ASSERT_EQ(f.V(j, k), v_at(j, 2 * k) - 2) << "uyvy " << uyvy << " at " << j << "," << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ConvertPackedSizes,
                         testing::Values(std::make_pair(8, 2), std::make_pair(40, 4),
                                         std::make_pair(64, 6), std::make_pair(200, 8),
                                         std::make_pair(640, 480)),
                         [](const testing::TestParamInfo<std::pair<int, int>>& i) {
                             return std::to_string(i.param.first) + "x" + std::to_string(i.param.second);
                         });

TEST(ConvertPacked, Planar422AveragesChromaRows)
{
    const int w = 16, h = 4;
    std::vector<uint8_t> src((size_t)w * h * 2);
    for (int i = 0; i < w * h; i++)
        src[i] = (uint8_t)i;
    uint8_t* u = src.data() + w * h;
    uint8_t* v = u + (w / 2) * h;
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w / 2; j++) {
            u[r * (w / 2) + j] = (uint8_t)(20 * r + j);  // rows 0, 20, 40, 60
            v[r * (w / 2) + j] = (uint8_t)(200 - 5 * r); // rows 200, 195, 190, 185
        }
    frame420 f(w, h);
    conv_yuv422pto420p(f.y(), src.data(), w, h);
    for (int i = 0; i < w * h; i++)
        ASSERT_EQ(f.buf[i], i);
    for (int j = 0; j < w / 2; j++) {
        EXPECT_EQ(f.U(j, 0), 10 + j);
        EXPECT_EQ(f.U(j, 1), 50 + j);
        EXPECT_EQ(f.V(j, 0), 197);
        EXPECT_EQ(f.V(j, 1), 187);
    }
}

struct colour_case {
    const char* name;
    uint8_t r, g, b;
    int y, cb, cr;
};

TEST(ConvertRgb, FlatColoursGiveTheirYuv)
{
    // Saturated red and green reach beyond 255 and below 0 in Cr: limited, not wrapped.
    const colour_case cases[] = {
        {"white", 255, 255, 255, 254, 128, 128}, {"black", 0, 0, 0, 0, 128, 128},
        {"grey", 128, 128, 128, 127, 128, 128},  {"red", 255, 0, 0, 76, 88, 255},
        {"green", 0, 255, 0, 149, 52, 0},        {"blue", 0, 0, 255, 29, 236, 100},
    };
    for (const colour_case& c : cases) {
        const int w = 8, h = 4;
        std::vector<uint8_t> bgr((size_t)w * h * 3);
        for (int i = 0; i < w * h; i++) {
            bgr[3 * i] = c.b;
            bgr[3 * i + 1] = c.g;
            bgr[3 * i + 2] = c.r;
        }
        frame420 f(w, h);
        std::fill(f.buf.begin(), f.buf.end(), 0x5A); // chroma is not cleared by the caller
        conv_rgb24toyuv420p(f.y(), bgr.data(), w, h);
        for (int i = 0; i < w * h; i++)
            ASSERT_EQ(f.buf[i], c.y) << c.name;
        for (int k = 0; k < h / 2; k++)
            for (int j = 0; j < w / 2; j++) {
                ASSERT_EQ(f.U(j, k), c.cb) << c.name;
                ASSERT_EQ(f.V(j, k), c.cr) << c.name;
            }
    }
}

TEST(ConvertRgb, ChromaIsTheMeanOfEachBlock)
{
    // Left block: two white and two black pixels give white's and black's mean chroma
    // (both neutral); right block: a blue column next to a black one.
    const int w = 4, h = 2;
    const uint8_t px[h][w][3] = {
        {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 0}},
    };
    frame420 f(w, h);
    conv_rgb24toyuv420p(f.y(), (uint8_t*)px, w, h);
    EXPECT_EQ(f.Y(0, 0), 254);
    EXPECT_EQ(f.Y(1, 0), 0);
    EXPECT_EQ(f.Y(2, 0), 29); // byte 0 is blue
    EXPECT_EQ(f.U(0, 0), 128);
    EXPECT_EQ(f.V(0, 0), 128);
    // Two blue pixels contribute 59 each, two black ones 32 each.
    EXPECT_EQ(f.U(1, 0), 2 * 59 + 2 * 32);
    EXPECT_EQ(f.V(1, 0), 2 * 25 + 2 * 32);
}

} // namespace
