// Network cameras against real peers: ffmpeg as a multipart MJPEG camera (it sends
// its body with chunked transfer coding), python's http.server handing out single
// JPEG pictures, tinyproxy in between, and a camera that goes away and comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdio.h>

#include <memory>
#include <set>
#include <string>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "netcam/netcam_context.h"
#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Column (in steps of 8) where the frame is brightest: where the box is.
int box_column(const nt::Cam& cam)
{
    int best = 0;
    double best_v = 0;
    for (int x = 0; x + 8 <= cam.cnt->imgs.width; x += 8) {
        double v = nt::luma_mean(cam, x, x + 8);
        if (v > best_v) {
            best_v = v;
            best = x;
        }
    }
    return best;
}

int frames(nt::Cam& cam, int n, std::set<int>* columns = nullptr)
{
    int good = 0;
    for (int i = 0; i < n * 3 && good < n; i++) {
        if (cam.next_until(0, 2s) == 0) {
            good++;
            if (columns)
                columns->insert(box_column(cam));
        }
        usleep(100000);
    }
    return good;
}

TEST(NetcamPeer, FfmpegMultipartCameraGoesAwayAndComesBack)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    set_logfile(log.c_str());
    int port = kt::free_port();
    auto peer = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));

    nt::Cam cam("http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg", "off");
    ASSERT_EQ(cam.start(), 0) << kt::read_file(log);
    EXPECT_EQ(cam.cnt->imgs.width, 320);
    EXPECT_STREQ(cam.source(), "HTTP multipart");
    std::set<int> columns;
    EXPECT_EQ(frames(cam, 8, &columns), 8);
    EXPECT_GE(columns.size(), 3u) << "the box moves";

    // The camera goes away for longer than the reconnect pause, then comes back.
    const uint64_t reconnects = metrics_camera(cam.cnt->threadnr)->reconnects;
    peer.reset();
    usleep(6500 * 1000);
    peer = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    ASSERT_TRUE(kt::wait_for_text(log, "camera re-connected", 15s)) << kt::read_file(log);
    EXPECT_GT(metrics_camera(cam.cnt->threadnr)->reconnects, reconnects);
    EXPECT_EQ(frames(cam, 5), 5);
    cam.stop();

    std::string text = kt::read_file(log);
    size_t first = text.find("re-opening camera (streaming)");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("re-opening camera (streaming)", first + 1), std::string::npos) << "said once";
}

TEST(NetcamPeer, HttpServerSingleJpegDirectAndThroughTinyproxy)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    set_logfile(log.c_str());
    // ffmpeg rewrites snap.jpg (atomically) with a moving box; http.server hands it out.
    nt::Proc writer("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i "
                    "\"color=c=gray:s=320x240:r=10[bg];color=c=white:s=32x32:r=10[fg];"
                    "[bg][fg]overlay=x='mod(t*60,280)':y=100[out0]\" -q:v 5 -f image2 -update 1 "
                    "-atomic_writing 1 " + dir.file("snap.jpg"),
                    dir.file("ffmpeg.log"));
    int port = kt::free_port();
    nt::Proc web("exec /usr/bin/python3 -m http.server " + std::to_string(port) +
                     " --bind 127.0.0.1 --directory " + dir.path,
                 dir.file("http.log"));
    int pport = kt::free_port();
    kt::write_file(dir.file("tinyproxy.conf"),
                   "Port " + std::to_string(pport) + "\nListen 127.0.0.1\nTimeout 30\n"
                   "MaxClients 10\nAllow 127.0.0.1\nLogLevel Info\n");
    nt::Proc proxy("exec tinyproxy -d -c " + dir.file("tinyproxy.conf"), dir.file("tinyproxy.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    ASSERT_TRUE(nt::wait_listening(pport, 10s));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(dir.file("snap.jpg")); }, 10s));

    for (bool via_proxy : {false, true}) {
        SCOPED_TRACE(via_proxy);
        nt::Cam cam("http://127.0.0.1:" + std::to_string(port) + "/snap.jpg", "on");
        if (via_proxy)
            cam.cnt->conf.netcam_proxy = mystrdup(("http://127.0.0.1:" + std::to_string(pport)).c_str());
        ASSERT_EQ(cam.start(), 0) << kt::read_file(log);
        EXPECT_STREQ(cam.source(), "HTTP JPEG");
        std::set<int> columns;
        EXPECT_EQ(frames(cam, 8, &columns), 8);
        EXPECT_GE(columns.size(), 3u) << "the box moves";
        if (via_proxy) {
            EXPECT_STREQ(cam.cnt->conf.netcam_keepalive, "off");
        }
    }
    EXPECT_NE(kt::read_file(dir.file("tinyproxy.log")).find("GET http://127.0.0.1:" + std::to_string(port) + "/snap.jpg"),
              std::string::npos)
        << kt::read_file(dir.file("tinyproxy.log"));
}

} // namespace
