// One device shared by two cameras on two inputs, taking turns.
#include <linux/videodev2.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "capture_fixture.h"

using namespace std::chrono_literals;

namespace {

// Exercises capture contexts that take turns on one simulated device. The fixture's `sim` settings
// are applied by configure(), camera() makes a context for an input, start() opens or joins the
// device and vid_next() fetches frames. Where two cameras run on threads of their own, run() logs
// their captures in `order` under `m`, and the test reads that log after joining both threads. The
// simulator paints each input at its own brightness, so one luma sample tells which input a frame
// came from.
struct capture_record {
    int threadnr, ret, level;
};

class RoundRobinTest : public CaptureTest {
protected:
    // Guards `order` while run() threads append. alternations() and the tests read without it, so
    // they must wait for the joins.
    std::mutex m;
    std::vector<capture_record> order;

    void SetUp() override
    {
        CaptureTest::SetUp();
        // Planar 4:2:0 with the luma plane first, so an offset of y * 640 + x in a frame is a
        // brightness.
        sim.formats = {v4l2_fourcc('Y', 'U', '1', '2')};
        sim.input_types = {V4L2_INPUT_TYPE_CAMERA, V4L2_INPUT_TYPE_CAMERA};
    }

    // `n` captures, pausing between them like the frame loop does.
    void run(context* c, int n)
    {
        for (int i = 0; i < n; i++) {
            // Called without `m`: a camera waiting here for its turn would otherwise keep the
            // other one from logging and going on.
            int r = vid_next(c, frame(c));
            {
                std::lock_guard<std::mutex> lk(m);
                // Row 100 lies above the moving box, which covers rows 216 to 263 of a 480-line
                // picture.
                order.push_back({c->threadnr, r, frame(c)[100 * 640 + 320]});
            }
            std::this_thread::sleep_for(3ms);
        }
    }

    int alternations() const
    {
        // Counts neighbours from different cameras: 1, 1, 2, 1 gives 2. An empty log gives 0.
        int n = 0;
        for (size_t i = 1; i < order.size(); i++)
            n += order[i].threadnr != order[i - 1].threadnr;
        return n;
    }
};

TEST_F(RoundRobinTest, TwoCamerasAlternateAndEachSeesItsOwnInput)
{
    // Lagging frames carry a stamp from before the switch, so a skip of 1 can go with a lag of 2.
    // Settling frames are stamped normally, so the skip of 3 has to cover them.
    struct {
        int lag, settle, skip;
        bool busy; // the driver refuses to switch while it has buffers
    } cases[] = {{2, 0, 1, false}, {0, 2, 3, false}, {1, 0, 1, true}};
    for (auto& k : cases) {
        SCOPED_TRACE("lag " + std::to_string(k.lag) + " settle " + std::to_string(k.settle) +
                     (k.busy ? " busy" : ""));
        sim.switch_lag = k.lag;
        sim.switch_settle = k.settle;
        sim.busy_switch = k.busy;
        configure();
        order.clear();
        // The cases share one fixture, so messages of the previous case must not satisfy this
        // one's log checks.
        kt::write_file(log_path, "");
        context* a = camera(1, 0);
        context* b = camera(2, 1);
        a->conf.roundrobin_skip = b->conf.roundrobin_skip = k.skip;
        ASSERT_GE(start(a), 0);
        size_t log_before = log().size();
        ASSERT_EQ(start(b), a->video_dev) << "the second camera joins the open device";
        EXPECT_EQ(log().size(), log_before) << "joining logs nothing";
        EXPECT_EQ(trace_count("OPEN"), 1);

        std::thread ta([&] { run(a, 12); });
        std::thread tb([&] { run(b, 12); });
        ta.join();
        tb.join();
        ASSERT_EQ(order.size(), 24u);
        for (auto& r : order) {
            EXPECT_EQ(r.ret, 0);
            // Camera 1 uses input 0 and camera 2 input 1.
            EXPECT_EQ(r.level, simcam_input_level(r.threadnr - 1))
                << "camera " << r.threadnr << " got a frame of the other input";
        }
        // Strict alternation of 24 captures would give 23 changes; the low bound leaves room for
        // thread scheduling.
        EXPECT_GE(alternations(), 6) << "turns alternate between the cameras";
        EXPECT_GE(trace_count("S_INPUT"), alternations()) << "each turn begins with a switch";
        if (k.lag) {
            EXPECT_TRUE(logged("v4l2_set_input: got frame before  switch timestamp=")) << log();
        }
        EXPECT_TRUE(logged("v4l2_set_input: set_input_skip_frame switch_time="));
        EXPECT_FALSE(logged("Error selecting input")) << log();
        if (k.busy) {
            EXPECT_TRUE(logged("restarting the stream"));
        }

        vid_close(a);
        EXPECT_TRUE(logged("vid_close: Still 1 users of video device /dev/video0, so "
                           "we don't close it now"))
            << log();
        EXPECT_FALSE(traced("CLOSE /dev/video0"));
        // The remaining camera must keep its own input after the other has left.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(vid_next(b, frame(b)), 0);
            EXPECT_EQ(frame(b)[100 * 640 + 320], simcam_input_level(1));
        }
        vid_close(b);
        EXPECT_TRUE(logged("vid_close: Closing video device /dev/video0"));
        EXPECT_TRUE(traced("CLOSE /dev/video0"));
    }
}

TEST_F(RoundRobinTest, TurnsLastRoundrobinFrames)
{
    configure();
    context* a = camera(1, 0);
    context* b = camera(2, 1);
    a->conf.roundrobin_frames = b->conf.roundrobin_frames = 3;
    ASSERT_GE(start(a), 0);
    ASSERT_GE(start(b), 0);
    // Nine captures make three whole turns of three.
    std::thread ta([&] { run(a, 9); });
    std::thread tb([&] { run(b, 9); });
    ta.join();
    tb.join();
    ASSERT_EQ(order.size(), 18u);
    size_t run_start = 0;
    // Runs one past the end so that the last turn is checked too.
    for (size_t i = 1; i <= order.size(); i++)
        if (i == order.size() || order[i].threadnr != order[run_start].threadnr) {
            // A multiple of 3 rather than exactly 3, because one camera may take two turns in a
            // row.
            EXPECT_EQ((i - run_start) % 3, 0u) << "a turn of camera " << order[run_start].threadnr
                                               << " was cut at capture " << i;
            run_start = i;
        }
    for (auto& r : order)
        EXPECT_EQ(r.level, simcam_input_level(r.threadnr - 1));
}

TEST_F(RoundRobinTest, ClosingTheTurnHolderLetsTheOtherCameraIn)
{
    configure();
    context* a = camera(1, 0);
    context* b = camera(2, 1);
    a->conf.roundrobin_frames = 5;
    ASSERT_GE(start(a), 0);
    ASSERT_GE(start(b), 0);
    ASSERT_EQ(vid_next(a, frame(a)), 0); // camera 1 now holds a turn of 5 frames
    auto waiting = std::async(std::launch::async, [&] { return vid_next(b, frame(b)); });
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout) << "camera 2 waits its turn";
    vid_close(a);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(frame(b)[100 * 640 + 320], simcam_input_level(1));
}

TEST_F(RoundRobinTest, LastUserHoldingItsTurnClosesCleanly)
{
    configure();
    context* a = camera(1, 0);
    a->conf.roundrobin_frames = 4;
    ASSERT_GE(start(a), 0);
    ASSERT_EQ(vid_next(a, frame(a)), 0);
    vid_close(a); // holds the turn: the lock is released before the device goes
    EXPECT_TRUE(traced("CLOSE /dev/video0"));
    // Starting again shows that closing in mid-turn left neither the lock nor the device held.
    ASSERT_GE(start(a), 0);
    EXPECT_EQ(vid_next(a, frame(a)), 0);
}

} // namespace

namespace {

TEST_F(RoundRobinTest, DriverAdjustedSizeHoldsForTheSecondCameraToo)
{
    sim.adjust_width = 320;
    sim.adjust_height = 240;
    configure();
    context* a = camera(1, 0, 352, 288);
    context* b = camera(2, 1, 352, 288);
    ASSERT_GE(start(a), 0);
    ASSERT_GE(start(b), 0);
    EXPECT_EQ(b->imgs.width, 320);
    EXPECT_EQ(b->imgs.height, 240);
    EXPECT_EQ(b->imgs.size, 320 * 240 * 3 / 2);
    EXPECT_EQ(vid_next(a, frame(a)), 0);
    EXPECT_EQ(vid_next(b, frame(b)), 0);

    // a camera of another size on the same device gets no frames, and reads nothing
    // beyond the device's buffers
    context* c = camera(3, 0, 640, 480);
    ASSERT_GE(start(c), 0);
    EXPECT_EQ(c->imgs.width, 640);
    // 1 rather than 0: no frame was delivered.
    EXPECT_EQ(vid_next(c, frame(c)), 1);
    EXPECT_TRUE(logged("v4l2_next: the camera wants 640x480 but the device delivers 320x240"))
        << log();
    // The refused camera must not keep the turn.
    EXPECT_EQ(vid_next(a, frame(a)), 0);
}

} // namespace
