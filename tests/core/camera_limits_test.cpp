// Options that size a camera's buffers, set far out of range: the camera runs with a
// value it can hold and the log names the option and the value used.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "camera/camera_limits.h"
#include "loop_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct Limit {
    const char* option;
    conf_word<int> config::*field;
    int value, used;
};

const Limit limits[] = {
    {"framerate", &config::frame_limit, 300000000, 100},
    {"framerate", &config::frame_limit, 100, 100},
    {"width", &config::width, 100000, 8192},
    {"height", &config::height, -480, 8},
    {"pre_capture", &config::pre_capture, 2000000000, 999},
    {"pre_capture", &config::pre_capture, -3, 0},
    {"minimum_motion_frames", &config::minimum_motion_frames, 2000000000, 1000},
};

TEST(CameraLimits, OutOfRangeValuesAreClampedAndNamed)
{
    for (const Limit& l : limits) {
        SCOPED_TRACE(std::string(l.option) + " " + std::to_string(l.value));
        kt::LoopFixture f;
        f.cnt.conf.*l.field = l.value;
        int before = f.count("Option " + std::string(l.option));
        bool out = l.value != l.used;
        EXPECT_EQ(camera_limit_options(&f.cnt), out ? 1 : 0);
        EXPECT_EQ(f.cnt.conf.*l.field, l.used);
        EXPECT_EQ(f.count("Option " + std::string(l.option) + " " + std::to_string(l.value) +
                          " is out of range"),
                  before + (out ? 1 : 0));
        EXPECT_EQ(camera_limit_options(&f.cnt), 0); // logged once, not at every turn
    }
}

// A ring that would take more memory than allowed keeps the motion frames and shortens
// the pre-capture.
TEST(CameraLimits, RingMemoryIsBounded)
{
    kt::LoopFixture f;
    images_set_geometry(&f.cnt.imgs, 3840, 2160, VIDEO_PALETTE_YUV420P); // 12 MB pictures
    f.cnt.conf.pre_capture = 500;
    f.cnt.conf.minimum_motion_frames = 5;
    EXPECT_EQ(camera_limit_options(&f.cnt), 1);
    const long long fit = CAMERA_MAX_RING_MIB * 1024 * 1024 / f.cnt.imgs.size;
    EXPECT_EQ(f.cnt.conf.minimum_motion_frames, 5);
    EXPECT_EQ(f.cnt.conf.pre_capture + 5, fit);
    EXPECT_EQ(f.count("using pre_capture " + std::to_string(fit - 5)), 1);
    images_set_geometry(&f.cnt.imgs, 48, 48, VIDEO_PALETTE_YUV420P); // for the fixture's end
}

// The frame sizes are counted without overflow: a side beyond the bounds leaves the
// geometry as it was (60000 x 60000 used to wrap round to a negative frame size), the
// largest sizes come out exact, and the ring is never built past its byte bound.
TEST(CameraLimits, GeometryAndRingAreCountedWithoutOverflow)
{
    kt::LoopFixture f(64, 48);
    images& imgs = f.cnt.imgs;
    struct Case {
        int width, height, type;
        long long size; // -1: refused
    };
    const Case cases[] = {
        {60000, 60000, VIDEO_PALETTE_YUV420P, -1},
        {8193, 8, VIDEO_PALETTE_YUV420P, -1},
        {0, 240, VIDEO_PALETTE_YUV420P, -1},
        {320, -240, VIDEO_PALETTE_YUV420P, -1},
        {8192, 8192, VIDEO_PALETTE_YUV420P, 8192LL * 8192 * 3 / 2},
        {8192, 8192, VIDEO_PALETTE_GREY, 8192LL * 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        images_set_geometry(&imgs, 64, 48, VIDEO_PALETTE_YUV420P);
        EXPECT_EQ(images_set_geometry(&imgs, c.width, c.height, c.type), c.size < 0 ? -1 : 0);
        EXPECT_EQ(imgs.size, c.size < 0 ? 64 * 48 * 3 / 2 : c.size);
        EXPECT_EQ(imgs.width, c.size < 0 ? 64 : c.width);
    }
    images_set_geometry(&imgs, 64, 48, VIDEO_PALETTE_YUV420P);

    // The ring of the fixture's pictures: within the byte bound it grows, past it (or
    // for a frame size never set) it stays as it is.
    image_ring_resize(&f.cnt, 3);
    EXPECT_EQ(imgs.image_ring_size, 3);
    imgs.image_ring_in = 2; // the last entry both sizes share: a resize may go ahead
    const int past = (int)(CAMERA_MAX_RING_MIB * 1024 * 1024 / (8192LL * 8192 * 3 / 2)) + 1;
    const int saved = imgs.size;
    imgs.size = 8192 * 8192 * 3 / 2;
    image_ring_resize(&f.cnt, past);
    EXPECT_EQ(imgs.image_ring_size, 3);
    imgs.size = 0;
    image_ring_resize(&f.cnt, 4);
    EXPECT_EQ(imgs.image_ring_size, 3);
    imgs.size = saved;
    image_ring_resize(&f.cnt, CAMERA_MAX_RING + 1);
    EXPECT_EQ(imgs.image_ring_size, 3);
}

// Sizes from outside are held to the bounds of the width and height options, both
// sides, whatever their product.
TEST(CameraLimits, SizeCheckOfPicturesFromOutside)
{
    char why[160];
    struct Case {
        long long width, height;
        const char* why; // nullptr: accepted
    };
    const Case cases[] = {
        {8, 8, nullptr},
        {8192, 8192, nullptr},
        {60000, 60000, "larger than 8192x8192, the largest picture a camera may have"},
        {8193, 8, "larger than 8192x8192, the largest picture a camera may have"},
        {1LL << 40, 1LL << 40, "larger than 8192x8192, the largest picture a camera may have"},
        {320, 4, "smaller than 8x8, the smallest picture a camera may have"},
        {-320, 240, "smaller than 8x8, the smallest picture a camera may have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        why[0] = '\0';
        EXPECT_EQ(camera_size_check(c.width, c.height, why, sizeof(why)), c.why ? -1 : 0);
        EXPECT_STREQ(why, c.why ? c.why : "");
    }
}

// The daemon keeps running with each such value in a camera's file; before, the first
// turn asked for an impossible buffer and the process ended.
TEST(CameraLimits, DaemonOutlivesOneCamerasTypo)
{
    const char* lines[] = {"framerate 300000000", "pre_capture 2000000000",
                           "minimum_motion_frames 2000000000", "width 100000\nheight 100000"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        kt::TempDir dir;
        kt::write_file(dir.file("cam1.conf"), std::string(line) + "\n");
        kt::write_file(dir.file("kestal.conf"), "log_level 9\nvideodevice " + dir.file("none") +
                                                    "\nthread " + dir.file("cam1.conf") + "\n");
        std::string log = dir.file("kestal.log");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        // A frame loop turn has run with the buffers sized.
        ASSERT_TRUE(kt::wait_for_text(log, "vid_return_code", 15s)) << kt::read_file(log);
        EXPECT_TRUE(d.running());
        std::string option = std::string(line).substr(0, std::string(line).find(' '));
        // Refused where the file is read (the option table's bounds), or held in range
        // where the buffers are sized.
        bool refused = d.stderr_text().find(option + ": ") != std::string::npos &&
                       d.stderr_text().find("is out of bounds") != std::string::npos;
        bool clamped = kt::read_file(log).find("Option " + option + " ") != std::string::npos;
        EXPECT_TRUE(refused || clamped) << d.stderr_text() << kt::read_file(log);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(15s), 0);
    }
}

} // namespace
