// Bayer demosaic and the Sonix compressed Bayer decoder: flat colours stay flat,
// hand-coded streams decode to hand-worked pixels, short input is never read beyond.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "video/video_convert.h"

namespace {

// A mosaic of one colour: blue at even rows and columns, red at odd ones, green
// elsewhere.
std::vector<uint8_t> flat_mosaic(int w, int h, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> m((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            m[(size_t)y * w + x] = ((y & 1) == 0 && (x & 1) == 0) ? b
                                   : ((y & 1) && (x & 1))         ? r
                                                                  : g;
    return m;
}

TEST(ConvertBayer, FlatColourDemosaicsToThatColour)
{
    const std::pair<int, int> sizes[] = {{2, 2}, {8, 6}, {64, 48}, {640, 480}};
    for (auto [w, h] : sizes) {
        std::vector<uint8_t> m = flat_mosaic(w, h, 200, 100, 50);
        std::vector<uint8_t> rgb((size_t)w * h * 3, 0);
        bayer2rgb24(rgb.data(), m.data(), w, h);
        for (int i = 0; i < w * h; i++) {
            ASSERT_EQ(rgb[3 * i], 200) << w << "x" << h << " pixel " << i;
            ASSERT_EQ(rgb[3 * i + 1], 100) << w << "x" << h << " pixel " << i;
            ASSERT_EQ(rgb[3 * i + 2], 50) << w << "x" << h << " pixel " << i;
        }
    }
}

TEST(ConvertBayer, NeighboursAreAveragedBySite)
{
    // A flat mosaic with one brighter red site at (3, 3): its value reaches the blue and
    // green sites around it through the averages of the red channel.
    const int w = 8, h = 8;
    std::vector<uint8_t> m = flat_mosaic(w, h, 0, 0, 40);
    m[3 * w + 3] = 200;
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    bayer2rgb24(rgb.data(), m.data(), w, h);
    auto red = [&](int x, int y) { return rgb[3 * ((size_t)y * w + x) + 2]; };
    EXPECT_EQ(red(3, 3), 200);
    EXPECT_EQ(red(2, 2), (200 + 3 * 40) / 4); // blue site: mean of four diagonals
    EXPECT_EQ(red(3, 2), (200 + 40) / 2);     // green site of a blue row: above and below
    EXPECT_EQ(red(2, 3), (200 + 40) / 2);     // green site of a red row: left and right
    EXPECT_EQ(red(5, 5), 40);
    EXPECT_EQ(red(0, 0), 40); // corner: the red diagonally below
}

// The colour of site (x, y) in each layout, by the colours of rows 0 and 1.
int site_colour(int order, int x, int y) // 0 blue, 1 green, 2 red
{
    static const int layouts[4][2][2] = {
        {{0, 1}, {1, 2}}, // BGGR
        {{1, 0}, {2, 1}}, // GBRG
        {{1, 2}, {0, 1}}, // GRBG
        {{2, 1}, {1, 0}}, // RGGB
    };
    return layouts[order][y & 1][x & 1];
}

TEST(ConvertBayer, EveryLayoutRecoversTheScene)
{
    // A scene whose three channels are different linear ramps: interpolation of a ramp
    // is exact, so inner pixels come back within rounding; on the outer rows and
    // columns a neighbour stands in for the missing side, one ramp step off at most.
    // A wrong layout would swap the channels everywhere.
    const int w = 32, h = 24;
    auto chan = [](int c, int x, int y) {
        return c == 0 ? 20 + 4 * x : c == 1 ? 60 + 5 * y : 200 - 3 * x - 2 * y;
    };
    for (int order : {BAYER_BGGR, BAYER_GBRG, BAYER_GRBG, BAYER_RGGB}) {
        std::vector<uint8_t> m((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                m[(size_t)y * w + x] = (uint8_t)chan(site_colour(order, x, y), x, y);
        std::vector<uint8_t> rgb((size_t)w * h * 3);
        bayer2rgb24_order(rgb.data(), m.data(), w, h, order);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                int tol = border ? 8 : 1;
                for (int c = 0; c < 3; c++)
                    ASSERT_NEAR(rgb[3 * ((size_t)y * w + x) + c], chan(c, x, y), tol)
                        << "order " << order << " channel " << c << " at " << x << "," << y;
            }
    }
}

TEST(ConvertBayer, ShortMosaicIsRefused)
{
    std::vector<uint8_t> m = flat_mosaic(16, 8, 1, 2, 3);
    m.resize(16 * 8 - 1);
    std::vector<uint8_t> rgb(16 * 8 * 3, 7);
    jt::log_capture log;
    EXPECT_EQ(bayer2rgb24_n(rgb.data(), m.data(), m.size(), 16, 8), 1);
    EXPECT_NE(log.text().find("bayer2rgb24: Bayer frame of 127 bytes is shorter than 16x8"),
              std::string::npos) << log.text();
    EXPECT_EQ(rgb[0], 7);
    m.push_back(3);
    EXPECT_EQ(bayer2rgb24_n(rgb.data(), m.data(), m.size(), 16, 8), 0);
    EXPECT_EQ(rgb[0], 1);
}

// Bits written most significant first, as the decoder reads them.
struct bit_writer {
    std::vector<uint8_t> bytes;
    int nbits = 0;
    void put(const std::string& bits)
    {
        for (char c : bits) {
            if (nbits % 8 == 0)
                bytes.push_back(0);
            if (c == '1')
                bytes.back() |= (uint8_t)(0x80 >> (nbits % 8));
            nbits++;
        }
    }
    void byte(int v)
    {
        std::string s;
        for (int i = 7; i >= 0; i--)
            s += ((v >> i) & 1) ? '1' : '0';
        put(s);
    }
};

TEST(ConvertSonix, HandCodedStreamDecodes)
{
    // 4 x 4 pixels; each code's effect worked out by hand.
    bit_writer bw;
    bw.byte(0x80), bw.byte(0x40), bw.put("0"), bw.put("100");         // row 0
    bw.byte(10), bw.byte(250), bw.put("11001"), bw.put("11001");      // row 1
    bw.put("101"), bw.put("11100101"), bw.put("1101"), bw.put("1111"); // row 2
    bw.put("110000"), bw.put("11000111"), bw.put("0"), bw.put("0");   // row 3
    const int expected[16] = {
        0x80, 0x40, 0x80, 0x44, // plain, plain, left2 + 0, left2 + 4
        10,   250,  30,   255,  // plain, plain, left2 + 20, 250 + 20 limited
        124,  80,   137,  63,   // up2 - 4, absolute 0x50, (124 + 128) / 2 + 11, (80 + 68) / 2 - 11
        0,    250,  15,   252,  // 10 - 20 limited, up2 + 0, (0 + 30) / 2, (250 + 255) / 2
    };
    std::vector<uint8_t> out(16, 0);
    EXPECT_EQ(sonix_decompress_n(out.data(), bw.bytes.data(), bw.bytes.size(), 4, 4), 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out[i], expected[i]) << "pixel " << i;
}

TEST(ConvertSonix, FrameOfLongestCodesReadsNoByteBeyondIt)
{
    // Every pixel an 8-bit absolute code: the stream fills exactly width x height
    // bytes, the most a frame can take. The buffer is exactly that long (the sanitizer
    // build catches a read of the byte after it).
    const int w = 32, h = 8;
    std::vector<uint8_t> in((size_t)w * h, 0xE7); // rows 0/1 open with 0xE7 as plain value
    std::vector<uint8_t> out((size_t)w * h, 0);
    EXPECT_EQ(sonix_decompress(out.data(), in.data(), w, h), 0);
    EXPECT_EQ(out[0], 0xE7);
    EXPECT_EQ(out[2], 0x70);
    EXPECT_EQ(out[(size_t)w * h - 1], 0x70);
}

TEST(ConvertSonix, StreamEndingEarlyIsReportedAndBounded)
{
    const int w = 16, h = 8;
    bit_writer bw;
    bw.byte(100), bw.byte(120), bw.put("100"); // then the stream stops
    std::vector<uint8_t> out((size_t)w * h, 0);
    jt::log_capture log;
    EXPECT_EQ(sonix_decompress_n(out.data(), bw.bytes.data(), bw.bytes.size(), w, h), 1);
    EXPECT_NE(log.text().find("sonix_decompress: Compressed frame of 3 bytes ends before its 16x8 picture"),
              std::string::npos) << log.text();
    EXPECT_EQ(out[2], 104);
    EXPECT_EQ(out[4], 104); // missing codes read as zero bits: no change to the prediction
}

} // namespace
