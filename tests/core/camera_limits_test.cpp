// Options that size a camera's buffers, set far out of range: the camera runs with a
// value it can hold and the log names the option and the value used.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "loop_fixture.h"
#include "core/camera_limits.h"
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
