// The built daemon end to end on the simulated device (the preload library).
#include <gtest/gtest.h>
#include <signal.h>

#include <stdlib.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Runs the built daemon as a separate process on a simulated camera and judges it from outside.
// start() writes the configuration into a temporary directory, adds the preload library to the
// environment and launches the daemon; a test then polls the log and the device trace, sends
// SIGTERM and checks the exit status. Both texts are read from disk at each call, so a check made
// while the daemon runs has to poll or follow a wait. dir is declared before the paths built from
// it, and d last, so d is destroyed before dir.
struct SimcamDaemon : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string trace = dir.file("simcam.trace");
    kt::Daemon d;

    // env is taken by value, so the additions stay out of the caller's list. The configuration has
    // to be on disk before the launch, because the daemon gets its path with -c.
    bool start(const std::string& conf, std::vector<std::string> env)
    {
        kt::write_file(dir.file("kestal.conf"), conf);
        env.push_back(std::string("LD_PRELOAD=") + KESTAL_SIMCAM_LIB);
        env.push_back("KESTAL_SIMCAM_TRACE=" + trace);
        // a daemon built with AddressSanitizer wants its runtime first in the list
        const char* asan = getenv("ASAN_OPTIONS");
        // Options already set are kept and joined with a colon: "detect_leaks=0" becomes
        // "detect_leaks=0:verify_asan_link_order=0". An unset and an empty variable both give the
        // bare option.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}, env);
    }
    std::string text() const { return kt::read_file(log); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    // Matches a whole trace line, so "SYNC 1" is not found in "SYNC 10". The newline put in front
    // lets the first line match too; a last line still without its newline does not count.
    bool traced(const std::string& s) const
    {
        return ("\n" + kt::read_file(trace)).find("\n" + s + "\n") != std::string::npos;
    }
};

TEST_F(SimcamDaemon, OneCameraCapturesAndClosesTheDevice)
{
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n",
                      {"KESTAL_SIMCAM_FORMATS=YUYV,YU12", "KESTAL_SIMCAM_SIZE=320x240"}));
    ASSERT_TRUE(kt::wait_for_text(log, "vid_v4lx_start: Using V4L2", 10s)) << text();
    ASSERT_TRUE(kt::wait_for_text(log, "started , motion detection Enabled", 10s)) << text();
    // The trace is written by another process, so the request may show up later than the log line
    // above.
    EXPECT_TRUE(kt::wait_for([&] { return traced("STREAMON"); }, 5s));
    EXPECT_TRUE(has("v4l2_do_set_pix_format: Using palette YU12 (320x240)")) << text();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string t = text();
    EXPECT_NE(t.find("vid_close: Closing video device /dev/video0"), std::string::npos) << t;
    // The two searches cover both orders of the tags, module before level and level before module.
    EXPECT_EQ(t.find("[VID] [ERR]"), std::string::npos) << t;
    EXPECT_EQ(t.find("] [ERR] [VID]"), std::string::npos) << t;
    EXPECT_EQ(t.find("Error capturing first image"), std::string::npos) << t;
    EXPECT_TRUE(traced("STREAMOFF"));
    EXPECT_TRUE(traced("CLOSE /dev/video0"));
}

TEST_F(SimcamDaemon, FirstGenerationDeviceCapturesInItsPalette)
{
    // a grey device that offers only the first-generation interface, two frames mapped
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n",
                      {"KESTAL_SIMCAM_V4L1=1", "KESTAL_SIMCAM_MONOCHROME=1",
                       "KESTAL_SIMCAM_SIZE=320x240"}));
    ASSERT_TRUE(kt::wait_for_text(log, "vid_v4lx_start: Using V4L1", 10s)) << text();
    EXPECT_TRUE(has("v4l_start: Using VIDEO_PALETTE_GREY palette")) << text();
    ASSERT_TRUE(kt::wait_for_text(log, "started , motion detection Enabled", 10s)) << text();
    // Frames are numbered from 0, so a wait on frame 1 shows that the second mapped frame is in
    // use as well.
    EXPECT_TRUE(kt::wait_for([&] { return traced("SYNC 1"); }, 10s)) << kt::read_file(trace);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string t = text();
    EXPECT_EQ(t.find("Error capturing first image"), std::string::npos) << t;
    EXPECT_EQ(t.find("sync error"), std::string::npos) << t;
    EXPECT_TRUE(traced("MUNMAP"));
    EXPECT_TRUE(traced("CLOSE /dev/video0"));
}

TEST_F(SimcamDaemon, TwoCamerasShareTheDeviceOnTwoInputs)
{
    kt::write_file(dir.file("cam1.conf"), "input 0\n");
    kt::write_file(dir.file("cam2.conf"), "input 1\n");
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\nthread " +
                          dir.file("cam1.conf") + "\nthread " + dir.file("cam2.conf") + "\n",
                      {"KESTAL_SIMCAM_FORMATS=YU12", "KESTAL_SIMCAM_SIZE=320x240",
                       "KESTAL_SIMCAM_INPUTS=camera,camera"}));
    ASSERT_TRUE(kt::wait_for([&] {
        std::string t = text();
        return t.find("Thread 1 started") != std::string::npos &&
               t.find("Thread 2 started") != std::string::npos;
    }, 10s)) << text();
    // Both cameras have the same videodevice and differ only in input, so the one device has to be
    // switched between 0 and 1.
    EXPECT_TRUE(kt::wait_for([&] { return traced("S_INPUT 0") && traced("S_INPUT 1"); }, 10s))
        << kt::read_file(trace);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string t = text();
    // The first camera to stop only gives up its share; the device is closed when the last user
    // leaves.
    EXPECT_NE(t.find("Still 1 users of video device /dev/video0, so we don't close it now"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("vid_close: Closing video device /dev/video0"), std::string::npos);
    std::string tr = kt::read_file(trace);
    // The first and the last hit are at the same place when the text occurs once; a second open by
    // the other camera would move the last one.
    EXPECT_EQ(tr.find("OPEN /dev/video0"), tr.rfind("OPEN /dev/video0")) << "opened once";
}

TEST_F(SimcamDaemon, DeviceThatIsNotThereLeavesTheCameraRunning)
{
    ASSERT_TRUE(start("videodevice /dev/video7\nwidth 320\nheight 240\nframerate 10\n",
                      {"KESTAL_SIMCAM_PATHS=/dev/video0"}));
    // A camera that cannot open its device is no reason to exit: the daemon goes on until SIGTERM
    // and still ends with status 0.
    ASSERT_TRUE(kt::wait_for_text(log, "Could not fetch initial image from camera", 10s)) << text();
    EXPECT_TRUE(has("vid_v4lx_start: Failed to open video device /dev/video7"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

TEST_F(SimcamDaemon, DeviceThatStopsDeliveringKeepsTheDaemonRunning)
{
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n",
                      {"KESTAL_SIMCAM_FORMATS=YU12", "KESTAL_SIMCAM_STOP_AFTER=5"}));
    // After five frames the dequeue fails with EIO. That does not end the daemon, and the device
    // is still closed at shutdown.
    ASSERT_TRUE(kt::wait_for_text(log, "v4l2_next: VIDIOC_DQBUF: EIO", 10s)) << text();
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    EXPECT_TRUE(has("vid_close: Closing video device /dev/video0"));
}

TEST_F(SimcamDaemon, DeviceThatVanishesIsClosedAndRetried)
{
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n",
                      {"KESTAL_SIMCAM_FORMATS=YUYV", "KESTAL_SIMCAM_VANISH_AFTER=8"}));
    // No signal has been sent yet, so this close is the daemon's own answer to the loss of the
    // device.
    ASSERT_TRUE(kt::wait_for_text(log, "vid_close: Closing video device /dev/video0", 10s))
        << text();
    // the frame loop opens it again later; the device is gone, so that fails
    ASSERT_TRUE(kt::wait_for_text(log, "Failed to open video device /dev/video0", 15s)) << text();
    EXPECT_TRUE(traced("VANISHED /dev/video0"));
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

// A device whose every other frame is corrupt: the frames are warned about a few times
// and then counted, not logged at every frame at the critical level. About 5 s.
TEST_F(SimcamDaemon, CorruptFramesAreWarnedAboutAFewTimes)
{
    // log_level 8 brings out the per-frame notes counted below. With every second frame corrupt,
    // twenty of them take about forty frames, some 4 s at 10 frames a second, well inside the 15 s
    // limit.
    ASSERT_TRUE(start("videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\nlog_level 8\n",
                      {"KESTAL_SIMCAM_FORMATS=MJPG", "KESTAL_SIMCAM_CORRUPT_EVERY=2"}));
    // Twenty corrupt frames; the frame loop notes each one below the default level.
    ASSERT_TRUE(kt::wait_for([&] { return kt::occurrences(text(), "vid_return_code 2") >= 20; }, 15s))
        << text();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string t = text();
    EXPECT_EQ(kt::occurrences(t, "] mjpegtoyuv420p: Corrupt image ... continue"), 3u) << t;
    EXPECT_EQ(kt::occurrences(t, "] mjpegtoyuv420p: this failure keeps coming back"), 1u) << t;
    // Each at WRN, and the summary of the rest at the close.
    static const std::regex warned(R"(\[WRN\] \[VID\] \[[^\]]*\] mjpegtoyuv420p: )");
    // Three single warnings, one notice that the failure keeps coming back and one summary make 5,
    // however many frames were corrupt.
    EXPECT_EQ(std::distance(std::sregex_iterator(t.begin(), t.end(), warned), std::sregex_iterator()),
              5) << t;
    EXPECT_EQ(t.find("[CRT]"), std::string::npos) << t;
}

} // namespace
