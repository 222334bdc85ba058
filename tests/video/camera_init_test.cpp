// Camera thread set-up and teardown on the simulated device: buffers sized from the
// source, the first frame as reference, and teardown of complete and half-built
// contexts.
#include <linux/videodev2.h>

#include "capture_fixture.h"

namespace {

class CameraInitTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        sim.formats = {v4l2_fourcc('Y', 'U', '1', '2')};
    }
    // The camera's own buffers come from kestal_init, not from the fixture.
    context* cam(int width = 640, int height = 480)
    {
        context* c = camera(1, -1, width, height);
        context_init(c);
        c->threadnr = 1;
        c->conf.frame_limit = 5;
        c->conf.max_changes = 1500;
        c->conf.noise = 32;
        return c;
    }
    static void expect_all_buffers(context* c, bool present)
    {
        images& i = c->imgs;
        const void* bufs[] = {i.ref,          i.out,        i.ref_dyn,          i.image_virgin,
                              i.smartmask,    i.smartmask_final, i.smartmask_buffer, i.labels,
                              i.labelsize,    i.common_buffer, i.preview_image.image, i.image_ring};
        for (size_t k = 0; k < sizeof bufs / sizeof bufs[0]; k++)
            EXPECT_EQ(bufs[k] != nullptr, present) << "buffer " << k;
    }
};

TEST_F(CameraInitTest, BuffersComeFromTheSourceAndTheFirstFrameIsTheReference)
{
    sim.adjust_width = 320;
    sim.adjust_height = 240;
    configure();
    context* c = cam(352, 288);
    ASSERT_EQ(kestal_init(c), 0) << log();
    EXPECT_TRUE(logged("kestal_init: Thread 1 started , motion detection Enabled"));
    EXPECT_GT(c->video_dev, 0);
    EXPECT_EQ(c->imgs.width, 320);
    EXPECT_EQ(c->imgs.height, 240);
    EXPECT_EQ(c->imgs.size, 320 * 240 * 3 / 2);
    EXPECT_EQ(c->imgs.motionsize, 320 * 240);
    EXPECT_EQ(c->imgs.image_ring_size, 1);
    expect_all_buffers(c, true);
    // the first frame: box of 32x24 at x 8, y 108 on the background of input 0
    EXPECT_EQ(c->imgs.image_virgin[120 * 320 + 20], SIMCAM_BOX_LEVEL);
    EXPECT_EQ(c->imgs.image_virgin[20 * 320 + 200], simcam_input_level(0));
    EXPECT_EQ(0, memcmp(c->imgs.ref, c->imgs.image_virgin, c->imgs.motionsize))
        << "the reference frame is the first frame";
    EXPECT_EQ(c->imgs.smartmask_final[0], 255);
    EXPECT_EQ(c->imgs.smartmask_final[c->imgs.motionsize - 1], 255);
    EXPECT_EQ(c->detect.noise, 32);
    EXPECT_EQ(c->detect.threshold, 1500);
    EXPECT_EQ(c->detect.moved, 8u);
    EXPECT_EQ(c->startup_frames, 10u);
    EXPECT_EQ(c->events.event_nr, 1);
    EXPECT_STREQ(c->conf.filepath, ".");

    kestal_cleanup(c);
    EXPECT_EQ(c->video_dev, -1);
    EXPECT_TRUE(logged("kestal_cleanup: Calling vid_close() from kestal_cleanup"));
    EXPECT_TRUE(traced("CLOSE /dev/video0"));
    expect_all_buffers(c, false);
    EXPECT_EQ(c->currenttime_tm, nullptr);

    // a restarted thread starts over
    c->events.event_nr = 7;
    ASSERT_EQ(kestal_init(c), 0);
    EXPECT_EQ(c->events.event_nr, 1);
    EXPECT_GE(c->imgs.image_ring_in, 0);
    EXPECT_LT(c->imgs.image_ring_in, c->imgs.image_ring_size);
    kestal_cleanup(c);
}

TEST_F(CameraInitTest, MissingDeviceRunsWithTheConfiguredSize)
{
    sim.paths = {"/dev/video9"};
    configure();
    device = "/dev/kestal-no-such-video";
    context* c = cam(352, 288);
    ASSERT_EQ(kestal_init(c), 0);
    EXPECT_TRUE(logged("kestal_init: Could not fetch initial image from camera Kestal continues "
                       "using width and height from config file(s)"));
    EXPECT_EQ(c->video_dev, -1);
    EXPECT_EQ(c->imgs.width, 352);
    EXPECT_EQ(c->imgs.height, 288);
    EXPECT_EQ(c->imgs.type, VIDEO_PALETTE_YUV420P);
    EXPECT_EQ(c->imgs.size, 352 * 288 * 3 / 2);
    expect_all_buffers(c, true);
    kestal_cleanup(c);
    expect_all_buffers(c, false);
}

TEST_F(CameraInitTest, SizeNotAMultipleOf8EndsTheSetUpAndTeardownIsSafe)
{
    configure();
    context* c = cam(350, 480);
    EXPECT_LT(kestal_init(c), 0);
    EXPECT_TRUE(logged("Could not fetch initial image from camera Kestal only supports width and "
                       "height modulo 8"));
    kestal_cleanup(c); // half built: nothing but the time records was allocated
    expect_all_buffers(c, false);
    EXPECT_EQ(c->video_dev, -2); // nothing to close: it never opened
    EXPECT_EQ(trace_count("OPEN"), 0);
}

TEST_F(CameraInitTest, OptionsReadAtSetUp)
{
    configure();
    struct {
        const char* picture_type;
        int expected;
    } types[] = {{"ppm", 1}, {"PPM", 0}, {"jpeg", 0}, {nullptr, 0}};
    for (auto& t : types) {
        context* c = cam();
        c->conf.picture_type = const_cast<char*>(t.picture_type);
        ASSERT_EQ(kestal_init(c), 0);
        EXPECT_EQ(c->imgs.picture_type, t.expected) << (t.picture_type ? t.picture_type : "none");
        kestal_cleanup(c);
    }

    // a mask file that does not exist: written blank, detection runs without a mask
    std::string mask = dir.file("mask.pgm");
    context* m = cam();
    m->conf.mask_file = const_cast<char*>(mask.c_str());
    ASSERT_EQ(kestal_init(m), 0);
    EXPECT_TRUE(logged("kestal_init: Error opening mask file " + mask));
    EXPECT_TRUE(logged("kestal_init: Failed to read mask image. Mask feature disabled."));
    EXPECT_EQ(m->imgs.mask, nullptr);
    kestal_cleanup(m);
    EXPECT_TRUE(kt::file_exists(mask)) << "a blank mask to edit";
    // ... which the next start reads
    ASSERT_EQ(kestal_init(m), 0);
    EXPECT_TRUE(logged("Maskfile \"" + mask + "\" loaded.")) << log();
    EXPECT_NE(m->imgs.mask, nullptr);
    kestal_cleanup(m);
    EXPECT_EQ(m->imgs.mask, nullptr);
    m->conf.mask_file = nullptr;

    // rotation: the thread works with the turned size
    context* r = cam();
    r->conf.rotate_deg = 90;
    ASSERT_EQ(kestal_init(r), 0);
    EXPECT_EQ(r->imgs.width, 480);
    EXPECT_EQ(r->imgs.height, 640);
    EXPECT_EQ(r->imgs.image_virgin[40 * 480 + 240], SIMCAM_BOX_LEVEL) << "the first frame is turned";
    kestal_cleanup(r);
    EXPECT_EQ(r->rotate_data.temp_buf, nullptr);
}

TEST_F(CameraInitTest, Database)
{
    configure();
    context* p = cam();
    p->conf.database_type = const_cast<char*>("postgresql");
    p->conf.database_dbname = const_cast<char*>("cams");
    ASSERT_EQ(kestal_init(p), 0);
    EXPECT_TRUE(logged("kestal_init: Database backend postgresql"));
    EXPECT_EQ(p->outputs.database, nullptr);
    kestal_cleanup(p);
    p->conf.database_type = p->conf.database_dbname = nullptr;

    // nothing listens on the default port of 127.0.0.1 here: the camera starts anyway
    // (the connection is retried in the background), the password stays out of the log
    context* m = cam();
    m->conf.database_type = const_cast<char*>("mysql");
    m->conf.database_dbname = const_cast<char*>("cams");
    m->conf.database_host = const_cast<char*>("127.0.0.1");
    m->conf.database_user = const_cast<char*>("kestal");
    m->conf.database_password = const_cast<char*>("s3cret-pw");
    EXPECT_EQ(kestal_init(m), 0);
    EXPECT_TRUE(logged("kestal_init: Cannot connect to MySQL database cams on host 127.0.0.1 with "
                       "user kestal"));
    EXPECT_TRUE(logged("kestal_init: MySQL error was "));
    EXPECT_FALSE(logged("s3cret-pw"));
    EXPECT_EQ(m->outputs.database, nullptr);
    kestal_cleanup(m);
    expect_all_buffers(m, false);
    m->conf.database_type = m->conf.database_dbname = m->conf.database_host = nullptr;
    m->conf.database_user = m->conf.database_password = nullptr;
}

} // namespace
