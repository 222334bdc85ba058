// RTSP cameras and mjpeg URLs driven in-process: GStreamer's RTSP server with H.264
// and H.265 over TCP and UDP, scaling to the configured size, Basic and Digest
// credentials, the ffmpeg HTTP camera read as an mjpeg URL, and the camera thread's
// half of the exchange (copy, conversion, and a failed conversion handed back).
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "netcam/netcam_rtsp.h"
#include "netcam_peer.h"
#include "rtsp_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using nt::LogFile;

void configure(nt::Cam& cam, int width, int height, bool tcp)
{
    cam.cnt->conf.width = width;
    cam.cnt->conf.height = height;
    cam.cnt->conf.rtsp_uses_tcp = tcp;
}

// The ball pattern: a white ball on black.
bool shows_ball(const nt::Cam& cam)
{
    size_t luma = (size_t)cam.cnt->imgs.width * cam.cnt->imgs.height;
    auto [lo, hi] = std::minmax_element(cam.frame.begin(), cam.frame.begin() + luma);
    return *lo < 40 && *hi > 200;
}

TEST(NetcamRtsp, StreamsReachTheFrameAtTheConfiguredSize)
{
    struct Case {
        const char* server_args;
        bool tcp;
        int width, height;         // configured
        int want_width, want_height;
        const char* message;       // expected in the log
    };
    const Case cases[] = {
        {"--codec h264", true, 640, 480, 640, 480, "Using tcp transport"},
        {"--codec h264", false, 640, 480, 640, 480, "Using udp transport"},
        {"--codec h265", true, 640, 480, 640, 480, "Camera connected"},
        {"--codec h264 --size 1280x720", true, 640, 480, 640, 480,
         "Netcam: 1280 x 720 => Config: 640 x 480"},
        {"--codec h264", true, 642, 476, 648, 480,
         "Adjusting width to next higher multiple of 8 (648)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server_args) + (c.tcp ? " tcp " : " udp ") +
                     std::to_string(c.width));
        LogFile log;
        rt::RtspServer srv;
        ASSERT_TRUE(srv.start(c.server_args)) << srv.log();
        nt::Cam cam(srv.url());
        configure(cam, c.width, c.height, c.tcp);
        ASSERT_EQ(cam.start(), 0) << log.text();
        EXPECT_EQ(cam.cnt->imgs.width, c.want_width);
        EXPECT_EQ(cam.cnt->imgs.height, c.want_height);
        EXPECT_EQ(cam.cnt->imgs.size, c.want_width * c.want_height * 3 / 2);
        EXPECT_EQ(cam.next_until(0, 10s), 0) << log.text();
        EXPECT_TRUE(shows_ball(cam));
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        cam.stop();
        EXPECT_NE(log.text().find("netcam shut down"), std::string::npos);
    }
}

TEST(NetcamRtsp, CredentialsReachTheServerButNeverTheLog)
{
    struct Case {
        const char* auth;
        const char* url_userpass;
        const char* netcam_userpass;
        bool opens;
    };
    const Case cases[] = {
        {"basic", "cam:S3cr%2Ft", nullptr, true},
        {"basic", "cam:Wr0ngPw", nullptr, false},
        {"digest", "cam:S3cr%2Ft", nullptr, true},
        {"digest", "cam:Wr0ngPw", nullptr, false},
        {"digest", nullptr, "cam:S3cr/t", true}, // a raw password is escaped into the URL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + " " + (c.url_userpass ? c.url_userpass : c.netcam_userpass));
        LogFile log(DBG);
        rt::RtspServer srv;
        ASSERT_TRUE(srv.start(std::string("--auth ") + c.auth + " --user cam --password S3cr/t"));
        nt::Cam cam(srv.url(c.url_userpass ? c.url_userpass : ""));
        configure(cam, 640, 480, true);
        if (c.netcam_userpass)
            cam.cnt->conf.netcam_userpass = mystrdup(c.netcam_userpass);
        if (c.opens) {
            ASSERT_EQ(cam.start(), 0) << log.text();
            EXPECT_EQ(cam.next_until(0, 10s), 0);
        }
        else {
            EXPECT_EQ(cam.start(), -1);
            EXPECT_NE(log.text().find("unable to open input(" + srv.url() + "): "), std::string::npos)
                << log.text();
        }
        cam.stop();
        std::string text = log.text();
        for (const char* secret : {"S3cr", "Wr0ngPw"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

// Threads of this process.
int process_threads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    for (dirent* e; d && (e = readdir(d));)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

// netcam_decoder_threads reaches the decoder: with one thread (the option's default)
// the camera adds only its capture thread, with more the decoder starts its own.
TEST(NetcamRtsp, DecoderThreadsFollowTheOption)
{
    EXPECT_EQ(conf_template.netcam_decoder_threads, 1);
#if defined(__SANITIZE_THREAD__)
    // The library's frame threads hand their pictures over through atomics that
    // ThreadSanitizer does not see, so only the default runs; and ThreadSanitizer
    // starts a thread of its own with the first thread of the process.
    const int extra = 1;
    const int cases[] = {1};
#else
    const int extra = 0;
    const int cases[] = {1, 3};
#endif
    for (int threads : cases) {
        SCOPED_TRACE(threads);
        LogFile log;
        rt::RtspServer srv;
        ASSERT_TRUE(srv.start("--size 1280x720")) << srv.log();
        nt::Cam cam(srv.url());
        configure(cam, 1280, 720, true);
        cam.cnt->conf.netcam_decoder_threads = threads;
        const int before = process_threads();
        ASSERT_EQ(cam.start(), 0) << log.text();
        EXPECT_EQ(cam.next_until(0, 10s), 0) << log.text();
        EXPECT_TRUE(shows_ball(cam));
        const int added = process_threads() - before;
        if (threads == 1)
            EXPECT_LE(added, 1 + extra) << "the capture thread alone";
        else
            EXPECT_GT(added, 1);
    }
}

// The ffmpeg HTTP camera: a white box moving over grey, read by the FFmpeg libraries.
TEST(NetcamRtsp, MjpegUrlReadsTheHttpCamera)
{
    LogFile log;
    kt::TempDir dir;
    int port = kt::free_port();
    nt::Proc peer(nt::ffmpeg_camera(port, 64, 120), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    nt::Cam cam("mjpeg://127.0.0.1:" + std::to_string(port) + "/cam.mjpg");
    configure(cam, 320, 240, true);
    ASSERT_EQ(cam.start(), 0) << log.text();
    EXPECT_NE(log.text().find("now calling netcam_setup_mjpeg()"), std::string::npos);
    EXPECT_STREQ(cam.source(), "mjpeg");
    ASSERT_EQ(cam.next_until(0, 10s), 0) << log.text();
    // Grey background, with the box somewhere along row 100..164.
    EXPECT_NEAR(nt::luma_mean(cam, 0, 320) , 128, 40);
    bool box = false;
    for (int x = 0; x + 32 <= 320 && !box; x += 8)
        box = cam.frame[(size_t)130 * 320 + x] > 200 && cam.frame[(size_t)130 * 320 + x + 24] > 200;
    EXPECT_TRUE(box);
}

// A stream whose pictures have a size no camera may have is refused, when it opens and
// when it turns to that size while it runs (the decoder's own pictures are bounded as
// well); each refusal counts as a camera error and the camera is tried again.
TEST(NetcamRtsp, StreamSizeBeyondTheBoundsIsRefused)
{
    LogFile log;
    const std::string sane = nt::make_jpeg(320, 240), wide = nt::make_jpeg(8200, 16);
    for (bool sane_first : {false, true}) {
        SCOPED_TRACE(sane_first ? "turns wide" : "wide from the start");
        std::atomic<int> sent{0};
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             "boundary=b\r\n\r\n");
            while (!stop) {
                const std::string& j = sane_first && sent < 30 ? sane : wide;
                if (!nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                          std::to_string(j.size()) + "\r\n\r\n" + j + "\r\n"))
                    return;
                sent++;
                usleep(50000);
            }
        });
        size_t before = log.text().size();
        nt::Cam cam("mjpeg://127.0.0.1:" + std::to_string(srv.port) + "/cam.mjpg");
        configure(cam, 320, 240, true);
        const uint64_t errors = metrics_camera(cam.cnt->threadnr)->errors;
        const char* const why = "of 8200x16 is refused: larger than 8192x8192, the largest "
                                "picture a camera may have - the camera is tried again meanwhile";
        if (!sane_first) {
            EXPECT_EQ(cam.start(), -1);
            EXPECT_NE(log.text().find(std::string("The camera's stream ") + why, before),
                      std::string::npos)
                << log.text().substr(before);
            continue;
        }
        ASSERT_EQ(cam.start(), 0) << log.text();
        ASSERT_EQ(cam.next_until(0, 10s), 0);
        EXPECT_TRUE(kt::wait_for_text(log.path, std::string("The camera's picture ") + why, 15s))
            << log.text().substr(before);
        EXPECT_TRUE(kt::wait_for([&] { return log.count(std::string("The camera's stream ") + why) >= 1; }, 15s))
            << log.text().substr(before);
        EXPECT_TRUE(kt::wait_for([&] { return metrics_camera(cam.cnt->threadnr)->errors >= errors + 2; }, 5s));
    }
}

// The largest picture a camera may have, 8192x8192 in 4:2:0, is taken like any other
// and scaled to the configured size (a cap of its own on decoded pictures dropped it).
TEST(NetcamRtsp, LargestPictureWithinTheBoundsIsTaken)
{
    LogFile log;
    const std::string largest = nt::make_jpeg(8192, 8192);
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                         "boundary=b\r\n\r\n");
        while (!stop && nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                             std::to_string(largest.size()) + "\r\n\r\n" +
                                             largest + "\r\n"))
            usleep(200000);
    });
    nt::Cam cam("mjpeg://127.0.0.1:" + std::to_string(srv.port) + "/cam.mjpg");
    configure(cam, 320, 240, true);
    ASSERT_EQ(cam.start(), 0) << log.text();
    ASSERT_EQ(cam.next_until(0, 15s), 0) << log.text();
    EXPECT_NE(log.text().find("Netcam: 8192 x 8192 => Config: 320 x 240"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("too large"), std::string::npos) << log.text();
    EXPECT_NEAR(nt::luma_mean(cam, 0, 320), 100, 10); // the grey picture
}

// The reconnect hand-over: a camera thread that asks for it (as after a failed
// conversion) gets the stream reopened by the capture thread, and frames come again.
TEST(NetcamRtsp, ReconnectRequestedByTheCameraThread)
{
    LogFile log;
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start());
    nt::Cam cam(srv.url());
    configure(cam, 640, 480, true);
    ASSERT_EQ(cam.start(), 0) << log.text();
    ASSERT_EQ(cam.next_until(0, 10s), 0);
    rtsp_of(cam.cnt->capture.netcam)->reconnect = 1;
    ASSERT_TRUE(kt::wait_for_text(log.path, "Reconnecting with camera....", 10s)) << log.text();
    EXPECT_TRUE(kt::wait_for([&] { return log.count("Camera connected") >= 2; }, 20s)) << log.text();
    EXPECT_TRUE(kt::wait_for([&] { return cam.next() == 0 && shows_ball(cam); }, 10s));
    EXPECT_EQ(log.text().find("Bad image"), std::string::npos);
}

// A server that goes away: reading stops, netcam_next says there is no picture without
// complaining about an empty buffer, attempts pause, and the camera comes back.
TEST(NetcamRtsp, ServerStoppedAndRestarted)
{
    LogFile log;
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start());
    int port = srv.port;
    nt::Cam cam(srv.url());
    configure(cam, 640, 480, true);
    ASSERT_EQ(cam.start(), 0) << log.text();
    ASSERT_EQ(cam.next_until(0, 10s), 0);
    const uint64_t reconnects = metrics_camera(cam.cnt->threadnr)->reconnects;
    srv.stop();
    ASSERT_TRUE(kt::wait_for_text(log.path, "Bad image.  Reconnecting with camera....", 15s)) << log.text();
    ASSERT_TRUE(kt::wait_for_text(log.path, "Reconnect failed (1 attempts so far), trying again in 5 seconds", 10s));
    EXPECT_EQ(cam.next(), NETCAM_NO_NEW_PICTURE);
    EXPECT_EQ(log.text().find("called with no data in buffer"), std::string::npos);
    usleep(6000 * 1000); // more than one pause: still one line per bounded step
    EXPECT_LE(log.count("Reconnect failed"), 2u) << log.text();
    ASSERT_TRUE(srv.start("", port));
    EXPECT_TRUE(kt::wait_for([&] { return log.count("Camera connected") >= 2; }, 20s)) << log.text();
    EXPECT_TRUE(kt::wait_for([&] { return cam.next() == 0 && shows_ball(cam); }, 10s));
    EXPECT_NE(log.text().find("failed reconnect attempts"), std::string::npos);
    EXPECT_GE(metrics_camera(cam.cnt->threadnr)->reconnects, reconnects + 2);
}

// The camera thread's half, on a record without a capture thread: a picture in the
// configured size and format is copied, another size or format is converted, and a
// picture that cannot be converted is refused and the stream handed back.
TEST(NetcamRtsp, NextCopiesConvertsOrHandsTheStreamBack)
{
    LogFile log;
    context cnt;
    context_init(&cnt);
    netcam_context* n = netcam_new_context(&cnt);
    netcam_use_source(n, &netcam_rtsp_source);
    rtsp_context* r = rtsp_of(n);
    r->status = RTSP_CONNECTED;
    n->width = 16;
    n->height = 8;
    std::vector<unsigned char> image(16 * 8 * 3 / 2);

    // A decoded picture as the capture thread hands it over: by reference, in planes
    // whose rows are longer than the picture (as the decoder's are).
    auto deliver = [&](int w, int h, int fmt, unsigned char luma) {
        AVFrame* f = av_frame_alloc();
        const bool grey = fmt == AV_PIX_FMT_GRAY8;
        f->format = grey ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_YUV420P;
        f->width = w;
        f->height = h;
        ASSERT_EQ(av_frame_get_buffer(f, 64), 0);
        for (int y = 0; y < h; y++)
            memset(f->data[0] + y * f->linesize[0], luma, (size_t)w);
        for (int p = 1; p < 3 && !grey; p++)
            for (int y = 0; y < h / 2; y++)
                memset(f->data[p] + y * f->linesize[p], 128, (size_t)w / 2);
        f->format = fmt; // a format the buffer was not made for is only named
        av_frame_free(&n->latest->picture);
        n->latest->picture = f;
        n->latest->used = (size_t)w * h * 3 / 2;
        n->imgcnt++;
    };
    struct Case {
        int w, h, fmt;
        int result;
    };
    const Case cases[] = {
        {16, 8, AV_PIX_FMT_YUV420P, 0},
        {16, 8, AV_PIX_FMT_YUVJ420P, 0},
        {32, 16, AV_PIX_FMT_YUV420P, 0}, // scaled down
        {16, 8, AV_PIX_FMT_GRAY8, 0},    // reformatted
        {16, 8, AV_PIX_FMT_CUDA, NETCAM_BAD_PICTURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " fmt " + std::to_string(c.fmt));
        // Alone, and with the clean copy the frame loop takes at the same time (at an
        // odd address, as a frame of the ring may lie).
        for (bool twice : {false, true}) {
            SCOPED_TRACE(twice ? "with the clean copy" : "alone");
            r->reconnect = 0;
            std::vector<unsigned char> clean_buf(image.size() + 1, 33);
            unsigned char* frame = image.data();
            unsigned char* clean = twice ? clean_buf.data() + 1 : nullptr;
            memset(image.data(), 0, image.size());
            deliver(c.w, c.h, c.fmt, 90);
            EXPECT_EQ(netcam_next(&cnt, frame, clean), c.result);
            if (c.result == 0) {
                // Limited-range luma of 90 stays about 90 (full range input of a grey
                // picture gains a little) and the chroma is neutral, in every pixel: the
                // rows of the decoder's planes are longer than the frame's.
                int off = 0;
                for (size_t i = 0; i < image.size(); i++)
                    off += std::abs((int)frame[i] - (i < 16 * 8 ? 90 : 128)) > (i < 16 * 8 ? 12 : 2);
                EXPECT_EQ(off, 0);
                if (twice) {
                    EXPECT_EQ(0, memcmp(clean, frame, image.size()));
                }
                EXPECT_EQ(r->reconnect, 0);
            }
            else {
                EXPECT_EQ(r->reconnect, 1) << "the capture thread is asked to reopen";
                EXPECT_EQ(std::count(clean_buf.begin(), clean_buf.end(), 33), (long)clean_buf.size())
                    << "no clean copy of a frame that failed";
            }
        }
    }

    // Nothing new: the picture taken before is shown again.
    deliver(16, 8, AV_PIX_FMT_YUV420P, 77);
    EXPECT_EQ(netcam_next(&cnt, image.data()), 0);
    EXPECT_EQ(netcam_next(&cnt, image.data()), 0);
    EXPECT_EQ(image[0], 77);

    r->status = RTSP_RECONNECTING;
    EXPECT_EQ(netcam_next(&cnt, image.data()), NETCAM_NO_NEW_PICTURE);
    EXPECT_EQ(log.text().find("called with no data in buffer"), std::string::npos);
    netcam_cleanup(n, 1);
}

} // namespace
