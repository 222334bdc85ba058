// The daemon on the simulated video device, whose box crosses the picture from left to
// right, with automatic tracking by a stepper controller on a pseudo-terminal: the
// controller sees the centring at start, then runs towards the box, then the centring
// again when the event has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "test_util.h"
#include "track_fixture.h"

using namespace std::chrono_literals;
using Msg = tt::SimController::Message;

namespace {

#ifdef KESTAL_SIMCAM_LIB
// The centring of both axes, with a controller that reports each run done at once.
std::vector<Msg> centring()
{
    return {{1, 7, 255}, {1, 1, 100}, {1, 0, 0}, {1, 2, 50}, {1, 0, 0},
            {2, 7, 255}, {2, 1, 60},  {2, 0, 0}, {2, 2, 30}, {2, 0, 0}};
}

bool is_move(const Msg& m) { return m[1] == 1 || m[1] == 2; }

TEST(TrackDaemon, MovingBoxDrivesTheStepper)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES, tt::stepper_replies(0));
    ASSERT_TRUE(ctl.ok());
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path,
                                  std::string(kt::SIMCAM_CONF) +
                                      "threshold 800\nevent_gap 2\noutput_pictures off\n"
                                      "target_dir " + dir.file("out") + "\n"
                                      "track_type 1\ntrack_auto on\ntrack_port " + ctl.path + "\n"
                                      "track_motorx 1\ntrack_motory 2\ntrack_maxx 100\ntrack_maxy 60\n"
                                      "track_stepsize 40\ntrack_move_wait 5\n",
                                  {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_STILL=100"}));

    // Centring, at least one move, the end of the event and the centring after it.
    std::vector<Msg> start = centring();
    auto done = [&] {
        std::vector<Msg> m = ctl.messages();
        if (m.size() < start.size() * 2 + 1)
            return false;
        for (size_t i = start.size(); i + start.size() <= m.size(); i++)
            if (std::equal(start.begin(), start.end(), m.begin() + (long)i))
                return i > start.size();
        return false;
    };
    bool seen = kt::wait_for(done, 60s);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::vector<Msg> m = ctl.messages();
    ASSERT_TRUE(seen) << kt::read_file(log);

    ASSERT_TRUE(std::equal(start.begin(), start.end(), m.begin())) << "no centring at start";
    // The moves of the first event: the box enters on the left and leaves on the
    // right, so the runs to the left (command 1) come first; a stepper turn never
    // exceeds half the picture, 160 x 40 / 320 steps; the box crosses the middle
    // line, so the tilt motor is not moved.
    size_t i = start.size();
    std::vector<Msg> moves;
    for (; i < m.size() && is_move(m[i]) && m[i] != start[1]; i++)
        moves.push_back(m[i]);
    ASSERT_FALSE(moves.empty());
    bool right_seen = false;
    for (const Msg& mv : moves) {
        EXPECT_EQ(mv[0], 1u) << "only the pan motor turns";
        EXPECT_LE(mv[2], 20u);
        EXPECT_GT(mv[2], 0u);
        if (mv[1] == 2)
            right_seen = true;
        else
            EXPECT_FALSE(right_seen) << "a run to the left after one to the right";
    }
    EXPECT_TRUE(std::equal(start.begin(), start.end(), m.begin() + (long)i))
        << "the centring after the event";
}
// The web control's manual moves reach the mount through the same lock as the camera
// thread's: centring runs the centring sequence, a relative pan turns the pan motor.
TEST(TrackDaemon, WebControlCentresAndTurnsTheStepper)
{
#if defined(__SANITIZE_THREAD__)
    // The preloaded device is not instrumented: the web control thread's calls through
    // it (poll, mmap) show its locking to ThreadSanitizer as races.
    GTEST_SKIP() << "the preloaded device does not run beside the web control under ThreadSanitizer";
#endif
    tt::SimController ctl(tt::SimController::THREE_BYTES, tt::stepper_replies(0));
    ASSERT_TRUE(ctl.ok());
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    int port = kt::free_port();
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "output_pictures off\ntarget_dir " + dir.file("out") + "\n"
                                      "webcontrol_port " + std::to_string(port) +
                                      "\nwebcontrol_html_output off\n"
                                      "track_type 1\ntrack_port " + ctl.path + "\n"
                                      "track_motorx 1\ntrack_motory 2\ntrack_maxx 100\ntrack_maxy 60\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "motion detection Enabled", 15s)) << kt::read_file(log);
    auto get = [&](const std::string& path) {
        std::string out;
        kt::run_command("curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                            path + "'",
                        &out);
        return out;
    };
    ASSERT_TRUE(kt::wait_for([&] { return !get("/").empty(); }, 10s));
    EXPECT_NE(get("/0/track/center").find("track set center"), std::string::npos)
        << d.stderr_text() << kt::read_file(log);
    EXPECT_EQ(ctl.messages(), centring()) << "track_auto is off: only the web control moves";
    ctl.clear();
    EXPECT_NE(get("/0/track/set?pan=80&tilt=0").find("track relative pan=80 tilt=0"),
              std::string::npos);
    // The stepper reads the amounts as a position: 80 is left of the middle by 80 of 320.
    std::vector<Msg> m = ctl.messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], (Msg{1, 1, 10}));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

// A serial controller that is missing: automatic moves do not open and log the port
// at every frame of motion; the camera goes on recording.
TEST(TrackDaemon, MissingSerialPortIsNotTriedAtEveryFrame)
{
    for (const char* type : {"1", "2", "6"}) {
        SCOPED_TRACE(std::string("track_type ") + type);
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        std::string out = dir.file("out");
        kt::Daemon d;
        ASSERT_TRUE(d.start_on_simcam(dir.path,
                                      std::string(kt::SIMCAM_CONF) +
                                          "threshold 800\nevent_gap 2\nffmpeg_output_movies off\n"
                                          "target_dir " + out + "\n"
                                          "track_type " + std::string(type) + "\ntrack_auto on\n"
                                          "track_port " + dir.file("no-such-tty") + "\n",
                                      {"KESTAL_SIMCAM_FPS=10"}));
        // Pictures of motion: at least 30 frames with a move to make.
        ASSERT_TRUE(kt::wait_for([&] { return kt::list_files(out).size() >= 30; }, 60s))
            << kt::read_file(log);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(15s), 0);
        std::string text = kt::read_file(log);
        size_t opens = 0;
        for (size_t at = 0; (at = text.find("Unable to open serial device", at)) != std::string::npos; at++)
            opens++;
        EXPECT_GE(opens, 1u) << text;
        EXPECT_LE(opens, 4u) << text;
    }
}
#endif

} // namespace
