// The built daemon with an ffmpeg network camera: pictures of motion are saved, the
// camera goes away and comes back, and pictures of new motion are saved again without
// a restart of the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

size_t jpegs(const std::string& dir)
{
    size_t n = 0;
    for (const std::string& f : kt::list_files(dir))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0)
            n++;
    return n;
}

TEST(NetcamDaemon, SavesMotionBeforeAndAfterTheCameraComesBack)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string pics = dir.file("pics");
    int port = kt::free_port();
    auto cam = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port, 64, 120), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));

    kt::write_file(dir.file("kestal.conf"),
                   "netcam_url http://camuser:Pw0rd@127.0.0.1:" + std::to_string(port) + "/cam.mjpg\n"
                   "framerate 5\nthreshold 300\nevent_gap 1\noutput_pictures on\n"
                   "ffmpeg_output_movies off\nlog_level 5\n"
                   "target_dir " + pics + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for([&] { return jpegs(pics) >= 3; }, 20s)) << kt::read_file(log);

    // Gone for longer than the reconnect pause.
    cam.reset();
    ASSERT_TRUE(kt::wait_for_text(log, "re-opening camera (streaming)", 10s)) << kt::read_file(log);
    usleep(6000 * 1000);
    size_t before = jpegs(pics);
    cam = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port, 64, 120), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    ASSERT_TRUE(kt::wait_for_text(log, "camera re-connected", 15s)) << kt::read_file(log);
    EXPECT_TRUE(kt::wait_for([&] { return jpegs(pics) >= before + 3; }, 20s)) << kt::read_file(log);
    EXPECT_TRUE(d.running());

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string text = kt::read_file(log);
    EXPECT_EQ(text.find("Pw0rd"), std::string::npos) << "credentials never logged";
    EXPECT_EQ(text.find("No response from camera handler"), std::string::npos);
}

} // namespace
