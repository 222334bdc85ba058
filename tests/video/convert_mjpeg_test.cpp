// mjpegtoyuv420p: the MJPEG front end finds the picture in the capture buffer, decodes
// it into the frame, and turns decoder failures into the camera's results.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jpeg_fixture.h"
#include "netcam/netcam_log_limit.h"
#include "test_util.h"
#include "video/video_convert.h"

using jt::frame420;

// The bounded log of corrupt frames, the device's in the daemon.
static netcam_log_limit lim;

namespace {

jt::yuv_image picture(int w, int h, int luma)
{
    return jt::make_image(
        w, h, 2, 1, [=](int x, int) { return luma + x % 16; }, [](int, int) { return 90; },
        [](int, int) { return 170; });
}

TEST(ConvertMjpeg, DecodesACameraFrame)
{
    // A 4:2:2 frame without Huffman tables, as such cameras send them.
    jt::yuv_image im = picture(640, 480, 60);
    std::vector<uint8_t> frame = jt::strip_dht(jt::encode(im));
    frame420 f(640, 480);
    EXPECT_EQ(mjpegtoyuv420p(f.y(), frame.data(), 640, 480, frame.size(), &lim), 0);
    EXPECT_LE(jt::max_diff(f.y(), im.y.data(), im.y.size()), 4);
    EXPECT_NEAR(f.U(100, 100), 90, 2);
    EXPECT_NEAR(f.V(100, 100), 170, 2);
}

TEST(ConvertMjpeg, GarbageBeforeTheStartMarkerIsSkipped)
{
    jt::yuv_image im = picture(64, 32, 100);
    std::vector<uint8_t> jpeg = jt::encode(im);
    std::vector<uint8_t> buf(10, 0x33);
    buf.insert(buf.end(), jpeg.begin(), jpeg.end());
    frame420 f(64, 32);
    jt::log_capture log(INF);
    EXPECT_EQ(mjpegtoyuv420p(f.y(), buf.data(), 64, 32, buf.size(), &lim), 0);
    EXPECT_NE(log.text().find("[INF] [VID] mjpegtoyuv420p: SOI position adjusted by 10 bytes."),
              std::string::npos) << log.text();
    EXPECT_LE(jt::max_diff(f.y(), im.y.data(), im.y.size()), 4);
}

TEST(ConvertMjpeg, TheLastStartMarkerWins)
{
    // The start of an older, cut-off picture, then a complete one.
    std::vector<uint8_t> old = jt::encode(picture(64, 32, 20));
    std::vector<uint8_t> cur = jt::encode(picture(64, 32, 180));
    std::vector<uint8_t> buf(old.begin(), old.begin() + old.size() / 3);
    buf.insert(buf.end(), cur.begin(), cur.end());
    frame420 f(64, 32);
    jt::log_capture log(INF);
    EXPECT_EQ(mjpegtoyuv420p(f.y(), buf.data(), 64, 32, buf.size(), &lim), 0);
    EXPECT_NE(log.text().find("SOI position adjusted by " + std::to_string(old.size() / 3) + " bytes."),
              std::string::npos) << log.text();
    EXPECT_NEAR(f.Y(0, 0), 180, 3);
}

TEST(ConvertMjpeg, FailuresBecomeResults)
{
    netcam_log_limit lim; // the first corrupt frames are logged in full
    frame420 f(64, 32);
    {   // no start marker anywhere
        std::vector<uint8_t> buf(500, 0xD8);
        jt::log_capture log;
        EXPECT_EQ(mjpegtoyuv420p(f.y(), buf.data(), 64, 32, buf.size(), &lim), 2);
        EXPECT_NE(log.text().find("[WRN] [VID] mjpegtoyuv420p: Corrupt image ... continue"),
                  std::string::npos) << log.text();
    }
    {   // a start marker and nothing decodable after it
        std::vector<uint8_t> buf = {0x00, 0xFF, 0xD8, 0xFF, 0x00, 0x12, 0x34, 0x56};
        jt::log_capture log;
        EXPECT_EQ(mjpegtoyuv420p(f.y(), buf.data(), 64, 32, buf.size(), &lim), 2);
        EXPECT_NE(log.text().find("Corrupt image ... continue"), std::string::npos) << log.text();
    }
    {   // tiny and empty buffers
        uint8_t one[1] = {0xFF};
        EXPECT_EQ(mjpegtoyuv420p(f.y(), one, 64, 32, 1, &lim), 2);
        EXPECT_EQ(mjpegtoyuv420p(f.y(), one, 64, 32, 0, &lim), 2);
        uint8_t two[2] = {0xFF, 0xD8};
        EXPECT_EQ(mjpegtoyuv420p(f.y(), two, 64, 32, 2, &lim), 2);
    }
    {   // a picture of another size is refused, not corrupt
        std::vector<uint8_t> other = jt::encode(picture(128, 64, 50));
        EXPECT_EQ(mjpegtoyuv420p(f.y(), other.data(), 64, 32, other.size(), &lim), -1);
    }
    {   // cut short in the entropy data: decodes with what is there
        std::vector<uint8_t> whole = jt::encode(picture(64, 32, 50));
        std::vector<uint8_t> cut(whole.begin(), whole.end() - 40);
        EXPECT_EQ(mjpegtoyuv420p(f.y(), cut.data(), 64, 32, cut.size(), &lim), 0);
    }
}

// A camera that sends nothing but corrupt frames: a few warnings, then they are
// counted (a critical line at every frame before).
TEST(ConvertMjpeg, CorruptFramesAreWarnedAboutAFewTimes)
{
    netcam_log_limit lim;
    frame420 f(64, 32);
    jt::log_capture log;
    for (int i = 0; i < 100; i++) {
        std::vector<uint8_t> buf(500, 0xD8);
        ASSERT_EQ(mjpegtoyuv420p(f.y(), buf.data(), 64, 32, buf.size(), &lim), 2);
    }
    const std::string text = log.text();
    EXPECT_EQ(kt::occurrences(text, "[WRN] [VID] mjpegtoyuv420p: Corrupt image ... continue"), 3u) << text;
    EXPECT_EQ(kt::occurrences(text, "[WRN] [VID] mjpegtoyuv420p: this failure keeps coming back"), 1u)
        << text;
    EXPECT_EQ(text.find("[CRT]"), std::string::npos) << text;
}

} // namespace
