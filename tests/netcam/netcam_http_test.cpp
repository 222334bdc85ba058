// Network cameras against small servers run by the test: each stream mode with frames
// reaching netcam_next, keep-alive, size changes and the bad answers of faulty cameras.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_request.h"
#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

std::string jpeg_response(const std::string& jpeg, const char* extra = "")
{
    return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           std::to_string(jpeg.size()) + "\r\n" + extra + "\r\n" + jpeg;
}

// Reads one more request header from a kept-alive connection; false at its end.
bool next_request(int fd, const std::atomic<bool>& stop)
{
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        if (stop)
            return false;
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (recv(fd, &c, 1, 0) <= 0)
            return false;
        req += c;
    }
    return true;
}

using nt::LogFile;

// Box position of the n-th picture: a moving box on a still background.
int box_x(int n) { return 16 + (n * 24) % 256; }

// A camera at an IPv6 literal: reached over IPv6, and named in brackets in the Host line.
TEST(NetcamHttp, CameraAtAnIpv6Literal)
{
    nt::TestServer srv(
        [&](int fd, const std::string&, const std::atomic<bool>&) {
            nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 240, 40, 100)));
        },
        true, true);
    nt::Cam cam("http://[::1]:" + std::to_string(srv.port) + "/snap.jpg", "off");
    ASSERT_EQ(cam.start(), 0);
    EXPECT_EQ(cam.cnt->imgs.width, 320);
    EXPECT_EQ(cam.next_until(0, 5s), 0);
    cam.stop();
    ASSERT_FALSE(srv.requests().empty());
    EXPECT_NE(srv.requests()[0].find("Host: [::1]"), std::string::npos) << srv.requests()[0];
}

TEST(NetcamHttp, SingleJpegWithAndWithoutKeepAlive)
{
    for (const char* ka : {"off", "on"}) {
        SCOPED_TRACE(ka);
        std::atomic<int> served{0};
        bool keep = strcmp(ka, "on") == 0;
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            do {
                std::string extra = keep ? "Keep-Alive: timeout=5\r\n" : "";
                if (!nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 240, box_x(served++), 100), extra.c_str())))
                    return;
            } while (keep && next_request(fd, stop));
        });
        nt::Cam cam("http://127.0.0.1:" + std::to_string(srv.port) + "/snap.jpg", ka);
        ASSERT_EQ(cam.start(), 0);
        EXPECT_EQ(cam.cnt->imgs.width, 320);
        EXPECT_EQ(cam.cnt->imgs.height, 240);
        EXPECT_EQ(cam.cnt->imgs.size, 320 * 240 * 3 / 2);
        int good = 0;
        for (int i = 0; i < 40 && good < 4; i++)
            if (cam.next_until(0, 2s) == 0)
                good++;
        EXPECT_EQ(good, 4);
        // The box is where the server put it in some picture after the first.
        EXPECT_GT(*std::max_element(cam.frame.begin(), cam.frame.begin() + 320 * 240), 200);
        auto t0 = std::chrono::steady_clock::now();
        cam.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s); // the waiting thread wakes at once
        if (keep)
            EXPECT_EQ(srv.connections(), 1);
        else
            EXPECT_GE(srv.connections(), 5);
        std::vector<std::string> reqs = srv.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_NE(reqs[0].find(keep ? "GET /snap.jpg HTTP/1.1\r\n" : "GET /snap.jpg HTTP/1.0\r\n"),
                  std::string::npos);
        EXPECT_NE(reqs[0].find(keep ? "Connection: Keep-Alive" : "Connection: close"), std::string::npos);
    }
}

// A kept-alive connection that the camera drops without saying so is opened again.
TEST(NetcamHttp, BrokenKeptAliveConnectionIsReopened)
{
    std::atomic<int> served{0};
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        // Two pictures per connection, then the connection just ends.
        for (int i = 0; i < 2; i++) {
            nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 240, box_x(served++), 100),
                                           "Keep-Alive: timeout=5\r\n"));
            if (i == 0 && !next_request(fd, stop))
                return;
        }
    });
    nt::Cam cam("http://127.0.0.1:" + std::to_string(srv.port) + "/snap.jpg", "on");
    ASSERT_EQ(cam.start(), 0);
    int good = 0;
    for (int i = 0; i < 40 && good < 6; i++)
        if (cam.next_until(0, 3s) == 0)
            good++;
    EXPECT_EQ(good, 6);
    EXPECT_GE(srv.connections(), 3);
}

std::string part(const std::string& jpeg, bool with_length)
{
    std::string s = "--camb\r\nContent-Type: image/jpeg\r\n";
    if (with_length)
        s += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
    return s + "\r\n" + jpeg + "\r\n";
}

TEST(NetcamHttp, MultipartStreamAndSizeChange)
{
    std::atomic<int> sent{0};
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=\"--camb\"\r\n\r\n");
        while (!stop) {
            int n = sent++;
            // Without lengths at first, then with; from picture 30 on twice the size.
            std::string jpeg = n < 30 ? nt::make_jpeg(320, 240, box_x(n), 100) : nt::make_jpeg(640, 480);
            if (!nt::send_all(fd, part(jpeg, n % 2)))
                return;
            usleep(20000);
        }
    });
    nt::Cam cam("http://127.0.0.1:" + std::to_string(srv.port) + "/video", "off");
    ASSERT_EQ(cam.start(), 0);
    EXPECT_STREQ(cam.source(), "HTTP multipart");
    int good = 0;
    for (int i = 0; i < 10; i++)
        if (cam.next_until(0, 2s) == 0)
            good++;
    EXPECT_GE(good, 9);
    int r = 0;
    for (int i = 0; i < 200 && r != NETCAM_SIZE_CHANGED; i++)
        r = cam.next();
    EXPECT_EQ(r, NETCAM_SIZE_CHANGED);
}

// Chunked transfer coding wrapped around any body, as real servers send it.
std::string http_chunk(const std::string& data)
{
    char len[32];
    snprintf(len, sizeof(len), "%zx\r\n", data.size());
    return len + data + "\r\n";
}

TEST(NetcamHttp, MjpgChunkStreamAndReconnectAfterBadHeader)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        std::atomic<int> sent{0};
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            auto body = [&](const std::string& d) { return chunked ? http_chunk(d) : d; };
            nt::send_all(fd, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                                 (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n");
            while (!stop) {
                int n = sent++;
                if (n == 8) {
                    // Garbage where a chunk header belongs: the client reconnects.
                    nt::send_all(fd, body(std::string(48, 'G')));
                    usleep(100000);
                    return;
                }
                if (!nt::send_all(fd, body(nt::mjpg_chunks(nt::make_jpeg(320, 240, box_x(n), 100)))))
                    return;
                usleep(20000);
            }
        });
        LogFile log;
        nt::Cam cam("mjpg://127.0.0.1:" + std::to_string(srv.port) + "/stream", "off");
        ASSERT_EQ(cam.start(), 0);
        EXPECT_STREQ(cam.source(), "MJPG");
        int good = 0;
        for (int i = 0; i < 20; i++)
            if (cam.next_until(0, 2s) == 0)
                good++;
        EXPECT_GE(good, 18);
        EXPECT_GE(srv.connections(), 2);
        EXPECT_NE(log.text().find("Invalid header received, reconnecting"), std::string::npos);
    }
}

// A camera that sends its stream as application/octet-stream: the hint names the
// scheme that reads it, and a camera started with that scheme delivers frames. ffmpeg's
// MJPEG stream without its content type is read by mjpeg:// (mjpg:// fails on it), a
// stream of MJPG blocks by mjpg://. About 3 seconds.
TEST(NetcamHttp, OctetStreamHintNamesTheSchemeThatWorks)
{
    kt::TempDir dir;
    const int port = kt::free_port();
    nt::Proc ffmpeg(nt::ffmpeg_camera(port, 32, 60, false), dir.file("ffmpeg.log"));
    nt::TestServer blocks([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
        for (int n = 0; !stop && nt::send_all(fd, nt::mjpg_chunks(nt::make_jpeg(320, 240, box_x(n), 100))); n++)
            usleep(50000);
    });
    struct Case {
        const char* name;
        int port;
        const char* scheme;
    };
    const Case cases[] = {{"ffmpeg's MJPEG stream", port, "mjpeg"},
                          {"MJPG blocks", blocks.port, "mjpg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(nt::wait_listening(c.port, 10s));
        LogFile log;
        netcam_context* n = netcam_new_context(nullptr);
        n->connect_host = strdup("127.0.0.1");
        n->connect_port = c.port;
        n->response = new rbuf();
        n->connect_request = strdup("GET /cam.mjpg HTTP/1.0\r\n\r\n");
        ASSERT_EQ(netcam_connect(n, 0), 0);
        EXPECT_EQ(netcam_read_first_header(n), 3);
        netcam_cleanup(n, 1);
        const std::string text = log.text();
        const std::string hint = ", consider using ";
        size_t at = text.find(hint);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + hint.size(), text.find("://", at) - at - hint.size()), c.scheme)
            << text;

        // Following the hint works.
        ASSERT_TRUE(nt::wait_listening(c.port, 10s));
        nt::Cam cam(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.port) + "/cam.mjpg");
        cam.cnt->conf.width = 320;
        cam.cnt->conf.height = 240;
        ASSERT_EQ(cam.start(), 0) << log.text();
        EXPECT_EQ(cam.next_until(0, 10s), 0) << log.text();
    }
}

TEST(NetcamHttp, CredentialsReachTheCameraButNeverTheLog)
{
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 240)));
    });
    LogFile log(DBG);
    std::string url = "http://camuser:S3cretPw@127.0.0.1:" + std::to_string(srv.port) + "/snap.jpg";
    {
        nt::Cam cam(url, "off");
        ASSERT_EQ(cam.start(), 0);
        EXPECT_EQ(cam.next_until(0, 2s), 0);
    }
    char b64[64];
    base64_encode("camuser:S3cretPw", b64, 16);
    ASSERT_FALSE(srv.requests().empty());
    EXPECT_NE(srv.requests()[0].find(std::string("Authorization: Basic ") + b64 + "\r\n"), std::string::npos);
    std::string text = log.text();
    EXPECT_NE(text.find("Network Camera thread starting... for url (http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("Authorization: Basic ********"), std::string::npos);
    EXPECT_EQ(text.find("S3cretPw"), std::string::npos);
    EXPECT_EQ(text.find(b64), std::string::npos);
}

TEST(NetcamHttp, StartRefusals)
{
    LogFile log;
    struct Case {
        std::string url;
        const char* proxy;
        int result;
        const char* message;
    };
    nt::TestServer unauthorized([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\n\r\n<html>401</html>");
    });
    nt::TestServer wide([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, jpeg_response(nt::make_jpeg(642, 480)));
    });
    nt::TestServer tall([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 244)));
    });
    nt::TestServer badstatus([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, "HTTP/1.0 OK\r\nContent-Type: image/jpeg\r\n\r\nxx");
    });
    auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/x.jpg"; };
    // URLs that can never work are refused for good; the rest are tried again later.
    const int refused = NETCAM_START_REFUSED;
    const char* const never = ") cannot work - camera 1 is not started until it is corrected "
                              "(schemes: http://, mjpg://, mjpeg://, rtsp://, ftp://, file://)";
    const Case cases[] = {
        {at(unauthorized.port), nullptr, -1, "The camera refused the picture request: 'HTTP/1.1 401 Unauthorized'"},
        {at(wide.port), nullptr, -2, "netcam image width (642) is not modulo 8"},
        {at(tall.port), nullptr, -2, "netcam image height (244) is not modulo 8"},
        {at(badstatus.port), nullptr, -1, "Failed to read first camera header - giving up for now"},
        {"HTTP://127.0.0.1/x.jpg", nullptr, refused, "Invalid netcam service 'HTTP' - must be http, ftp, mjpg, mjpeg or file."},
        {"htp://127.0.0.1/x.jpg", nullptr, refused, "Invalid netcam service 'htp' - must be http, ftp, mjpg, mjpeg or file."},
        {"127.0.0.1/x.jpg", nullptr, refused, "Invalid netcam service '' - must be http, ftp, mjpg, mjpeg or file."},
        {"ftp://127.0.0.1:1/x.jpg", nullptr, -1, "ftp_connect: Failed to create a connection"},
        {"ftp://[::1]:1/x.jpg", nullptr, -1, "FTP cameras at an IPv6 address ([::1]) are not supported"},
        {"rtsp://127.0.0.1:1/x", nullptr, -1, "unable to open input(rtsp://127.0.0.1:1/x): "},
        {"file:///nonexistent/x.jpg", nullptr, -1, "stat(/nonexistent/x.jpg) error"},
        {"http:///x.jpg", nullptr, refused, "Invalid netcam_url (http:///x.jpg)"},
        {"http://127.0.0.1:99999999999999999999/x.jpg", nullptr, refused, "Invalid netcam_url (http://127.0.0.1:99999999999999999999/x.jpg)"},
        {at(wide.port), "http://u:p@127.0.0.1:3128", refused, "Username/password not allowed on a proxy URL"},
        {at(wide.port), "nonsense", refused, "Invalid netcam_proxy (nonsense)"},
        {"http://127.0.0.1:1/x.jpg", nullptr, -1, "Failed to read first camera header - giving up for now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        size_t before = log.text().size();
        nt::Cam cam(c.url, "off");
        if (c.proxy)
            cam.cnt->conf.netcam_proxy = mystrdup(c.proxy);
        EXPECT_EQ(cam.start(), c.result);
        EXPECT_EQ(cam.cnt->capture.netcam, nullptr);
        std::string text = log.text().substr(before);
        EXPECT_NE(text.find(c.message), std::string::npos) << c.message << "\n" << text;
        EXPECT_EQ(text.find(never) != std::string::npos, c.result == refused) << text;
        // An error status is the answer: not asked again at once, no picture read, and
        // nothing said that would read as a success or another fault.
        if (c.url == at(unauthorized.port)) {
            for (const char* misleading :
                 {"connected, going on to read image", "libjpeg decompression failure",
                  "Error reading first header", "giving up for now"})
                EXPECT_EQ(text.find(misleading), std::string::npos) << misleading;
        }
    }
    EXPECT_EQ(wide.connections(), 1); // refused proxies connect nowhere
    EXPECT_EQ(unauthorized.connections(), 1);
}

// A first picture whose header claims a size no camera may have (the pictures are
// small: only their headers say otherwise) is refused before anything is sized from
// it, by the HTTP and the file camera alike, and the camera starts once its picture is
// sane. Before, 60000x60000 overflowed the frame size and 16000x16000 took gigabytes.
TEST(NetcamStart, PictureSizeBeyondTheBoundsIsRefusedBeforeAnythingIsSized)
{
    LogFile log;
    const std::string sane = nt::make_jpeg(320, 240);
    const char* const large = "larger than 8192x8192, the largest picture a camera may have";
    const char* const small = "smaller than 8x8, the smallest picture a camera may have";
    struct Case {
        const char* name;
        std::string jpeg;
        const char* why;
    };
    const Case cases[] = {
        {"60000x60000", nt::claim_size(sane, 60000, 60000), large},
        // decoding it would hold every coefficient of the claimed picture in memory
        {"16000x16000", nt::claim_size(nt::make_progressive_jpeg(320, 240), 16000, 16000), large},
        {"8200x16", nt::make_jpeg(8200, 16), large},
        {"16x8200", nt::make_jpeg(16, 8200), large},
        {"4x4", nt::make_jpeg(4, 4), small},
        {"320x240", sane, nullptr},
    };
    kt::TempDir dir;
    std::string served;
    nt::TestServer http([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, jpeg_response(served));
    });
    for (const Case& c : cases) {
        served = c.jpeg;
        kt::write_file(dir.file("cam.jpg"), c.jpeg);
        for (const std::string& url : {"http://127.0.0.1:" + std::to_string(http.port) + "/x.jpg",
                                       "file://" + dir.file("cam.jpg")}) {
            SCOPED_TRACE(std::string(c.name) + " " + url);
            size_t before = log.text().size();
            nt::Cam cam(url, "off");
            if (!c.why) {
                EXPECT_EQ(cam.start(), 0);
                EXPECT_EQ(cam.cnt->imgs.size, 320 * 240 * 3 / 2);
                continue;
            }
            EXPECT_EQ(cam.start(), -1);
            EXPECT_EQ(cam.cnt->imgs.size, 0) << "no geometry from the picture";
            EXPECT_NE(log.text().find(std::string("netcam_start: The camera's picture of ") +
                                          c.name + " is refused: " + c.why +
                                          " - the camera is tried again meanwhile",
                                      before),
                      std::string::npos)
                << log.text().substr(before);
        }
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    EXPECT_LT(ru.ru_maxrss, 256 * 1024) << "peak kilobytes";
}

// Camera set-up takes a network camera's first picture as its first frame and
// reference, as for a local device: a reference of zeros makes a still scene look like
// motion everywhere.
TEST(NetcamStart, FirstPictureIsTheReference)
{
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>&) {
        nt::send_all(fd, jpeg_response(nt::make_jpeg(320, 240, 64, 96)));
    });
    nt::Cam cam("http://127.0.0.1:" + std::to_string(srv.port) + "/snap.jpg", "off");
    context* c = cam.cnt;
    ASSERT_EQ(kestal_init(c), 0);
    EXPECT_EQ(c->video_dev, 0);
    ASSERT_EQ(c->imgs.width, 320);
    const unsigned char* ref = c->imgs.ref;
    EXPECT_GT(ref[(96 + 16) * 320 + 64 + 16], 220) << "the box of the first picture";
    EXPECT_NEAR(ref[200 * 320 + 250], 100, 3) << "its background";
    EXPECT_EQ(0, memcmp(ref, c->imgs.image_virgin, c->imgs.size));
    kestal_cleanup(c);
    EXPECT_EQ(c->capture.netcam, nullptr);
}

TEST(NetcamHttp, SilentServerTimesOut)
{
    nt::TestServer silent([&](int, const std::string&, const std::atomic<bool>& stop) {
        while (!stop)
            usleep(20000);
    }, false);
    LogFile log;
    netcam_context* n = netcam_new_context(nullptr);
    n->connect_host = strdup("127.0.0.1");
    n->connect_port = silent.port;
    n->timeout = {0, 300000};
    n->response = new rbuf();
    n->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(netcam_connect(n, 0), 0);
    EXPECT_EQ(netcam_read_first_header(n), -1);
    netcam_cleanup(n, 1);
    EXPECT_NE(log.text().find("Error reading first header ()"), std::string::npos);
}

} // namespace

namespace {

// A reader that does not give way when the camera is stopped (the readers do, so the
// test installs one of its own): it sleeps longer than the teardown waits.
int reader_that_ignores_finish(capture_ctx*)
{
    usleep(9500 * 1000);
    return -1;
}

// A kind of network source of the test's own: one row.
const capture_source stuck_source = {
    .name = "stuck",
    .scheme = "stuck",
    .flags = 0,
    .priv_data_size = 0,
    .priv_init = nullptr,
    .priv_free = nullptr,
    .open = nullptr,
    .read = reader_that_ignores_finish,
    .next = nullptr,
    .close = nullptr,
};

// A capture thread stuck in a reader longer than the teardown waits: teardown returns
// after 8 seconds, and the thread, when it wakes, frees the record itself without
// touching the camera context (run under the sanitizers to see it).
TEST(NetcamTeardown, LateCaptureThreadKeepsTheRecord)
{
    LogFile log;
    log.restore = false;
    int before = threads_running;
    context* cnt = new context();
    context_init(cnt);
    netcam_context* n = netcam_new_context(cnt);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    n->sock = sv[0];
    n->response = new rbuf();
    rbuf_initialize(n);
    netcam_use_source(n, &stuck_source);
    ASSERT_EQ(netcam_start_handler(n), 0);
    EXPECT_EQ(threads_running, before + 1);
    usleep(100000);

    auto t0 = std::chrono::steady_clock::now();
    netcam_cleanup(n, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 7900ms);
    EXPECT_LT(waited, 8900ms);
    EXPECT_EQ(cnt->capture.netcam, nullptr);
    EXPECT_EQ(threads_running, before);
    EXPECT_NE(log.text().find("No response from camera handler - it must have already died"), std::string::npos);
    delete cnt; // the camera context goes while the capture thread still sleeps

    EXPECT_TRUE(kt::wait_for_text(log.path, "finish set, exiting", 5s));
    usleep(200000);
    EXPECT_EQ(threads_running, before); // counted out once only
    close(sv[1]);
}

} // namespace
