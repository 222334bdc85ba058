// The built daemon on a scene with still periods: a box that moves, stands still and
// moves again makes one event per movement, on the simulated device and on an HTTP
// camera alike.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Both cameras show the same scene at 320x240 and 10 frames a second: a grey
// background and a bright 32x24 box that moves 8 pixels a frame for 2 s, stands still
// for 16 s, jumps back to its start and moves the same way again.
//
// A box that stops inside the picture is still a change against the reference frame
// until the reference takes it in: a pixel is held out for about 30 updates, and
// detection runs on about three frames a second, so that takes some 10 s. Only then
// does the event_gap start to count, so a still period of a few seconds keeps one
// event going; 16 s lets the first event end well before the second movement.
constexpr int SCENE_STILL_S = 16, SCENE_CYCLE_S = 18;

enum class Source { SimulatedDevice, HttpCamera };

void PrintTo(Source s, std::ostream* os)
{
    *os << (s == Source::SimulatedDevice ? "the simulated device" : "an HTTP camera");
}

struct event_line {
    std::string what, number;
    long when;
};

std::vector<event_line> event_lines(const std::string& path)
{
    std::vector<event_line> out;
    std::istringstream in(kt::read_file(path));
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        event_line e{};
        if (w >> e.what >> e.number >> e.when)
            out.push_back(e);
    }
    return out;
}

struct EventGapDaemon : ::testing::TestWithParam<Source> {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string cmds = dir.file("commands");
    std::unique_ptr<kt::Proc> camera;
    kt::Daemon d;

    std::string common_conf() const
    {
        return "width 320\nheight 240\nframerate 10\nevent_gap 1\nthreshold 500\n"
               "output_pictures off\ntarget_dir " + dir.file("out") + "\n"
               "on_event_start echo start %v $(date +%s) >> " + cmds + "\n"
               "on_event_end echo end %v $(date +%s) >> " + cmds + "\n";
    }

    bool start()
    {
        if (GetParam() == Source::SimulatedDevice)
            return d.start_on_simcam(dir.path, "videodevice /dev/video0\n" + common_conf(),
                                     {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_MOVE=20",
                                      "KESTAL_SIMCAM_STILL=" + std::to_string(SCENE_STILL_S * 10)});
        // ffmpeg serves one client and ends: restarted for the next. The scene's time
        // starts with each connection.
        const int port = kt::free_port();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg";
        camera = std::make_unique<kt::Proc>(
            "while true; do ffmpeg -nostdin -loglevel error -re -f lavfi -i "
            "\"color=c=gray:s=320x240:r=10[bg];color=c=white:s=32x24:r=10[fg];"
            "[bg][fg]overlay=x='8+80*min(mod(t," + std::to_string(SCENE_CYCLE_S) +
                "),2)':y=108[out0]\" -q:v 5 -f mpjpeg -boundary_tag ffmpeg "
                "-content_type \"multipart/x-mixed-replace;boundary=ffmpeg\" -listen 1 " +
                url + "; sleep 0.1; done",
            dir.file("ffmpeg.log"));
        if (!kt::wait_listening(port, 10s))
            return false;
        kt::write_file(dir.file("kestal.conf"), "netcam_url " + url + "\n" + common_conf());
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log});
    }
};

TEST_P(EventGapDaemon, TwoMovementsWithAStillPeriodBetweenMakeTwoEvents)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(kt::wait_for([&] {
        for (const event_line& e : event_lines(cmds))
            if (e.what == "start" && e.number == "02")
                return true;
        return false;
    }, 60s)) << kt::read_file(cmds) << kt::read_file(log);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(20s), 0) << kt::read_file(log);

    std::vector<event_line> ev = event_lines(cmds);
    ASSERT_GE(ev.size(), 3u) << kt::read_file(cmds);
    EXPECT_EQ(ev[0].what + " " + ev[0].number, "start 01");
    EXPECT_EQ(ev[1].what + " " + ev[1].number, "end 01");
    EXPECT_EQ(ev[2].what + " " + ev[2].number, "start 02");
    // The first event lasts while the standing box is a change, and ends in the still
    // period; the second starts with the second movement, a cycle after the first
    // (the first movement falls in the start-up frames, which trigger nothing), not as
    // soon as detection picks up again after the end.
    EXPECT_GE(ev[1].when - ev[0].when, 8) << kt::read_file(cmds);
    EXPECT_GE(ev[2].when - ev[0].when, SCENE_CYCLE_S - 6) << kt::read_file(cmds);
}

INSTANTIATE_TEST_SUITE_P(Sources, EventGapDaemon,
                         ::testing::Values(Source::SimulatedDevice, Source::HttpCamera),
                         [](const ::testing::TestParamInfo<Source>& i) {
                             return i.param == Source::SimulatedDevice ? "SimulatedDevice"
                                                                       : "HttpCamera";
                         });

} // namespace
