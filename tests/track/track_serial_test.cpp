// The serial pan/tilt controllers (stepper, servo, iomojo), the generic type and the
// dispatch, against a simulated controller on a pseudo-terminal that speaks the
// controllers' bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_util.h"
#include "track/track_serial.h"
#include "track_fixture.h"

using namespace std::chrono_literals;
using Msg = tt::SimController::Message;

namespace {

TEST(TrackStepper, CentringRunsEachAxisToItsStopAndBackToTheMiddle)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES, tt::stepper_replies(2));
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_STEPPER);
    cam.set_port(ctl.path);
    cam.t().motorx = 1;
    cam.t().motory = 2;
    cam.t().maxx = 200;
    cam.t().maxy = 100;
    cam.t().speed = 99;
    cam.t().stepsize = 3;
    EXPECT_EQ(cam.center(1, 0), 10u);
    std::vector<Msg> want = {
        {1, 7, 99}, {1, 1, 200}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, // busy twice, then done
        {1, 2, 103}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0},             // 200 / 2 + 1 x 3
        {2, 7, 99}, {2, 1, 100}, {2, 0, 0}, {2, 0, 0}, {2, 0, 0},
        {2, 2, 50}, {2, 0, 0}, {2, 0, 0}, {2, 0, 0},
    };
    EXPECT_EQ(ctl.messages(), want);
}

TEST(TrackStepper, AutomaticMovesFollowTheMotionCentre)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES, tt::stepper_replies(0));
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_STEPPER);
    cam.set_port(ctl.path);
    cam.t().motorx = 1;
    cam.t().motory = 2;
    cam.t().active = 1;
    cam.t().stepsize = 40;
    ASSERT_EQ(cam.center(0, 0, 0), 10u); // opens the port
    struct Case {
        int x, y;
        std::vector<Msg> want;
    } cases[] = {
        {80, 120, {{1, 1, 10}}},              // (160 - 80) x 40 / 320; the middle sends nothing
        {300, 120, {{1, 2, 17}}},             // (300 - 160) x 40 / 320
        {160, 0, {{2, 1, 20}}},               // above the middle: up by 120 x 40 / 240
        {161, 239, {{2, 2, 19}}},             // 1 x 40 / 320 is no step
        {160, 120, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        ctl.clear();
        EXPECT_EQ(cam.move(c.x, c.y), 10u);
        EXPECT_EQ(ctl.messages(), c.want);
    }
}

// With track_move_wait 0 the centring that opens the port returns 0 frames, which the
// first move reports as a failed start; the port is open, and later moves work.
TEST(TrackStepper, MoveWaitZeroFailsTheFirstMoveOnly)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES, tt::stepper_replies(0));
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_STEPPER);
    cam.set_port(ctl.path);
    cam.t().active = 1;
    cam.t().move_wait = 0;
    cam.t().motorx = 1;
    EXPECT_EQ(cam.move(80, 120), 0u);
    for (const Msg& m : ctl.messages())
        EXPECT_NE(m, (Msg{1, 1, 10})) << "a move was sent";
    ctl.clear();
    EXPECT_EQ(cam.move(80, 120), 0u);
    EXPECT_EQ(ctl.messages(), (std::vector<Msg>{{1, 1, 10}}));
}

TEST(TrackServo, CentringTargetsAndLimits)
{
    struct Case {
        const char* name;
        int minx, maxx;
        unsigned int reverse;
        int offset;
        std::vector<Msg> want;
    } cases[] = {
        {"home plus one step", 0, 255, 0, 1, {{1, 7, 255}, {1, 8, 168}}},
        {"reversed", 0, 255, 1, 1, {{1, 7, 255}, {1, 8, 88}}},
        {"default limits send nothing", 0, 0, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::SimController ctl(tt::SimController::THREE_BYTES, [](const Msg&) { return 0; });
        ASSERT_TRUE(ctl.ok());
        tt::TrackCamera cam(TRACK_TYPE_SERVO);
        cam.set_port(ctl.path);
        cam.t().motorx = 1;
        cam.t().motory = 2;
        cam.t().minx = c.minx;
        cam.t().maxx = c.maxx;
        cam.t().motorx_reverse = c.reverse;
        EXPECT_EQ(cam.center(c.offset, 0), 10u);
        EXPECT_EQ(ctl.messages(), c.want);
    }
}

TEST(TrackServo, ManualMovesAreCheckedAgainstTheRange)
{
    // Read by the controller thread; the pseudo-terminal orders the accesses, but
    // the race detector cannot see that.
    std::atomic<int> position{250};
    tt::SimController ctl(tt::SimController::THREE_BYTES,
                          [&position](const Msg& m) { return m[1] == 9 ? position.load() : 0; });
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_SERVO);
    cam.set_port(ctl.path);
    cam.t().motorx = 1;
    cam.t().maxx = 255;
    cam.t().stepsize = 10;
    ASSERT_EQ(cam.center(), 10u); // opens the port; the default tilt limits send nothing
    ctl.clear();
    EXPECT_EQ(cam.move(2, 0, 1), 0u); // 250 + 20 > 255
    EXPECT_EQ(ctl.messages(), (std::vector<Msg>{{1, 9, 0}}));
    ctl.clear();
    position = 100;
    EXPECT_EQ(cam.move(-2, 0, 1), 10u); // a negative amount runs the other way
    EXPECT_EQ(ctl.messages(), (std::vector<Msg>{{1, 9, 0}, {1, 7, 255}, {1, 1, 20}}));
}

TEST(TrackServo, AutomaticMovesHonourTheReversedAxis)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES,
                          [](const Msg& m) { return m[1] == 9 ? 128 : 0; });
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_SERVO);
    cam.set_port(ctl.path);
    cam.t().active = 1;
    cam.t().motorx = 1;
    cam.t().motory = 2;
    cam.t().maxx = cam.t().maxy = 255;
    cam.t().motorx_reverse = 1;
    ASSERT_EQ(cam.center(0, 0, 0), 10u);
    ctl.clear();
    EXPECT_EQ(cam.move(80, 0), 10u);
    EXPECT_EQ(ctl.messages(), (std::vector<Msg>{{1, 9, 0}, {1, 7, 255}, {1, 2, 10},
                                                {2, 9, 0}, {2, 7, 255}, {2, 2, 20}}));
}

TEST(TrackIomojo, CentringAndMovesSpeakItsMessages)
{
    tt::SimController ctl(tt::SimController::IOMOJO,
                          [](const Msg& m) { return m[0] == 0xFD ? 'P' : -1; });
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_IOMOJO);
    cam.set_port(ctl.path);
    cam.t().iomojo_id = 7;
    cam.t().active = 1;
    EXPECT_EQ(cam.center(-3, 200), 10u);
    ASSERT_TRUE(ctl.wait_messages(3, 2s)); // the home and move messages get no answer
    EXPECT_EQ(ctl.messages(),
              (std::vector<Msg>{{0xFD, 7, 0x28}, {0xF9, 7}, {0xFE, 7, 2 | 8, 3, 60}}));
    ctl.clear();
    EXPECT_EQ(cam.move(300, 120), 8u); // flag 1, 140 x 72 / 320 = 31, and 31 x 25 / 90
    EXPECT_EQ(cam.move(160, 120), 0u); // no move at the centre
    ASSERT_TRUE(ctl.wait_messages(1, 2s));
    EXPECT_EQ(ctl.messages(), (std::vector<Msg>{{0xFE, 7, 1, 31, 0}}));
}

TEST(TrackDispatch, GenericAutoRuleUnknownTypesAndMissingPorts)
{
    {
        tt::TrackCamera cam(TRACK_TYPE_GENERIC);
        cam.t().move_wait = 7;
        EXPECT_EQ(cam.move(10, 10), 0u) << "track_auto off";
        EXPECT_EQ(cam.move(10, 10, 1), 7u);
        EXPECT_EQ(cam.center(), 10u);
        cam.t().active = 1;
        EXPECT_EQ(cam.move(10, 10), 7u);
        EXPECT_EQ(cam.t().dev, -1);
    }
    kt::TempDir dir;
    for (unsigned int type : {(unsigned int)TRACK_TYPE_STEPPER, (unsigned int)TRACK_TYPE_SERVO, (unsigned int)TRACK_TYPE_IOMOJO, 9u}) {
        SCOPED_TRACE(type);
        tt::TrackCamera cam(type);
        cam.set_port(dir.file("no-such-port"));
        EXPECT_EQ(cam.center(), 0u);
        EXPECT_EQ(cam.move(10, 10, 1), 0u);
    }
}

// A controller that reports a run for ever no longer holds the camera thread: the
// polling gives way when the camera finishes.
TEST(TrackStepper, EndlessRunGivesWayWhenTheCameraFinishes)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES,
                          [](const Msg& m) { return m[1] == 0 ? 1 : 0; });
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_STEPPER);
    cam.set_port(ctl.path);
    std::thread finisher([&] {
        std::this_thread::sleep_for(300ms);
        cam.cnt->finish = 1;
    });
    auto start = std::chrono::steady_clock::now();
    cam.center();
    finisher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A reply that takes 0.6 s is taken whatever the moment the command left: a wait
// bounded by the end of the current clock second would lose most of them.
TEST(TrackServo, SlowRepliesWithinASecondAreTaken)
{
    tt::SimController ctl(tt::SimController::THREE_BYTES, [](const Msg& m) {
        std::this_thread::sleep_for(600ms);
        return m[1] == 9 ? 77 : 0;
    });
    ASSERT_TRUE(ctl.ok());
    tt::TrackCamera cam(TRACK_TYPE_SERVO);
    cam.set_port(ctl.path);
    ASSERT_EQ(cam.center(), 10u); // opens the port; the default limits send nothing
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(servo_command(cam.cnt.get(), 1, 9, 0), 77u) << "reply " << i;
}

} // namespace
