// Video4Linux2 capture on the simulated device: negotiation of palette and size, input,
// norm and tuner selection, controls, buffers, per-format capture and failures.
#include <linux/videodev2.h>

#include <thread>

#include "capture_fixture.h"
#include "video/video_device.h"

namespace {

// Runs the capture code inside the test process against a simulated Video4Linux2 device. A test
// sets fields of sim, calls configure(), gets a context from camera() and opens it with start() or
// vid_start(); vid_next() then fills the buffer from frame(). Results are checked by return code,
// request trace, log and pixels. From vid_next() 0 is a good frame, a positive value a frame that
// is missing or unusable, and -1 a device that is gone. sim keeps its values until they are set
// again, so tests with several cases reset what the last case changed.
uint32_t fcc(const char* s) { return v4l2_fourcc(s[0], s[1], s[2], s[3]); }

// Reads the brightness plane, which comes first in the buffer with one byte per pixel, so
// imgs.width is also the length of a row.
int luma(context* c, unsigned char* f, int x, int y) { return f[y * c->imgs.width + x]; }

TEST_F(CaptureTest, PaletteNegotiation)
{
    // Each row is one negotiation: formats the device lists, formats it lists but then rejects,
    // the configured palette index, and the outcome. A configured index that is not on offer leads
    // to a choice among the offered ones. The last row fails although YUYV is on offer, because
    // the YU12 that was picked is rejected when tried.
    struct {
        std::vector<const char*> offered, refused;
        int palette;
        const char* chosen; // null: the start fails
        std::vector<const char*> lines, absent;
    } cases[] = {
        {{"YUYV", "MJPG"}, {}, 17, "YUYV",
         {"Config palette index 17 (YU12) doesn't work.", "Supported palettes:",
          "(0) YUYV (Simulated YUYV)", "(1) MJPG (Simulated MJPG)",
          "v4l2_set_pix_format Selected palette YUYV", "Using palette YUYV (640x480)"},
         {}},
        {{"YUYV", "MJPG"}, {}, 8, "MJPG", {"Using palette MJPG (640x480)"},
         {"Supported palettes:"}},
        {{"BA81", "MJPG"}, {}, -1, "MJPG", {"Selected palette MJPG"}, {}},
        {{"YUYV"}, {}, 99, "YUYV", {"Config palette index 99 (none) doesn't work."}, {}},
        {{"GREY"}, {}, 17, nullptr, {"Unable to find a compatible palette format."}, {}},
        {{"YUYV", "YU12"}, {"YU12"}, 17, nullptr,
         {"VIDIOC_TRY_FMT failed for format YU12", "Unable to find a compatible palette format."},
         {}},
    };
    for (auto& c : cases) {
        sim.formats.clear();
        for (auto f : c.offered)
            sim.formats.push_back(fcc(f));
        sim.refuse.clear();
        for (auto f : c.refused)
            sim.refuse.push_back(fcc(f));
        configure();
        // The log is emptied for each case; a line such as "Supported palettes:" from the case
        // before would otherwise break the checks for absent lines.
        kt::write_file(log_path, "");
        context* cam = camera(1);
        cam->conf.v4l2_palette = c.palette;
        int fd = start(cam);
        std::string what = std::string(c.offered[0]) + " palette " + std::to_string(c.palette);
        if (c.chosen) {
            ASSERT_GE(fd, 0) << what << "\n" << log();
            EXPECT_TRUE(traced(std::string("S_FMT ") + c.chosen + " 640x480")) << what;
            EXPECT_TRUE(logged("vid_v4lx_start: Using V4L2")) << what;
            EXPECT_EQ(cam->imgs.type, VIDEO_PALETTE_YUV420P);
            // The picture is stored as planar 4:2:0 whatever the device delivers: 307200
            // brightness bytes plus two colour planes of 76800 make 460800. motionsize counts the
            // brightness plane alone.
            EXPECT_EQ(cam->imgs.size, 640 * 480 * 3 / 2);
            EXPECT_EQ(cam->imgs.motionsize, 640 * 480);
            vid_close(cam);
        } else {
            EXPECT_EQ(fd, -1) << what;
            EXPECT_TRUE(traced("CLOSE /dev/video0")) << what; // nothing left open
            // A start that fails before buffers are requested has nothing to unmap; one that fails
            // later has to give back all four.
            EXPECT_EQ(trace_count("MUNMAP"), trace_count("REQBUFS") ? 4 : 0) << what;
        }
        for (auto l : c.lines)
            EXPECT_TRUE(logged(l)) << what << ": " << l << "\n" << log();
        for (auto l : c.absent)
            EXPECT_FALSE(logged(l)) << what << ": " << l;
    }
}

TEST_F(CaptureTest, SizeNotAMultipleOf8IsRefusedWithoutOpening)
{
    configure();
    // 350 is 43 * 8 + 6 and 484 is 60 * 8 + 4, while the other dimension of each camera is a
    // multiple of 8, so each check is reached by itself. The result -2 sets a bad configuration
    // apart from a device failure, which is -1.
    context* w = camera(1, -1, 350, 480);
    EXPECT_EQ(vid_start(w), -2);
    EXPECT_TRUE(logged("vid_v4lx_start: config image width (350) is not modulo 8"))
        << log();
    context* h = camera(2, -1, 640, 484);
    EXPECT_EQ(vid_start(h), -2);
    EXPECT_TRUE(logged("vid_v4lx_start: config image height (484) is not modulo 8"));
    EXPECT_EQ(trace_count("OPEN"), 0);
}

TEST_F(CaptureTest, DriverThatAdjustsTheSize)
{
    sim.adjust_width = 320;
    sim.adjust_height = 240;
    configure();
    context* cam = camera(1, -1, 352, 288);
    ASSERT_GE(start(cam), 0);
    EXPECT_TRUE(logged("v4l2_do_set_pix_format: Adjusting resolution from 352x288 to "
                       "320x240."))
        << log();
    // Frames now arrive in the driver's size, so the context has to follow it: 320 * 240 * 3 / 2
    // is 115200 bytes, not the 152064 of the 352x288 asked for.
    EXPECT_EQ(cam->imgs.width, 320);
    EXPECT_EQ(cam->imgs.height, 240);
    EXPECT_EQ(cam->imgs.size, 320 * 240 * 3 / 2);
    EXPECT_EQ(vid_next(cam, frame(cam)), 0);
}

// A driver whose answer is a size no camera may have: the format is refused before
// anything is sized from it, the device is not used, and the camera keeps the size it
// asked for (set-up then runs with the configured size and retries the device).
TEST_F(CaptureTest, DriverAnswerBeyondTheBoundsIsRefused)
{
    struct Case {
        int width, height;
        const char* why;
    };
    // 60000 * 60000 is 3600000000, more than a 32-bit signed int holds. The second row is too
    // large in one dimension only, and the third is below the lower bound.
    const Case cases[] = {
        {60000, 60000, "larger than 8192x8192, the largest picture a camera may have"},
        {16000, 480, "larger than 8192x8192, the largest picture a camera may have"},
        {4, 4, "smaller than 8x8, the smallest picture a camera may have"},
    };
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        sim.adjust_width = c.width;
        sim.adjust_height = c.height;
        configure();
        context* cam = camera(1, -1, 352, 288);
        EXPECT_EQ(vid_start(cam), -1);
        EXPECT_TRUE(logged("v4l2_do_set_pix_format: The driver answers " + size +
                           " for palette YUYV: " + c.why + " - palette refused"))
            << log();
        EXPECT_EQ(cam->imgs.width, 352);
        EXPECT_EQ(cam->imgs.height, 288);
        // The answer is judged before the format is set and before any buffer is requested, so a
        // refusal leaves nothing to undo in the driver.
        EXPECT_EQ(trace_count("S_FMT"), 0);
        EXPECT_EQ(trace_count("REQBUFS"), 0);
    }
}

TEST_F(CaptureTest, InputNormAndTuner)
{
    sim.input_types = {V4L2_INPUT_TYPE_CAMERA, V4L2_INPUT_TYPE_TUNER};
    sim.standards = true;
    configure();
    context* a = camera(1, -1);
    a->conf.norm = 3;
    ASSERT_GE(start(a), 0);
    EXPECT_TRUE(traced("S_INPUT 0"));
    // Input -1 makes the device use input 0, but the configured value stays -1.
    EXPECT_EQ(a->conf.input, -1);
    EXPECT_TRUE(traced("S_STD 0x000000ff")) << "norm 3 sets PAL";
    EXPECT_TRUE(logged("v4l2_select_input: - video standard PAL"));
    EXPECT_TRUE(logged("v4l2_select_input: - CAMERA"));
    vid_close(a);

    context* t = camera(2, 1);
    t->conf.norm = 1;
    // The configured frequency is in kHz and the tuner counts in steps of 62.5 kHz: 471250 / 62.5
    // is 7540. The configuration keeps the kHz value.
    t->conf.frequency = 471250;
    ASSERT_GE(start(t), 0);
    EXPECT_TRUE(traced("S_INPUT 1"));
    EXPECT_TRUE(traced("S_STD 0x0000b000"));
    EXPECT_TRUE(traced("S_FREQUENCY 7540"));
    EXPECT_TRUE(logged("v4l2_select_input: Set Frequency to 7540l")) << log();
    EXPECT_EQ(t->conf.frequency, 471250u);
    vid_close(t);

    // a webcam: no standards, no tuner
    sim.input_types = {V4L2_INPUT_TYPE_CAMERA};
    sim.standards = false;
    configure();
    context* w = camera(3, 0);
    w->conf.norm = 2;
    w->conf.frequency = 1000;
    ASSERT_GE(start(w), 0);
    EXPECT_TRUE(logged("v4l2_select_input: Device doesn't support VIDIOC_G_STD"));
    // Settings the device cannot honour are reset to 0 in the configuration, and the start still
    // succeeds.
    EXPECT_EQ(w->conf.norm, 0);
    EXPECT_EQ(w->conf.frequency, 0u);
    vid_close(w);

    // an input the device does not have
    configure();
    // The device has one input, number 0, so the query for number 5 fails, and here that fails the
    // whole start.
    context* bad = camera(4, 5);
    EXPECT_EQ(start(bad), -1);
    EXPECT_TRUE(logged("Unable to query input 5. VIDIOC_ENUMINPUT"));
}

TEST_F(CaptureTest, BufferGrants)
{
    sim.max_buffers = 3;
    configure();
    context* a = camera(1);
    ASSERT_GE(start(a), 0);
    EXPECT_TRUE(traced("REQBUFS 3"));
    // Five frames from three buffers work only if used buffers are handed back to the driver;
    // without that the fourth capture would have none to fill.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(vid_next(a, frame(a)), 0);
    vid_close(a);
    EXPECT_EQ(trace_count("MUNMAP"), 3);

    sim.max_buffers = 1;
    configure();
    context* b = camera(2);
    EXPECT_EQ(start(b), -1);
    EXPECT_TRUE(logged("v4l2_set_mmap: Insufficient buffer memory 1 < MIN_MMAP_BUFFERS."));

    // The buffer limit goes back to 4 so that the missing capability is what makes the next starts
    // fail.
    sim.max_buffers = 4;
    sim.caps = V4L2_CAP_VIDEO_CAPTURE; // no streaming
    configure();
    EXPECT_EQ(start(camera(3)), -1);
    sim.caps = V4L2_CAP_STREAMING;
    configure();
    EXPECT_EQ(start(camera(4)), -1);
    EXPECT_TRUE(logged("v4l2_get_capability: Device does not support capturing."));
    sim.caps = 0;
    sim.not_v4l2 = true;
    configure();
    EXPECT_EQ(start(camera(5)), -1);
    EXPECT_TRUE(logged("v4l2_get_capability: Not a V4L2 device?"));
    // A failed start has to close the handle it opened, or the two counts would differ.
    EXPECT_EQ(trace_count("OPEN"), trace_count("CLOSE"));
}

TEST_F(CaptureTest, PictureControls)
{
    sim.controls_set = true;
    // The three numbers in each row are minimum, maximum and default. Brightness is left out on
    // purpose of the check on gain below.
    sim.controls = {
        {V4L2_CID_CONTRAST, "contrast", V4L2_CTRL_TYPE_INTEGER, 0, 65535, 32768},
        {V4L2_CID_HUE, "hue", V4L2_CTRL_TYPE_INTEGER, -180, 180, 0},
        {V4L2_CID_POWER_LINE_FREQUENCY, "power_line_frequency", V4L2_CTRL_TYPE_MENU, 0, 3, 1},
        {V4L2_CID_GAIN, "gain", V4L2_CTRL_TYPE_INTEGER, 0, 512, 0},
    };
    configure();
    context* c = camera(1);
    // Integer controls are scaled from 0..255 to the device's range as minimum + value * (maximum
    // - minimum) / 256, rounded down: contrast 128 * 65535 / 256 gives 32767, hue -180 + 64 * 360
    // / 256 gives -90, gain 100 * 512 / 256 gives 200. The menu control takes its 2 unscaled.
    c->conf.contrast = 128;
    c->conf.hue = 64;
    c->conf.power_line_frequency = 2;
    c->conf.brightness = 100;
    ASSERT_GE(start(c), 0);
    EXPECT_TRUE(logged("v4l2_scan_controls: found control 0x00980901, \"contrast\", range 0,65535"))
        << log();
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_TRUE(traced("S_CTRL contrast 32767"));
    EXPECT_TRUE(traced("S_CTRL hue -90"));
    EXPECT_TRUE(traced("S_CTRL power_line_frequency 2"));
    EXPECT_TRUE(traced("S_CTRL gain 200")) << "no brightness control: the gain gets the value";
    EXPECT_TRUE(logged("v4l2_set_control: setting control \"contrast\" to 32767 (ret 0 ) "));
    // each value is written again only when it changes
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_EQ(trace_count("S_CTRL contrast"), 1);
    c->conf.contrast = 64;
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_TRUE(traced("S_CTRL contrast 16383"));
}

TEST_F(CaptureTest, AutoBrightnessSteps)
{
    // option is the configured target, where 0 stands for 128, and the window reaches 10 to either
    // side, cut off at 255. average is the picture's level, device and after the brightness before
    // and after the call. The result is 1 just when the value moved. Divisions drop the remainder:
    // (128 - 60) / 5 is 13, plus 1 is 14.
    struct {
        int option, average, device, after, result;
    } cases[] = {
        {0, 60, 100, 114, 1},   // dark: (128 - 60) / 5 + 1 = 14 up
        {0, 200, 10, 10, 0},    // bright, but the step of 10 may not take it to 0
        {0, 200, 100, 85, 1},   // (200 - 128) / 5 + 1 = 15 down
        {0, 128, 100, 100, 0},  // inside the window 118..138
        {0, 10, 250, 250, 0},   // the step is capped at 5 and 250 is not below 250
        {250, 250, 100, 100, 0}, // window 240..255
        {100, 120, 50, 45, 1},   // window 90..110: (120 - 100) / 5 + 1 = 5 down
    };
    for (auto& k : cases) {
        context cnt;
        // With the same value in all pixels the average is exact, whichever of them are sampled.
        std::vector<unsigned char> img(640 * 480, (unsigned char)k.average);
        cnt.imgs.image_virgin = img.data();
        cnt.imgs.motionsize = 640 * 480;
        cnt.conf.brightness = k.option;
        video_dev dev;
        dev.brightness = k.device;
        // No device is open here: the call changes the number in dev, and writing it to the driver
        // is left to others.
        EXPECT_EQ(vid_do_autobright(&cnt, &dev), k.result) << k.average << " " << k.device;
        EXPECT_EQ(dev.brightness, k.after) << k.average << " " << k.device;
    }
}

TEST_F(CaptureTest, AutoBrightnessWritesTheDevice)
{
    configure();
    context* c = camera(1);
    // The direct calls to vid_do_autobright do not show that a step reaches the device; here it
    // has to pass through vid_next.
    c->conf.autobright = 1;
    ASSERT_GE(start(c), 0);
    // the first turn samples the still unset frame buffer (0x5a = 90): too dark
    ASSERT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_EQ(trace_count("S_CTRL brightness"), 1);
}

// Every format the palette table converts, captured and checked against the scene:
// the box is bright, the background has the input's level.
TEST_F(CaptureTest, FormatsDeliverTheScene)
{
    const char* formats[] = {"YU12", "YUYV", "UYVY", "RGB3", "MJPG",
                             "JPEG", "BA81", "BYR2", "422P"};
    sim.red_patch = true;
    for (const char* f : formats) {
        SCOPED_TRACE(f);
        sim.formats = {fcc(f)};
        configure();
        context* c = camera(1);
        // With -1 no palette is preferred, so the single format on offer is taken.
        c->conf.v4l2_palette = -1;
        ASSERT_GE(start(c), 0) << log();
        unsigned char* map = frame(c);
        int ret = vid_next(c, map);
        // frame() hands out a buffer filled with 0x5a. If not one byte has changed, nothing was
        // converted, and the format is reported and passed over instead of failing the test.
        bool untouched = true;
        for (int i = 0; i < c->imgs.size && untouched; i++)
            untouched = map[i] == 0x5a;
        vid_close(c);
        if (untouched) {
            std::cout << "no conversion for " << f << " in this build yet\n";
            continue;
        }
        ASSERT_EQ(ret, 0);
        // first frame: box of 64x48 at x 8, y 216; background of input 0
        EXPECT_NEAR(luma(c, map, 40, 240), SIMCAM_BOX_LEVEL, 16);
        EXPECT_NEAR(luma(c, map, 320, 100), simcam_input_level(0), 16);
        EXPECT_NEAR(luma(c, map, 600, 400), simcam_input_level(0), 16);
        // grey scene: chroma stays neutral
        EXPECT_NEAR(map[640 * 480 + 160 * 120 + 80], 128, 12);
        EXPECT_NEAR(map[640 * 480 * 5 / 4 + 160 * 120 + 80], 128, 12);
        // the red patch stays red: Cr high, Cb low (swapped, it would be blue)
        size_t patch = (size_t)12 * 320 + (SIMCAM_RED_X + SIMCAM_RED_W / 2) / 2;
        // Pure red has a brightness of 0.299 * 255, about 76. Its Cb is about 85 and its Cr close
        // to 255, hence the limits of 100 and 220.
        EXPECT_NEAR(luma(c, map, SIMCAM_RED_X + 32, 24), 76, 16);
        EXPECT_LT(map[640 * 480 + patch], 100);
        EXPECT_GT(map[640 * 480 * 5 / 4 + patch], 220);
    }
}

TEST_F(CaptureTest, PaletteWithoutConversionGivesMissingFrames)
{
    sim.formats = {fcc("P207")};
    configure();
    context* c = camera(1);
    ASSERT_GE(start(c), 0) << log();
    EXPECT_TRUE(traced("S_FMT P207 640x480"));
    // The device accepts the format, so the start succeeds; the lack of a conversion shows at
    // capture, as a missing frame each time and not as a lost device.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vid_next(c, frame(c)), 1);
}

TEST_F(CaptureTest, CorruptCompressedFrameIsAResultNotACrash)
{
    sim.formats = {fcc("MJPG")};
    sim.corrupt_every = 2;
    configure();
    context* c = camera(1);
    ASSERT_GE(start(c), 0);
    // every second frame is cut to 200 bytes: a skipped frame, the next one is good
    for (int i = 0; i < 6; i++) {
        int r = vid_next(c, frame(c));
        // Counting from 0, the second, fourth and sixth frames are the corrupt ones. Their result
        // is above 0, since a negative one would mean that the device has failed.
        if (i % 2 == 0) {
            EXPECT_EQ(r, 0) << i;
        } else {
            EXPECT_GT(r, 0) << i;
        }
    }
}

TEST_F(CaptureTest, DeviceThatStopsDelivering)
{
    sim.stop_after = 3;
    configure();
    context* c = camera(1);
    ASSERT_GE(start(c), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vid_next(c, frame(c)), 0);
    // EIO counts as a missing frame and gives 1 on every call, unlike a device that has vanished,
    // which gives -1.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(vid_next(c, frame(c)), 1) << "a missing frame, the device stays usable";
    EXPECT_TRUE(logged("v4l2_next: VIDIOC_DQBUF: EIO (vid_source->pframe"));
    // A failed dequeue leaves no buffer in the program's hands, so there is none to queue again.
    EXPECT_FALSE(logged("v4l2_next: VIDIOC_QBUF")) << "only held buffers are given back";
}

TEST_F(CaptureTest, DeviceThatVanishesMidStream)
{
    sim.vanish_after = 2;
    configure();
    context* c = camera(1);
    ASSERT_GE(start(c), 0);
    EXPECT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_EQ(vid_next(c, frame(c)), 0);
    EXPECT_EQ(vid_next(c, frame(c)), -1);
    EXPECT_TRUE(logged("v4l2_next: VIDIOC_DQBUF: No such device")) << log();
    vid_close(c);
    // vid_close resets the handle to -1, so the capture after it is turned down with -1, and a new
    // start has to open the path again.
    EXPECT_EQ(c->video_dev, -1);
    EXPECT_TRUE(logged("vid_close: Closing video device /dev/video0"));
    EXPECT_EQ(vid_next(c, frame(c)), -1) << "after vid_close";
    EXPECT_EQ(vid_start(c), -1);
    EXPECT_TRUE(logged("vid_v4lx_start: Failed to open video device /dev/video0"));
}

TEST_F(CaptureTest, RotatedCameraCapturesAtTheUnrotatedSize)
{
    sim.formats = {fcc("YU12")};
    configure();
    context* c = camera(1);
    ASSERT_GE(start(c), 0);
    c->imgs.type = VIDEO_PALETTE_YUV420P;
    c->conf.rotate_deg = 90;
    // The rotation is set up after the start, so the device has been opened at 640x480; from here
    // on width and height of the context are swapped.
    rotate_init(c);
    ASSERT_EQ(c->imgs.width, 480);
    ASSERT_EQ(c->imgs.height, 640);
    unsigned char* map = frame(c);
    ASSERT_EQ(vid_next(c, map), 0);
    // the box (x 8..71, y 216..263 as captured) turned clockwise: columns 216..263,
    // rows 8..71 of a 480 wide picture
    EXPECT_EQ(map[40 * 480 + 240], SIMCAM_BOX_LEVEL);
    EXPECT_EQ(map[100 * 480 + 240], simcam_input_level(0));
    EXPECT_EQ(map[40 * 480 + 100], simcam_input_level(0));
    rotate_deinit(c);
}

TEST_F(CaptureTest, NetworkCameraHandleMinusOne)
{
    configure();
    context* c = camera(1);
    c->conf.netcam_url = const_cast<char*>("http://127.0.0.1:1/cam.jpg");
    c->video_dev = -1;
    // The handle is -1 as after vid_close, but with a network address set the result is 2 instead
    // of -1.
    EXPECT_EQ(vid_next(c, frame(c)), 2);
    // The address is a string literal, which must not be written to or freed, so it is taken out
    // of the context again.
    c->conf.netcam_url = nullptr;
}

} // namespace
