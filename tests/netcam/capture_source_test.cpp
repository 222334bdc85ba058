// The capture interface on its own: the registry's choice of a row, every network kind
// opened through the registry against a real peer and its pictures taken through its
// row, without a camera thread (a context that holds the options and nothing else),
// and the compressed packets an RTSP source hands to a packet sink.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "netcam/netcam_rtsp.h"
#include "netcam_peer.h"
#include "rtsp_peer.h"
#include "test_util.h"
#include "video/capture_registry.h"

using namespace std::chrono_literals;

namespace {

TEST(CaptureRegistry, ChoosesTheRowByUrlSchemeOrDevice)
{
    const struct {
        const char* url;
        const char* row; // none: no source serves it
    } cases[] = {
        {"http://10.0.0.2/snap.jpg", "HTTP JPEG"}, // the answer may turn it to multipart
        {"mjpg://10.0.0.2/stream", "MJPG"},
        {"mjpeg://10.0.0.2/stream", "mjpeg"},
        {"ftp://u:p@10.0.0.2/snap.jpg", "FTP"},
        {"file:///tmp/snap.jpg", "file"},
        {"rtsp://10.0.0.2/live", "RTSP"},
        {"HTTP://10.0.0.2/a", nullptr}, // schemes as written
        {"https://10.0.0.2/a", nullptr},
        {"gopher://10.0.0.2/", nullptr},
        {"http:/10.0.0.2/", nullptr},
        {"10.0.0.2/snap.jpg", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const capture_source* src = capture_source_for_url(c.url);
        EXPECT_STREQ(src ? src->name : nullptr, c.row);
        // a network kind runs on a capture thread of its own
        if (src) {
            EXPECT_NE(src->read, nullptr);
        }
    }

    // Without a URL the local device kinds are tried, Video4Linux2 first.
    context cnt;
    context_init(&cnt);
    EXPECT_STREQ(capture_source_for(&cnt)->name, "V4L2");
    cnt.conf.netcam_url = (char*)"rtsp://10.0.0.2/live";
    EXPECT_STREQ(capture_source_for(&cnt)->name, "RTSP");
    cnt.conf.netcam_url = nullptr;
    std::vector<std::string> local;
    for (size_t i = 0; const capture_source* src = capture_local_source(i); i++) {
        local.push_back(src->name);
        EXPECT_EQ(src->read, nullptr) << "a local device is read on the camera thread";
    }
    EXPECT_EQ(local, (std::vector<std::string>{"V4L2", "V4L1"}));
    EXPECT_STREQ(capture_source_named("HTTP multipart")->scheme, "http");
}

// The options of a camera whose source is at `url`, and nothing else of a camera.
struct Options {
    context cnt;
    explicit Options(const std::string& url, int width = 320, int height = 240)
    {
        context_init(&cnt);
        cnt.threadnr = 1;
        cnt.conf.netcam_url = mystrdup(url.c_str());
        cnt.conf.netcam_keepalive = mystrdup("off");
        cnt.conf.frame_limit = 10;
        cnt.conf.width = width;
        cnt.conf.height = height;
        cnt.conf.rtsp_uses_tcp = 1;
        cnt.conf.netcam_decoder_threads = 1;
    }
    ~Options()
    {
        if (cnt.capture.netcam)
            netcam_cleanup(cnt.capture.netcam, 0);
        conf_free_strings(&cnt);
    }
};

// Frames from the row's next until `want` pictures that differ from each other came
// (the peers' pictures move), or the time runs out: the pictures that differed.
int distinct_frames(context* cnt, const capture_source* src, int want,
                    std::chrono::milliseconds timeout)
{
    std::vector<unsigned char> frame(cnt->imgs.size);
    std::vector<std::vector<unsigned char>> seen;
    auto end = std::chrono::steady_clock::now() + timeout;
    while ((int)seen.size() < want && std::chrono::steady_clock::now() < end) {
        if (src->next(&cnt->capture.netcam->src, cnt, frame.data()) == 0 &&
            std::find(seen.begin(), seen.end(), frame) == seen.end())
            seen.push_back(frame);
        usleep(50000);
    }
    return (int)seen.size();
}

// Every network kind against a real peer: the registry chooses the row, the network
// camera framework opens it (the source's capture thread is the only thread that
// runs), and the row's next gives pictures that follow the camera. About 10 s.
TEST(CaptureSource, EachNetworkKindOpensThroughTheRegistryAndTakesPictures)
{
    kt::TempDir dir;
    nt::LogFile log;
    // A moving box, as a multipart stream and as a file rewritten in place, which
    // python's http.server also hands out one picture per request.
    const int mjpeg_port = kt::free_port();
    nt::Proc stream(nt::ffmpeg_camera(mjpeg_port), dir.file("stream.log"));
    nt::Proc writer("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i "
                    "\"color=c=gray:s=320x240:r=10[bg];color=c=white:s=32x32:r=10[fg];"
                    "[bg][fg]overlay=x='mod(t*60,280)':y=100[out0]\" -q:v 5 -f image2 "
                    "-update 1 -atomic_writing 1 " + dir.file("snap.jpg"),
                    dir.file("writer.log"));
    const int web_port = kt::free_port();
    nt::Proc web("exec /usr/bin/python3 -m http.server " + std::to_string(web_port) +
                     " --bind 127.0.0.1 --directory " + dir.path,
                 dir.file("web.log"));
    const int ftp_port = kt::free_port();
    nt::Proc ftp("exec /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p " +
                     std::to_string(ftp_port) + " -d " + dir.path + " -u cam -P Pw0rdFtp",
                 dir.file("ftp.log"));
    // MJPG blocks, each picture with a box a little further on.
    nt::TestServer blocks([](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
        for (int n = 0; !stop && nt::send_all(fd, nt::mjpg_chunks(nt::make_jpeg(
                                                      320, 240, 16 + (n * 24) % 256, 100)));
             n++)
            usleep(50000);
    });
    rt::RtspServer rtsp;
    ASSERT_TRUE(rtsp.start("--size 320x240"));
    ASSERT_TRUE(nt::wait_listening(mjpeg_port, 10s));
    ASSERT_TRUE(nt::wait_listening(web_port, 10s));
    ASSERT_TRUE(nt::wait_listening(ftp_port, 10s));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(dir.file("snap.jpg")); }, 10s));

    const struct {
        std::string url;
        const char* chosen; // the row the registry chooses
        const char* running; // the row in use once the camera has answered
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(web_port) + "/snap.jpg", "HTTP JPEG", "HTTP JPEG"},
        {"http://127.0.0.1:" + std::to_string(mjpeg_port) + "/cam.mjpg", "HTTP JPEG",
         "HTTP multipart"},
        {"mjpeg://127.0.0.1:" + std::to_string(mjpeg_port) + "/cam.mjpg", "mjpeg", "mjpeg"},
        {"mjpg://127.0.0.1:" + std::to_string(blocks.port) + "/stream", "MJPG", "MJPG"},
        {"ftp://cam:Pw0rdFtp@127.0.0.1:" + std::to_string(ftp_port) + "/snap.jpg", "FTP", "FTP"},
        {"file://" + dir.file("snap.jpg"), "file", "file"},
        {rtsp.url(), "RTSP", "RTSP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // ffmpeg serves one client at a time and listens again after it left
        if (c.url.find(std::to_string(mjpeg_port)) != std::string::npos) {
            ASSERT_TRUE(nt::wait_listening(mjpeg_port, 10s));
        }
        Options o(c.url);
        const capture_source* src = capture_source_for(&o.cnt);
        ASSERT_NE(src, nullptr);
        EXPECT_STREQ(src->name, c.chosen);
        ASSERT_EQ(netcam_start(&o.cnt, src), 0) << log.text();
        netcam_context* n = o.cnt.capture.netcam;
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(netcam_source(n)->name, c.running);
        EXPECT_EQ(o.cnt.imgs.width, 320);
        EXPECT_EQ(o.cnt.imgs.height, 240);
        EXPECT_EQ(distinct_frames(&o.cnt, netcam_source(n), 3, 10s), 3) << log.text();
        netcam_cleanup(n, 0);
        EXPECT_EQ(o.cnt.capture.netcam, nullptr);
    }
}

// What a packet sink saw.
struct Packets {
    std::mutex lock;
    int count = 0, keys = 0, not_decoded = 0;
    std::vector<unsigned> connections;
    int codec = AV_CODEC_ID_NONE;
    bool time_base_ok = true;

    static void take(void* opaque, const capture_packet* p)
    {
        Packets* self = (Packets*)opaque;
        std::lock_guard<std::mutex> g(self->lock);
        self->count++;
        self->keys += (p->packet->flags & AV_PKT_FLAG_KEY) != 0;
        self->not_decoded += !p->decoded;
        self->codec = p->codecpar->codec_id;
        self->time_base_ok &= p->time_base_num > 0 && p->time_base_den > 0;
        if (self->connections.empty() || self->connections.back() != p->connection)
            self->connections.push_back(p->connection);
    }
    int seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return count;
    }
};

// An RTSP camera's compressed packets reach the camera's sink as they are read, key
// frames among them, with their stream's codec; a reconnect gives them a new
// connection number. About 6 s.
TEST(CaptureSource, RtspHandsItsPacketsToTheSink)
{
    const struct {
        const char* args;
        int codec;
    } cases[] = {{"--codec h264", AV_CODEC_ID_H264}, {"--codec h265", AV_CODEC_ID_HEVC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        nt::LogFile log;
        rt::RtspServer srv;
        ASSERT_TRUE(srv.start(std::string(c.args) + " --size 320x240"));
        Options o(srv.url());
        Packets packets;
        o.cnt.capture.packets = {Packets::take, &packets};
        const capture_source* src = capture_source_for(&o.cnt);
        ASSERT_TRUE(src->flags & CAPTURE_PACKETS);
        ASSERT_EQ(netcam_start(&o.cnt, src), 0) << log.text();
        ASSERT_TRUE(kt::wait_for([&] { return packets.seen() >= 30; }, 10s)) << log.text();

        // The camera thread asks for a reconnect (as after a failed conversion).
        rtsp_of(o.cnt.capture.netcam)->reconnect = 1;
        ASSERT_TRUE(kt::wait_for([&] {
            std::lock_guard<std::mutex> g(packets.lock);
            return packets.connections.size() >= 2;
        }, 15s)) << log.text();
        netcam_cleanup(o.cnt.capture.netcam, 0);

        std::lock_guard<std::mutex> g(packets.lock);
        EXPECT_EQ(packets.codec, c.codec);
        EXPECT_GE(packets.keys, 2) << "every connection starts anew at a key frame";
        EXPECT_EQ(packets.not_decoded, 0) << "the camera sends one stream";
        EXPECT_TRUE(packets.time_base_ok);
        EXPECT_EQ(packets.connections, (std::vector<unsigned>{1, 2}));
    }
}

} // namespace
