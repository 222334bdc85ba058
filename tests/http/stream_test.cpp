// The live stream served from a camera loop to real clients over TCP: the exact
// response bytes, the rate and frame limits, the client limit, slow clients, the stop,
// and clients that are not ours (curl, ffmpeg, chromium).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera/context.h"
#include "camera/frame_jpeg.h"
#include "conf/conf.h"
#include "event/event.h"
#include "event/picture.h"
#include "http/http_socket.h"
#include "http/stream.h"
#include "stream_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::Fd;

TEST(Stream, ResponseHeaderAndPartsAreExactAndDecode)
{
    kt::StreamCamera cam(320, 240);
    ASSERT_TRUE(cam.start(20));
    Fd c(kt::connect_local(cam.port));
    ASSERT_GE(c.fd, 0);
    const std::string header = kt::stream_response_header();
    std::string got = kt::read_some(c.fd, header.size(), 3s);
    ASSERT_EQ(got, header);

    std::string body = kt::read_some(c.fd, 200000, 1500ms);
    kt::Multipart m = kt::parse_parts(body);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_GE(m.jpegs.size(), 3u);
    for (const std::string& j : m.jpegs) {
        int w = 0, h = 0, y = 0;
        ASSERT_TRUE(kt::decode_jpeg(j, &w, &h, &y));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        EXPECT_NEAR(y, 200, 8);
    }
    // The length field is right-aligned in nine characters after three spaces.
    std::string n = std::to_string(m.jpegs[0].size());
    EXPECT_EQ(body.substr(59, 16), "   " + std::string(9 - n.size(), ' ') + n + "\r\n\r\n");
}

TEST(Stream, NothingIsEncodedWithoutIdleClientsAndOncePerFrameForMany)
{
    kt::StreamCamera cam(160, 120);
    ASSERT_TRUE(cam.start(0));
    long before = kt::stream_encodes;
    for (int i = 0; i < 20; i++)
        cam.put();
    EXPECT_EQ(kt::stream_encodes - before, 0);

    // Five readers: one encode per frame, however many take it.
    std::vector<std::unique_ptr<Fd>> clients;
    for (int i = 0; i < 5; i++) {
        clients.push_back(std::make_unique<Fd>(kt::connect_local(cam.port)));
        ASSERT_GE(clients.back()->fd, 0);
    }
    ASSERT_TRUE(kt::wait_for([&] { cam.put(); return cam.clients() == 5; }, 3s));
    for (auto& c : clients)
        kt::read_some(c->fd, kt::stream_response_header().size(), 1s);
    before = kt::stream_encodes;
    const int frames = 30;
    for (int i = 0; i < frames; i++) {
        cam.put();
        for (auto& c : clients)
            kt::read_some(c->fd, 1, 0ms);
        std::this_thread::sleep_for(11ms); // beyond the 100/s rate interval
    }
    long encodes = kt::stream_encodes - before;
    EXPECT_LE(encodes, frames);
    EXPECT_GE(encodes, frames - 3); // a client still busy with a frame may skip one
}

TEST(Stream, MaxrateCapsFramesPerClient)
{
    kt::StreamCamera cam(160, 120, [](context* c) { c->conf.stream_maxrate = 4; });
    ASSERT_TRUE(cam.start(25));
    Fd c(kt::connect_local(cam.port));
    ASSERT_GE(c.fd, 0);
    std::string header = kt::read_some(c.fd, kt::stream_response_header().size(), 3s);
    ASSERT_EQ(header, kt::stream_response_header());
    auto t0 = std::chrono::steady_clock::now();
    std::string body = kt::read_all(c.fd, 2s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kt::Multipart m = kt::parse_parts(body);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_LE((double)m.jpegs.size(), 4 * secs + 1.5);
    EXPECT_GE((double)m.jpegs.size(), 4 * secs - 3);
}

TEST(Stream, LimitClosesAfterThatManyFrames)
{
    kt::StreamCamera cam(160, 120, [](context* c) { c->conf.stream_limit = 3; });
    ASSERT_TRUE(cam.start(30));
    Fd c(kt::connect_local(cam.port));
    ASSERT_GE(c.fd, 0);
    bool closed = false;
    std::string all = kt::read_all(c.fd, 5s, &closed);
    ASSERT_TRUE(closed);
    ASSERT_EQ(all.compare(0, kt::stream_response_header().size(), kt::stream_response_header()), 0);
    kt::Multipart m = kt::parse_parts(all.substr(kt::stream_response_header().size()));
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.jpegs.size(), 3u);
    EXPECT_TRUE(kt::wait_for([&] { return cam.clients() == 0; }, 2s));
}

TEST(Stream, LimitWithCurlDeliversEveryFrameBeforeClosing)
{
    // A real client sends a request the server never reads; the close must still let
    // the last frame arrive whole.
    kt::StreamCamera cam(640, 480, [](context* c) { c->conf.stream_limit = 3; });
    for (size_t k = 0; k < 640 * 480; k++)
        cam.frame[k] = (unsigned char)((k * 37) ^ (k >> 5));
    ASSERT_TRUE(cam.start(30));
    kt::TempDir dir;
    for (int i = 0; i < 3; i++) {
        std::string out;
        int rc = kt::run_command("curl -s -S --max-time 5 -o " + dir.file("b") + " http://127.0.0.1:" +
                                     std::to_string(cam.port) + "/ 2>&1", &out);
        EXPECT_EQ(rc, 0) << out;
        kt::Multipart m = kt::parse_parts(kt::read_file(dir.file("b")));
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(m.jpegs.size(), 3u);
    }
}

TEST(Stream, EleventhViewerIsTurnedAwayAtOnceAndGetsInWhenOneLeaves)
{
    kt::StreamCamera cam(160, 120);
    ASSERT_TRUE(cam.start(50));
    std::vector<std::unique_ptr<Fd>> clients;
    for (int i = 0; i < 10; i++) {
        clients.push_back(std::make_unique<Fd>(kt::connect_local(cam.port)));
        ASSERT_GE(clients.back()->fd, 0);
    }
    ASSERT_TRUE(kt::wait_for([&] { return cam.clients() == 10; }, 3s));
    Fd eleventh(kt::connect_local(cam.port));
    ASSERT_GE(eleventh.fd, 0);
    bool closed = false;
    EXPECT_EQ(kt::read_all(eleventh.fd, 3s, &closed), kt::stream_busy_answer());
    EXPECT_TRUE(closed);

    // One leaves: the server notices at its next failing write, then admits the next.
    clients[0].reset();
    ASSERT_TRUE(kt::wait_for([&] { return cam.clients() == 9; }, 5s));
    Fd next(kt::connect_local(cam.port));
    EXPECT_EQ(kt::read_some(next.fd, kt::stream_response_header().size(), 3s),
              kt::stream_response_header());
}

TEST(Stream, ClientThatStopsReadingDoesNotHoldUpOthers)
{
    kt::StreamCamera cam(640, 480, [](context* c) { c->conf.stream_maxrate = 50; });
    ASSERT_TRUE(cam.start(25));
    Fd stuck(kt::connect_local(cam.port, 4096)); // never reads
    ASSERT_GE(stuck.fd, 0);
    Fd reader(kt::connect_local(cam.port));
    ASSERT_GE(reader.fd, 0);
    ASSERT_TRUE(kt::wait_for([&] { return cam.clients() == 2; }, 3s));

    long f0 = cam.frames;
    auto t0 = std::chrono::steady_clock::now();
    std::string body = kt::read_all(reader.fd, 2s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long frames = cam.frames - f0;
    // The loop kept its pace, and the reader got nearly every frame.
    EXPECT_GE(frames, (long)(25 * secs * 0.8));
    kt::Multipart m = kt::parse_parts(body.substr(kt::stream_response_header().size()));
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE((long)m.jpegs.size(), frames * 8 / 10);
}

TEST(Stream, SlowReaderGetsWholePartsButFewerOfThem)
{
    kt::StreamCamera cam(320, 240, [](context* c) { c->conf.stream_maxrate = 50; });
    for (size_t k = 0; k < 320 * 240; k++) // detail, so that parts are some 10 KB
        cam.frame[k] = (unsigned char)((k * 37) ^ (k >> 5));
    ASSERT_TRUE(cam.start(50));
    Fd slow(kt::connect_local(cam.port, 4096));
    ASSERT_GE(slow.fd, 0);
    std::string got;
    long f0 = cam.frames;
    for (int i = 0; i < 40; i++) { // 2 KB every 25 ms: far below the stream's rate
        got += kt::read_some(slow.fd, 2048, 100ms);
        std::this_thread::sleep_for(25ms);
    }
    long frames = cam.frames - f0;
    ASSERT_EQ(got.compare(0, kt::stream_response_header().size(), kt::stream_response_header()), 0);
    kt::Multipart m = kt::parse_parts(got.substr(kt::stream_response_header().size()));
    ASSERT_TRUE(m.ok) << m.error; // never a part cut into by another
    EXPECT_GE(m.jpegs.size(), 1u);
    EXPECT_LT((long)m.jpegs.size(), frames / 2);
    for (const std::string& j : m.jpegs) {
        int w = 0, h = 0;
        EXPECT_TRUE(kt::decode_jpeg(j, &w, &h));
    }
}

TEST(Stream, QualityReachesTheEncoder)
{
    size_t sizes[2];
    int qualities[2] = {10, 90};
    for (int i = 0; i < 2; i++) {
        int q = qualities[i];
        kt::StreamCamera cam(320, 240, [q](context* c) { c->conf.stream_quality = q; });
        for (size_t k = 0; k < cam.frame.size() / 3 * 2; k++) // some detail to compress
            cam.frame[k] = (unsigned char)((k * 37) ^ (k >> 5));
        ASSERT_TRUE(cam.start(20));
        Fd c(kt::connect_local(cam.port));
        std::string body = kt::read_some(c.fd, 400000, 600ms);
        kt::Multipart m = kt::parse_parts(body.substr(kt::stream_response_header().size()));
        ASSERT_TRUE(m.ok && !m.jpegs.empty()) << m.error;
        sizes[i] = m.jpegs[0].size();
    }
    EXPECT_LT(sizes[0] * 2, sizes[1]);
}

// A frame of an event that is saved as a picture and streamed at one quality is encoded
// once: the stream sends the picture file's bytes. With two qualities it is encoded
// twice, once for each.
TEST(Stream, FrameSavedAndStreamedAtOneQualityIsEncodedOnce)
{
    kt::TempDir dir;
    for (int stream_quality : {60, 61}) {
        SCOPED_TRACE(stream_quality);
        kt::StreamCamera cam(320, 240, [&](context* c) {
            c->conf.quality = 60;
            c->conf.stream_quality = stream_quality;
            c->conf.filepath = mystrdup(dir.path.c_str());
            c->outputs.new_img = 1;                   // output_pictures on
            c->events.event_nr = c->events.prev_event = 1; // an event in progress
        });
        ASSERT_TRUE(cam.start(0));
        Fd c(kt::connect_local(cam.port));
        ASSERT_TRUE(kt::wait_for([&] { cam.put(); return cam.clients() == 1; }, 3s));
        std::string body = kt::read_some(c.fd, 1, 1s);
        std::this_thread::sleep_for(11ms);
        std::vector<std::string> files;
        const long encodes = kt::stream_encodes, kept = jpeg_kept_encodes(cam.cnt);
        for (int k = 0; k < 4; k++) {
            for (int y = 100; y < 140; y++) // a band that moves from frame to frame
                memset(cam.frame.data() + y * 320 + k * 40, 30 * k, 40);
            char name[64];
            snprintf(name, sizeof name, "%s/frame%d.jpg", dir.path.c_str(), k);
            put_picture(cam.cnt, nullptr, name, cam.frame.data(), FILETYPE_PICTURE);
            files.push_back(kt::read_file(name));
            cam.put();
            std::this_thread::sleep_for(11ms); // beyond the 100/s rate interval
        }
        body += kt::read_some(c.fd, 1 << 20, 500ms);
        kt::Multipart m = kt::parse_parts(body.substr(kt::stream_response_header().size()));
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_GE(m.jpegs.size(), 5u); // the frames of the connect, then these four
        const std::vector<std::string> sent(m.jpegs.end() - 4, m.jpegs.end());
        for (int k = 0; k < 4; k++) {
            ASSERT_FALSE(files[k].empty());
            EXPECT_EQ(sent[k] == files[k], stream_quality == 60) << k;
            int w = 0, h = 0;
            EXPECT_TRUE(kt::decode_jpeg(sent[k], &w, &h) && w == 320 && h == 240);
        }
        if (stream_quality == 60) {
            EXPECT_EQ(jpeg_kept_encodes(cam.cnt) - kept, 4);
            EXPECT_EQ(kt::stream_encodes - encodes, 0);
        } else {
            EXPECT_EQ(kt::stream_encodes - encodes, 4);
        }

        // A frame drawn on between the picture and the stream is encoded again.
        char name[64];
        snprintf(name, sizeof name, "%s/drawn.jpg", dir.path.c_str());
        put_picture(cam.cnt, nullptr, name, cam.frame.data(), FILETYPE_PICTURE);
        for (int y = 0; y < 16; y++) // a white square in a grey corner
            memset(cam.frame.data() + y * 320, 255, 16);
        const long before = jpeg_kept_encodes(cam.cnt) + kt::stream_encodes;
        cam.put();
        EXPECT_EQ(jpeg_kept_encodes(cam.cnt) + kt::stream_encodes - before, 1);
        m = kt::parse_parts(kt::read_some(c.fd, 1 << 20, 500ms));
        ASSERT_TRUE(m.ok && m.jpegs.size() == 1) << m.error;
        EXPECT_TRUE(m.jpegs[0] != kt::read_file(name));
        free(cam.cnt->conf.filepath);
        cam.cnt->conf.filepath = nullptr;
    }
}

TEST(Stream, StopClosesEveryClientAndTheListener)
{
    kt::StreamCamera cam(160, 120);
    ASSERT_TRUE(cam.start(0));
    Fd a(kt::connect_local(cam.port)), b(kt::connect_local(cam.port, 2048));
    ASSERT_TRUE(kt::wait_for([&] { cam.put(); return cam.clients() == 2; }, 3s));
    for (int i = 0; i < 5; i++)
        cam.put(); // b keeps a shared buffer half-sent
    stream_stop(cam.cnt);
    EXPECT_EQ(cam.cnt->stream.clients.socket, -1);
    EXPECT_EQ(cam.cnt->stream.clients.next, nullptr);
    EXPECT_EQ(cam.clients(), 0);
    bool closed = false;
    kt::read_all(a.fd, 2s, &closed);
    EXPECT_TRUE(closed);
    kt::read_all(b.fd, 2s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(kt::connect_local(cam.port), 0);
}

TEST(Stream, BindFollowsLocalhostAndFamily)
{
    int port = kt::free_port();
    int s = http_bindsock(port, 1, 0);
    ASSERT_GE(s, 0);
    sockaddr_storage a = {};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(s, (sockaddr*)&a, &len), 0);
    EXPECT_EQ(a.ss_family, AF_INET);
    EXPECT_EQ(ntohl(((sockaddr_in*)&a)->sin_addr.s_addr), INADDR_LOOPBACK);
    // A second bind of the same port fails and reports -1.
    EXPECT_EQ(http_bindsock(port, 1, 0), -1);
    close(s);

    s = http_bindsock(port, 0, 0);
    ASSERT_GE(s, 0);
    len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    EXPECT_EQ(((sockaddr_in*)&a)->sin_addr.s_addr, htonl(INADDR_ANY));
    close(s);

    // With IPv6 allowed every combination still takes IPv4 clients on 127.0.0.1.
    for (int local : {0, 1}) {
        s = http_bindsock(port, local, 1);
        ASSERT_GE(s, 0) << "local " << local;
        int c = kt::connect_local(port);
        EXPECT_GE(c, 0) << "local " << local;
        if (c >= 0)
            close(c);
        close(s);
    }
}

// ---- clients that are not ours ----

TEST(StreamPeers, CurlAndFfmpegReadTheStream)
{
    kt::StreamCamera cam(320, 240, [](context* c) { c->conf.stream_maxrate = 10; });
    ASSERT_TRUE(cam.start(10));
    kt::TempDir dir;
    std::string url = "http://127.0.0.1:" + std::to_string(cam.port) + "/";

    // curl sees the header and the parts.
    std::string out;
    kt::run_command("curl -s -D " + dir.file("h") + " --max-time 2 -o " + dir.file("body") + " " + url, &out);
    std::string h = kt::read_file(dir.file("h"));
    EXPECT_NE(h.find("Content-Type: multipart/x-mixed-replace; boundary=BoundaryString"), std::string::npos);
    kt::Multipart m = kt::parse_parts(kt::read_file(dir.file("body")));
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE(m.jpegs.size(), 5u);

    // ffmpeg's multipart reader decodes the parts as JPEG.
    ASSERT_EQ(kt::run_command("ffmpeg -nostdin -loglevel error -f mpjpeg -i " + url +
                              " -frames:v 3 -f image2 " + dir.file("f%d.jpg")), 0);
    for (int i = 1; i <= 3; i++) {
        int w = 0, hh = 0;
        ASSERT_TRUE(kt::decode_jpeg(kt::read_file(dir.file("f" + std::to_string(i) + ".jpg")), &w, &hh));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(hh, 240);
    }
    ASSERT_EQ(kt::run_command("ffprobe -v error -f mpjpeg -show_entries stream=codec_name,width,height "
                              "-of csv=p=0 " + url, &out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "mjpeg,320,240");
}

TEST(StreamPeers, ChromiumShowsTheStreamInAnImage)
{
    kt::StreamCamera cam(320, 240, [](context* c) { c->conf.stream_maxrate = 10; });
    ASSERT_TRUE(cam.start(10));
    kt::TempDir dir;
    kt::write_file(dir.file("page.html"),
                   "<html><body style='margin:0;background:#000'><img src='http://127.0.0.1:" +
                       std::to_string(cam.port) + "/' width=320 height=240></body></html>");
    std::string sandbox = getuid() == 0 ? " --no-sandbox" : "";
    std::string cmd = "timeout 60 chromium --headless --disable-gpu" + sandbox +
                      " --disable-background-networking --disable-component-update --disable-sync"
                      " --no-first-run --disable-quic --user-data-dir=" + dir.file("profile") +
                      " --window-size=400,300 --screenshot=" + dir.file("shot.png") + " file://" +
                      dir.file("page.html") + " >/dev/null 2>&1";
    kt::run_command(cmd);
    ASSERT_TRUE(kt::file_exists(dir.file("shot.png")));
    // Luma of the screenshot along two rows: the bright band and the grey below it.
    std::string grey;
    ASSERT_EQ(kt::run_command("ffmpeg -nostdin -loglevel error -i " + dir.file("shot.png") +
                              " -f rawvideo -pix_fmt gray -", &grey), 0);
    ASSERT_EQ(grey.size(), 400u * 300u);
    auto at = [&](int x, int y) { return (int)(unsigned char)grey[y * 400 + x]; };
    EXPECT_NEAR(at(160, 90), 200, 20);  // band (rows 60..119 of the picture)
    EXPECT_NEAR(at(160, 200), 128, 20); // grey
    EXPECT_LT(at(360, 150), 20);        // page background beside the picture
}

} // namespace
