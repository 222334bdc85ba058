// First-generation Video4Linux capture, on the simulated device answering only those
// requests: the fallback from Video4Linux2, palette negotiation, input and tuner,
// double buffering, picture controls and input switches.
#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "video/v4l1_capture.h"
#include "video/video_common.h"

namespace {

// Repeats the capture tests with the simulated device limited to the first-generation interface,
// so that a start has to fall back to it. SetUp() switches sim over after the base fixture is
// ready; the tests then use the same sequence of configure(), camera(), start() and vid_next().
// captures() reduces the request trace to the queue and wait requests, which is how the order of
// double buffering is checked.
struct V4lCaptureTest : CaptureTest {
    void SetUp() override
    {
        CaptureTest::SetUp();
        sim.v4l1 = true;
        sim.red_patch = true;
    }
    // rfind with position 0 can match only at the start of a line, so this is a prefix test. The
    // order of the trace is kept.
    static std::vector<std::string> captures()
    {
        std::vector<std::string> out;
        for (auto& l : simcam_trace())
            if (l.rfind("MCAPTURE", 0) == 0 || l.rfind("SYNC", 0) == 0)
                out.push_back(l);
        return out;
    }
};

// Serves grey and planar pictures alike, as both begin with one brightness byte per pixel.
int luma(context* c, unsigned char* f, int x, int y) { return f[y * c->imgs.width + x]; }

TEST_F(V4lCaptureTest, PaletteChainAndConversions)
{
    // Palettes are tried in the order 15, 7, 8, 4, 1, with one warning for each refusal, so
    // warnings gives the place in that chain: YUYV comes after two refusals, grey after four. A
    // device that accepts both 8 and 4 ends up with 8. The monochrome one is refused grey and
    // YUV422 before YUYV.
    const struct {
        const char* name;
        std::vector<int> accepted;
        bool mono;
        int palette;
        int warnings;
        const char* used;
    } cases[] = {
        {"yuv420p", {15}, false, 15, 0, "Using VIDEO_PALETTE_YUV420P palette"},
        {"yuyv", {8, 4}, false, 8, 2, "Using VIDEO_PALETTE_YUYV palette"},
        {"yuv422", {7}, false, 7, 1, "Using VIDEO_PALETTE_YUV422 palette"},
        {"rgb24", {4}, false, 4, 3, "Using VIDEO_PALETTE_RGB24 palette"},
        {"grey", {1}, false, 1, 4, "Using VIDEO_PALETTE_GREY palette"},
        // a monochrome device tries grey first; refused, it goes on with YUV422
        {"mono", {8}, true, 8, 2, "Using VIDEO_PALETTE_YUYV palette"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sim.v4l1_palettes = k.accepted;
        sim.monochrome = k.mono;
        configure();
        kt::write_file(log_path, "");
        context* c = camera(1, -1);
        ASSERT_GE(start(c), 0) << log();
        EXPECT_TRUE(logged("vid_v4lx_start: Using V4L1")) << log();
        EXPECT_TRUE(logged(k.used)) << log();
        std::string l = log();
        int warnings = 0;
        // Moving p on by one after each hit makes the next search start behind it; without that
        // the loop would find the same warning for ever.
        for (size_t p = 0; (p = l.find("[WRN]", p)) != std::string::npos; p++)
            warnings++;
        EXPECT_EQ(warnings, k.warnings);
        if (k.mono) {
            EXPECT_TRUE(logged("Failed with YUV420P, trying YUV422 palette"));
        }
        unsigned char* map = frame(c);
        // Two captures take in both mapped frames; map ends up with the second.
        ASSERT_EQ(vid_next(c, map), 0);
        ASSERT_EQ(vid_next(c, map), 0);
        // the box of the second frame, the background of input 0
        EXPECT_NEAR(luma(c, map, 40, 240), SIMCAM_BOX_LEVEL, 16);
        EXPECT_NEAR(luma(c, map, 320, 100), simcam_input_level(0), 16);
        // A grey picture has no colour planes: its size is 307200 bytes, so the colour checks at
        // higher offsets belong to the other branch.
        if (k.palette == 1) {
            EXPECT_EQ(c->imgs.type, VIDEO_PALETTE_GREY);
            EXPECT_EQ(c->imgs.size, 640 * 480);
        } else {
            EXPECT_EQ(c->imgs.type, VIDEO_PALETTE_YUV420P);
            // the red patch keeps its colour through each conversion
            size_t patch = (size_t)12 * 320 + (SIMCAM_RED_X + SIMCAM_RED_W / 2) / 2;
            EXPECT_LT(map[640 * 480 + patch], 110);
            EXPECT_GT(map[640 * 480 * 5 / 4 + patch], 200);
        }
        vid_close(c);
    }
}

TEST_F(V4lCaptureTest, NoPaletteAccepted)
{
    // 99 is not in the chain of palettes, so each attempt is refused. The frames are already
    // mapped by then, which is why the failure has to unmap them.
    sim.v4l1_palettes = {99};
    configure();
    context* c = camera(1, -1);
    EXPECT_EQ(start(c), -1);
    EXPECT_TRUE(logged("v4l_start: Failed with all supported palettes - giving up")) << log();
    EXPECT_TRUE(traced("MUNMAP")) << "the mapping is given back";
}

TEST_F(V4lCaptureTest, DoubleAndSingleBuffering)
{
    configure();
    context* c = camera(1, -1);
    ASSERT_GE(start(c), 0) << log();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vid_next(c, frame(c)), 0);
    // the driver fills the next frame while the last one is converted
    std::vector<std::string> two = {"MCAPTURE 0 15", "MCAPTURE 1 15", "SYNC 0", "MCAPTURE 0 15",
                                    "SYNC 1",        "MCAPTURE 1 15", "SYNC 0"};
    EXPECT_EQ(captures(), two);
    vid_close(c);

    sim.v4l1_frames = 1;
    configure();
    c = camera(2, -1);
    ASSERT_GE(start(c), 0) << log();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(vid_next(c, frame(c)), 0);
    // With one frame there is nothing to alternate with, so frame 0 is queued and waited for each
    // time: 1 + 2 * 2 is 5 entries.
    std::vector<std::string> one = {"MCAPTURE 0 15", "MCAPTURE 0 15", "SYNC 0", "MCAPTURE 0 15",
                                    "SYNC 0"};
    EXPECT_EQ(captures(), one);
}

TEST_F(V4lCaptureTest, InputAndTuner)
{
    sim.input_types = {V4L2_INPUT_TYPE_CAMERA, V4L2_INPUT_TYPE_TUNER};
    configure();
    context* none = camera(1, -1);
    ASSERT_GE(start(none), 0);
    EXPECT_EQ(trace_count("S_CHAN"), 0) << "input -1 selects no channel";
    vid_close(none);

    configure();
    context* t = camera(2, 1);
    t->conf.norm = 1;
    t->conf.frequency = 471250;
    ASSERT_GE(start(t), 0) << log();
    EXPECT_TRUE(traced("S_CHAN 1 norm 1"));
    EXPECT_TRUE(traced("S_FREQ 7540"));
    EXPECT_TRUE(logged("v4l_start: Set Tuner to 0 Frequency set to 7540l")) << log();
    vid_close(t);

    // A low tuner counts in steps of 62.5 Hz instead of 62.5 kHz: 1000 kHz is 1000000 Hz, and
    // divided by 62.5 that is 16000.
    sim.tuner_low = true;
    configure();
    context* low = camera(3, 1);
    low->conf.frequency = 1000;
    ASSERT_GE(start(low), 0) << log();
    EXPECT_TRUE(traced("S_FREQ 16000"));
    vid_close(low);

    // a channel the device does not have is only logged; a tuner on no tuner device too
    sim.input_types = {V4L2_INPUT_TYPE_CAMERA};
    sim.tuner_low = false;
    configure();
    context* bad = camera(4, 5);
    bad->conf.frequency = 1000;
    // Unlike the second-generation path, which fails on an input that is not there, this one
    // starts anyway.
    ASSERT_GE(start(bad), 0) << log();
    EXPECT_TRUE(logged("v4l_start: ioctl (VIDIOCGCHAN) Input 5")) << log();
    EXPECT_TRUE(logged("v4l_start: ioctl (VIDIOCGTUNER) tuner 0")) << log();
}

TEST_F(V4lCaptureTest, SwitchSkipsFramesAndControlsAreScaled)
{
    sim.input_types = {V4L2_INPUT_TYPE_CAMERA, V4L2_INPUT_TYPE_CAMERA};
    configure();
    context* c = camera(1, 0);
    c->conf.roundrobin_skip = 2;
    ASSERT_GE(start(c), 0) << log();
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    // The count before the switch is the base for the check on skipped frames.
    int syncs = trace_count("SYNC");
    EXPECT_EQ(luma(c, frame(c), 320, 100), simcam_input_level(0));

    c->conf.input = 1;
    c->conf.brightness = 100;
    c->conf.contrast = 50;
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_TRUE(traced("S_CHAN 1 norm 0"));
    EXPECT_TRUE(logged("v4l_set_input: Set Input to 1 Standard method to 0")) << log();
    // two frames skipped before the one delivered
    EXPECT_EQ(trace_count("SYNC"), syncs + 3);
    // the picture fields are written once, on the interface's 16-bit scale
    EXPECT_EQ(trace_count("S_PICT"), 1);
    // Values are multiplied by 256: 100 gives 25600 and 50 gives 12800. The two fields left alone
    // stand at 32768, the middle of the scale. Both changes go out in a single request.
    EXPECT_TRUE(traced("S_PICT 25600 12800 32768 32768"));
    EXPECT_EQ(luma(c, frame(c), 320, 100), simcam_input_level(1));
    EXPECT_EQ(c->conf.input, 1);

    // nothing changed: nothing written
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_EQ(trace_count("S_PICT"), 1);
}

TEST_F(V4lCaptureTest, DriverFailureClosesTheSource)
{
    sim.stop_after = 2;
    configure();
    context* c = camera(1, -1);
    ASSERT_GE(start(c), 0);
    int ret = 0;
    // The loop ends at the first result other than 0 and gives up after four calls, so a failure
    // that never came would leave ret at 0. A failed wait gives -1 here, where the
    // second-generation path reports EIO as a missing frame.
    for (int i = 0; i < 4 && ret == 0; i++)
        ret = vid_next(c, frame(c));
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(logged("v4l_next: sync error in proc")) << log();
}

} // namespace
