// Pan/tilt through the camera's own video device: uvc relative controls and the pwc
// head, answered by the simulated video device under the unchanged tracking code.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "simcam.h"
#include "test_util.h"
#include "track/track_driver.h"
#include "track_fixture.h"
#include "video/v4l2_sys.h"

namespace {

std::vector<unsigned int> g_waits;
void record_wait(unsigned int s) { g_waits.push_back(s); }

// The simulated camera open in-process, with pan/tilt controls and a pwc head.
struct DriverCamera : tt::TrackCamera {
    int fd = -1;

    explicit DriverCamera(unsigned int type) : tt::TrackCamera(type)
    {
        simcam_config cfg;
        cfg.pwc = true;
        cfg.controls_set = true;
        cfg.controls = {
            {V4L2_CID_PAN_RELATIVE, "pan_relative", V4L2_CTRL_TYPE_INTEGER, -32768, 32767, 0},
            {V4L2_CID_TILT_RELATIVE, "tilt_relative", V4L2_CTRL_TYPE_INTEGER, -32768, 32767, 0},
            {V4L2_CID_PRIVATE_BASE + 9, "pantilt_reset", V4L2_CTRL_TYPE_INTEGER, 0, 3, 0},
        };
        simcam_configure(cfg);
        v4l2_sys_set(simcam_ops());
        fd = v4l2_sys()->open("/dev/video0", 2);
        g_waits.clear();
        track_set_sleep(record_wait);
        t().active = 1;
    }
    ~DriverCamera()
    {
        track_set_sleep(nullptr);
        if (fd >= 0)
            v4l2_sys()->close(fd);
        v4l2_sys_set(nullptr);
    }
    unsigned int move_on_dev(int x, int y, unsigned int manual = 0)
    {
        coord c;
        c.x = x;
        c.y = y;
        return track_move(cnt.get(), fd, &c, &imgs, manual);
    }
    unsigned int center_on_dev(int x, int y) { return track_center(cnt.get(), fd, 1, x, y); }
    // The pan/tilt requests the device saw, without the open.
    static std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const std::string& line : simcam_trace())
            if (line.rfind("OPEN", 0) != 0)
                out.push_back(line);
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST(TrackUvc, FirstAutomaticMoveResetsThenTurnsBySteps)
{
    DriverCamera cam(TRACK_TYPE_UVC);
    ASSERT_GE(cam.fd, 0);
    EXPECT_EQ(cam.move_on_dev(260, 120), 10u); // dx 100 of 160, step 10: 6 degrees
    EXPECT_EQ(DriverCamera::requests(),
              (Lines{"S_CTRL pantilt_reset 3", "S_CTRL pan_relative -384"}));
    EXPECT_EQ(g_waits, (std::vector<unsigned int>{8}));
    EXPECT_EQ(cam.t().pan_angle, 6);
    EXPECT_EQ(cam.t().tilt_angle, 0);
}

TEST(TrackUvc, ManualMovesAreLimitedAndResetOnRequest)
{
    DriverCamera cam(TRACK_TYPE_UVC);
    ASSERT_GE(cam.fd, 0);
    ASSERT_EQ(cam.center_on_dev(65, 0), 10u); // set-up, then an absolute pan to 65
    EXPECT_EQ(cam.t().pan_angle, 65);
    simcam_configure(simcam_config{}); // clears the trace; the open device keeps its set-up
    g_waits.clear();

    EXPECT_EQ(cam.move_on_dev(10, -5, 1), 10u); // limited to 5; tilt after a second
    EXPECT_EQ(cam.t().pan_angle, 70);
    EXPECT_EQ(cam.t().tilt_angle, -5);
    EXPECT_EQ(g_waits, (std::vector<unsigned int>{1}));

    EXPECT_EQ(cam.move_on_dev(7777, 0, 1), 10u); // a reset, and nothing sent
    EXPECT_EQ(cam.t().pan_angle, 0);
    EXPECT_EQ(DriverCamera::requests(),
              (Lines{"S_CTRL pan_relative -320", "S_CTRL tilt_relative 320",
                     "S_CTRL pantilt_reset 3"}));

    EXPECT_EQ(cam.move_on_dev(160, 120), 10u); // the centre: no move sent
    EXPECT_EQ(DriverCamera::requests().size(), 3u);
}

TEST(TrackPwc, CentringAndMovesStayInTheHeadsRange)
{
    DriverCamera cam(TRACK_TYPE_PWC);
    ASSERT_GE(cam.fd, 0);
    EXPECT_EQ(cam.center_on_dev(90, 20), 10u); // pan outside the range stays; tilt 2000
    EXPECT_EQ(g_waits, (std::vector<unsigned int>{6}));
    EXPECT_EQ(cam.t().minx, SIMCAM_PWC_PAN_MIN);
    EXPECT_EQ(cam.t().maxy, SIMCAM_PWC_TILT_MAX);
    EXPECT_EQ(DriverCamera::requests(), (Lines{"PWC RESET 3", "PWC SANGLE abs 0 2000"}));
    simcam_configure(simcam_config{});

    EXPECT_EQ(cam.move_on_dev(-3, 8, 1), 10u); // tilt 2000 + 800 limited to the 2500 top
    EXPECT_EQ(cam.move_on_dev(-80, 0, 1), 10u); // -8000 limited to the -7000 end
    EXPECT_EQ(cam.move_on_dev(160, 120), 10u);  // automatic at the centre: 0, 0 still sent
    EXPECT_EQ(cam.move_on_dev(320, 0), 10u);    // right edge: 10 degrees; the tilt is at its top
    EXPECT_EQ(DriverCamera::requests(),
              (Lines{"PWC SANGLE rel -300 500", "PWC SANGLE rel -6700 0", "PWC SANGLE rel 0 0",
                     "PWC SANGLE rel 1000 0"}));
}

TEST(TrackDriver, DeviceWithoutPanTiltFailsWithoutWaiting)
{
    DriverCamera cam(TRACK_TYPE_UVC);
    ASSERT_GE(cam.fd, 0);
    simcam_config plain; // no pan/tilt controls, no pwc head
    simcam_configure(plain);
    int fd = v4l2_sys()->open("/dev/video0", 2);
    ASSERT_GE(fd, 0);
    coord c;
    c.x = 300;
    EXPECT_EQ(track_move(cam.cnt.get(), fd, &c, &cam.imgs, 0), 0u);
    EXPECT_EQ(cam.t().minmaxfound, 0u);
    cam.t().type = TRACK_TYPE_PWC;
    EXPECT_EQ(track_center(cam.cnt.get(), fd, 1, 0, 0), 0u);
    EXPECT_TRUE(g_waits.empty());
    v4l2_sys()->close(fd);
}

// A camera without pan/tilt under a stretch of motion: its refusal is met and logged once
// for all the automatic moves and centrings, not at every frame; a move asked for through
// the web control is still tried.
TEST(TrackDriver, DeviceWithoutPanTiltIsNotAskedAtEveryFrame)
{
    for (unsigned int type : {(unsigned int)TRACK_TYPE_UVC, (unsigned int)TRACK_TYPE_PWC}) {
        SCOPED_TRACE(type);
        kt::TempDir dir;
        std::string log = dir.file("log");
        FILE* logfile = set_logfile(log.c_str());
        ASSERT_NE(logfile, nullptr);
        {
            DriverCamera cam(type);
            simcam_configure(simcam_config{}); // no pan/tilt controls, no pwc head
            int fd = v4l2_sys()->open("/dev/video0", 2);
            ASSERT_GE(fd, 0);
            coord c;
            c.x = 300;
            c.y = 120;
            for (int frame = 0; frame < 30; frame++) {
                EXPECT_EQ(track_move(cam.cnt.get(), fd, &c, &cam.imgs, 0), 0u);
                if (frame % 10 == 9) { // an event's end
                    EXPECT_EQ(track_center(cam.cnt.get(), fd, 0, 0, 0), 0u);
                }
            }
            fflush(logfile);
            EXPECT_EQ(kt::occurrences(kt::read_file(log), "[ERR] [TRK]"), 1u) << kt::read_file(log);
            EXPECT_EQ(track_move(cam.cnt.get(), fd, &c, &cam.imgs, 1), 0u);
            fflush(logfile);
            EXPECT_EQ(kt::occurrences(kt::read_file(log), "[ERR] [TRK]"), 2u) << kt::read_file(log);
            v4l2_sys()->close(fd);
        }
        set_log_mode(LOG_TO_SYSLOG);
        fclose(logfile);
    }
}

} // namespace
