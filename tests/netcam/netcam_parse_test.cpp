// URL parsing, the HTTP header helpers and the readers fed through a socket
// pair, and the request text.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/event_control.h"
#include "netcam/netcam.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"
#include "netcam_peer.h"
#include "test_util.h"

namespace {

struct UrlCase {
    const char* text;
    const char* service;
    const char* userpass;
    const char* host;
    int port;
    const char* path;
};

std::string str(const char* s) { return s ? s : "(none)"; }

TEST(NetcamUrl, ParsesTheTable)
{
    const UrlCase cases[] = {
        {"http://10.0.0.2/snap.jpg", "http", nullptr, "10.0.0.2", 80, "/snap.jpg"},
        {"rtsp://10.0.0.2", "rtsp", nullptr, "10.0.0.2", 554, ""},
        {"ftp://user:secret@10.0.0.2:2121/images/snap.jpg", "ftp", "user:secret", "10.0.0.2", 2121,
         "/images/snap.jpg"},
        {"ftp://cam.example.com/x.jpg", "ftp", nullptr, "cam.example.com", 21, "/x.jpg"},
        {"mjpg://10.0.0.2/stream", "mjpg", nullptr, "10.0.0.2", 0, "/stream"},
        {"mjpeg://10.0.0.2/stream", "mjpeg", nullptr, "10.0.0.2", 0, "/stream"},
        {"http://admin:pw@localhost:8080/video.cgi?res=hi", "http", "admin:pw", "localhost", 8080,
         "/video.cgi?res=hi"},
        {"HTTP://10.0.0.2/a", "HTTP", nullptr, "10.0.0.2", 0, "/a"},
        {"file:///tmp/cam/snap.jpg", "file", nullptr, "", 0, "/tmp/cam/snap.jpg"},
        {"http://[::1]:8080/cam.mjpg", "http", nullptr, "[::1]", 8080, "/cam.mjpg"},
        {"http://u:p@[2001:db8::2]/snap.jpg", "http", "u:p", "[2001:db8::2]", 80, "/snap.jpg"},
        {"rtsp://[fe80::1]:8554/live", "rtsp", nullptr, "[fe80::1]", 8554, "/live"},
        // The whole path, hyphens and all: no other file is read than the one named.
        {"file:///var/lib/my-cam/Snap 1.jpg", "file", nullptr, "", 0, "/var/lib/my-cam/Snap 1.jpg"},
        {"gopher://10.0.0.2/", nullptr, nullptr, nullptr, 0, nullptr},
        {"not a url", nullptr, nullptr, nullptr, 0, nullptr},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text);
        url_t u;
        netcam_url_parse(&u, c.text);
        EXPECT_EQ(str(u.service), str(c.service));
        EXPECT_EQ(str(u.userpass), str(c.userpass));
        EXPECT_EQ(str(u.host), str(c.host));
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(str(u.path), str(c.path));
        netcam_url_free(&u);
        EXPECT_EQ(u.service, nullptr);
        EXPECT_EQ(u.host, nullptr);
        EXPECT_EQ(u.path, nullptr);
    }
}

TEST(NetcamUrl, NeverLogsCredentials)
{
    nt::LogFile log(DBG);
    url_t u;
    netcam_url_parse(&u, "http://admin:Sup3rSecret@10.0.0.2:8080/snap.jpg");
    netcam_url_free(&u);
    // A password holding "/" and "@" still stays out.
    netcam_url_parse(&u, "http://admin:Sup3r/Sec@ret@10.0.0.2:8080/snap.jpg");
    EXPECT_STREQ(u.userpass, "admin:Sup3r/Sec@ret");
    netcam_url_free(&u);
    std::string text = log.text();
    EXPECT_NE(text.find("Parse case 6 data 10.0.0.2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sup3r"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
}

TEST(NetcamHeader, HelpersFollowTheRules)
{
    EXPECT_EQ(http_result_code("HTTP/1.1 401 Unauthorized"), 401);
    EXPECT_EQ(http_result_code("HTTP/1.0 200 OK"), 200);
    EXPECT_EQ(http_result_code("ICY 200 OK"), -1);
    EXPECT_EQ(http_result_code("HTTP/1.1"), -1);

    char a[] = "Content-type: image/jpeg";
    char b[] = "content-TYPE:multipart/x-mixed-replace; boundary=x";
    char c[] = "Content-Type: application/octet-stream";
    char d[] = "Content-Type: text/html";
    char e[] = "Content-Length: 12";
    EXPECT_EQ(netcam_check_content_type(a), 1);
    EXPECT_EQ(netcam_check_content_type(b), 2);
    EXPECT_EQ(netcam_check_content_type(c), 3);
    EXPECT_EQ(netcam_check_content_type(d), 0);
    EXPECT_EQ(netcam_check_content_type(e), -1);

    char l1[] = "Content-Length: 1234";
    char l2[] = "Content-Length: 99 bytes";
    char l3[] = "Content-Length: lots";
    char l4[] = "Content-Lengthy: 5";
    EXPECT_EQ(netcam_check_content_length(l1), 1234);
    EXPECT_EQ(netcam_check_content_length(l2), 99);
    EXPECT_EQ(netcam_check_content_length(l3), -1);
    EXPECT_EQ(netcam_check_content_length(l4), -1);
}

// A record whose reader reads `data` from a socket pair (the peer end closed after
// writing, so the reader sees the end of the stream).
struct Fed {
    netcam_context* netcam;
    int peer = -1;
    explicit Fed(const std::string& data, bool close_peer = true)
    {
        netcam = netcam_new_context(nullptr);
        netcam->response = new rbuf();
        rbuf_initialize(netcam);
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int big = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        netcam->sock = sv[0];
        peer = sv[1];
        nt::send_all(peer, data);
        if (close_peer)
            shutdown(peer, SHUT_WR); // the reader sees the end; requests still go out
    }
    ~Fed()
    {
        if (peer >= 0)
            close(peer);
        netcam_cleanup(netcam, 1);
    }
    std::string latest() const { return std::string(netcam->latest->ptr, netcam->latest->used); }
};

TEST(NetcamHeader, HeaderGetJoinsContinuationsAndTrims)
{
    Fed f("X-One: a\r\n  b\r\nX-Two: c \t\r\n\r\n   \r\nlast");
    struct {
        int result;
        const char* header;
    } want[] = {
        {HG_OK, "X-One: a\r\n  b"}, {HG_OK, "X-Two: c"}, {HG_OK, ""}, {HG_OK, ""}, {HG_EOF, "last"},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.header);
        char* h = nullptr;
        int r = header_get(f.netcam, &h, HG_NONE);
        EXPECT_STREQ(h, w.header);
        free(h);
        ASSERT_EQ(r, w.result); // the later lines depend on this one
    }
}

TEST(NetcamHeader, FirstHeaderResults)
{
    struct Case {
        const char* response;
        int result;
        int streaming;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 10\r\n\r\n", 1, 0},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\n\r\n", 401, 0},
        {"garbage\r\n\r\n", -1, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", -1, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n", -2, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", 3, 0},
        {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", -3, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary='--myboundary'\r\n\r\n", 2, 1},
        {"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 99999999999\r\n\r\n", -1, 0},
        {"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Le", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        Fed f(c.response);
        f.netcam->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(netcam_read_first_header(f.netcam), c.result);
        EXPECT_EQ(f.netcam->caps.streaming, c.streaming);
        if (c.streaming == 1) {
            EXPECT_STREQ(f.netcam->boundary, "--myboundary");
            EXPECT_EQ(f.netcam->boundary_length, 12u);
        }
    }
}

// The keep-alive answers: a Keep-Alive header keeps it; a later close only asks for a
// new socket; close on the first connection and four silent answers switch it off.
TEST(NetcamHeader, KeepAliveAnswers)
{
    context cnt;
    context_init(&cnt);
    auto run = [&](netcam_context* n, const char* headers) {
        Fed f(std::string("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n") + headers + "\r\n");
        std::swap(f.netcam->sock, n->sock);
        std::swap(f.netcam->response, n->response);
        int r = netcam_read_first_header(n);
        std::swap(f.netcam->sock, n->sock);
        std::swap(f.netcam->response, n->response);
        return r;
    };
    auto make = [&]() {
        cnt.conf.netcam_keepalive = mystrcpy(cnt.conf.netcam_keepalive, "on");
        netcam_context* n = netcam_new_context(&cnt);
        n->connect_keepalive = 1;
        n->connect_request = strdup("GET / HTTP/1.1\r\n\r\n");
        n->response = new rbuf();
        rbuf_initialize(n);
        return n;
    };

    netcam_context* n = make();
    EXPECT_EQ(run(n, "Keep-Alive: timeout=5\r\n"), 1);
    EXPECT_TRUE(n->keepalive_thisconn);
    EXPECT_EQ(run(n, "Connection: close\r\n"), 1);
    EXPECT_TRUE(n->keepalive_timeup);
    EXPECT_TRUE(n->connect_keepalive);
    EXPECT_STREQ(cnt.conf.netcam_keepalive, "on");
    netcam_cleanup(n, 1);

    n = make();
    run(n, "Connection: close\r\n");
    EXPECT_FALSE(n->connect_keepalive);
    EXPECT_STREQ(cnt.conf.netcam_keepalive, "off");
    netcam_cleanup(n, 1);

    n = make();
    for (int i = 0; i < 3; i++) {
        run(n, "");
        EXPECT_TRUE(n->connect_keepalive) << i;
    }
    run(n, "");
    EXPECT_FALSE(n->connect_keepalive);
    netcam_cleanup(n, 1);
    conf_free_strings(&cnt);
}

TEST(NetcamRequest, ProxyAndCredentials)
{
    nt::LogFile log(DBG);

    context cnt;
    context_init(&cnt);
    cnt.conf.netcam_keepalive = mystrdup("on");
    cnt.conf.netcam_proxy = mystrdup("http://proxy.local:3128");
    netcam_context* n = netcam_new_context(&cnt);
    n->connect_http_11 = 1;
    n->connect_keepalive = 1;
    n->connect_host = strdup("proxy.local");
    url_t u;
    netcam_url_parse(&u, "http://user:password@10.0.0.2/snap.jpg");
    ASSERT_EQ(netcam_http_build_url(n, &u), 0);
    std::string req = n->connect_request;
    EXPECT_EQ(req.rfind("GET http://10.0.0.2:80/snap.jpg HTTP/1.1\r\nHost: proxy.local\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(req.find("Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n\r\n"), std::string::npos);
    EXPECT_STREQ(cnt.conf.netcam_keepalive, "off");
    netcam_cleanup(n, 1);

    // netcam_userpass wins over the URL's credentials.
    cnt.conf.netcam_proxy = mystrcpy(cnt.conf.netcam_proxy, nullptr);
    cnt.conf.netcam_userpass = mystrdup("other:pass2");
    n = netcam_new_context(&cnt);
    n->connect_host = strdup("10.0.0.2");
    netcam_url_parse(&u, "http://user:password@10.0.0.2:8080/snap.jpg");
    ASSERT_EQ(netcam_http_build_url(n, &u), 0);
    req = n->connect_request;
    EXPECT_EQ(req.rfind("GET /snap.jpg HTTP/1.0\r\nHost: 10.0.0.2\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Basic b3RoZXI6cGFzczI=\r\n"), std::string::npos) << req;
    netcam_cleanup(n, 1);
    conf_free_strings(&cnt);

    std::string text = log.text();
    EXPECT_NE(text.find("Camera connect string is"), std::string::npos);
    for (const char* secret : {"password", "pass2", "dXNlcjpwYXNzd29yZA", "b3RoZXI6cGFzczI"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// ---- body readers over the socket pair ----

TEST(NetcamReader, MultipartPartEndsBeforeTheBoundaryAlsoWhenSplit)
{
    std::string jpeg = nt::make_jpeg(64, 48);
    for (size_t split : {size_t(0), size_t(4090), size_t(4093)}) {
        SCOPED_TRACE(split);
        // Parts without a length. For the split cases the boundary starts `split`
        // bytes into the stream and runs over the end of the first 4096-byte receive.
        std::string part = split ? "JJ--myboundaryX" + std::string(split - 2 - 15, 'J') : jpeg;
        std::string stream = part + "\r\n--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg +
                             "\r\n--myboundary\r\n";
        kt::TempDir dir;
        set_logfile(dir.file("log").c_str());
        set_log_level(DBG);
        Fed f(stream);
        f.netcam->caps.streaming = NETCAM_STREAM_MULTIPART;
        f.netcam->boundary = strdup("--myboundary");
        f.netcam->boundary_length = 12;
        ASSERT_EQ(netcam_read_html_jpeg(f.netcam), 0);
        set_log_level(NTC);
        EXPECT_EQ(f.latest(), part + "\r\n") << "a boundary inside a line is data";
        EXPECT_EQ(kt::read_file(dir.file("log")).find("Potential split boundary") != std::string::npos, split != 0);
        ASSERT_EQ(netcam_read_next_header(f.netcam), 0);
        ASSERT_EQ(netcam_read_html_jpeg(f.netcam), 0);
        EXPECT_EQ(f.latest(), jpeg + "\r\n");
    }

    // With a length, the part is taken whole even when it holds the boundary text.
    std::string withb = "J--J\nJ" + jpeg;
    Fed f("--J\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(withb.size()) +
          "\r\n\r\n" + withb + "\r\n--J\r\n");
    f.netcam->caps.streaming = NETCAM_STREAM_MULTIPART;
    f.netcam->boundary = strdup("J");
    f.netcam->boundary_length = 1;
    ASSERT_EQ(netcam_read_next_header(f.netcam), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.netcam), 0);
    EXPECT_EQ(f.latest(), jpeg) << "leading bytes before the start marker cut";
}

TEST(NetcamReader, BoundaryThatNeverComesFails)
{
    std::string junk(200000, 'a');
    for (size_t i = 100; i < junk.size(); i += 100)
        junk[i] = '\n';
    Fed f(junk);
    f.netcam->caps.streaming = NETCAM_STREAM_MULTIPART;
    f.netcam->boundary = strdup("--b");
    f.netcam->boundary_length = 3;
    EXPECT_EQ(netcam_read_next_header(f.netcam), -1);
}

TEST(NetcamReader, ChunkedBodiesAreDecoded)
{
    std::string jpeg = nt::make_jpeg(64, 48);
    std::string body;
    for (size_t i = 0; i < jpeg.size(); i += 700) {
        std::string piece = jpeg.substr(i, 700);
        char len[32];
        snprintf(len, sizeof(len), "%zx;ext=1\r\n", piece.size());
        body += len + piece + "\r\n";
    }
    body += "0\r\nX-Trailer: 1\r\n\r\n";
    std::string response = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two responses on one connection, as with keep-alive.
    Fed f(response + body + response + body);
    f.netcam->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
    f.netcam->connect_keepalive = 1;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(netcam_read_first_header(f.netcam), 1);
        ASSERT_EQ(netcam_read_html_jpeg(f.netcam), 0);
        EXPECT_EQ(f.latest(), jpeg);
    }

    Fed bad(response + "zz\r\n" + jpeg);
    bad.netcam->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(netcam_read_first_header(bad.netcam), 1);
    char c;
    EXPECT_EQ(rbuf_peek(bad.netcam, &c), -1);
}

std::string mjpg_chunk(const std::string& data, unsigned framesize, const char* magic = "MJPG")
{
    unsigned char h[48] = {};
    memcpy(h, magic, 4);
    for (int i = 0; i < 4; i++)
        h[4 + i] = (unsigned char)(framesize >> (8 * i));
    h[16] = (unsigned char)(data.size() & 0xff);
    h[17] = (unsigned char)(data.size() >> 8);
    return std::string((char*)h, 48) + data;
}

TEST(NetcamReader, MjpgPictureIsDeliveredAfterItsLastChunk)
{
    std::string pic(10000, 'p');
    for (size_t i = 0; i < pic.size(); i++)
        pic[i] = (char)(i * 7);
    std::string stream = mjpg_chunk(pic.substr(0, 4096), 10000) +
                         mjpg_chunk(pic.substr(4096, 4096), 10000) +
                         mjpg_chunk(pic.substr(8192), 10000);
    // Chunks that run past their frame size are dropped and the reader goes on.
    std::string over = mjpg_chunk(std::string(3000, 'o'), 4000) + mjpg_chunk(std::string(3000, 'o'), 4000);
    std::string small(500, 's');
    Fed f(stream + over + mjpg_chunk(small, 500));
    f.netcam->caps.streaming = NETCAM_STREAM_MJPG;
    ASSERT_EQ(netcam_read_mjpg_jpeg(f.netcam), 0);
    EXPECT_EQ(f.netcam->imgcnt, 1);
    EXPECT_EQ(f.latest(), pic);
    ASSERT_EQ(netcam_read_mjpg_jpeg(f.netcam), 0);
    EXPECT_EQ(f.netcam->imgcnt, 2);
    EXPECT_EQ(f.latest(), small);
}

// ---- decoding ----

// A record holding `jpeg` as its newest picture.
struct Decoder {
    netcam_context* netcam;
    context cnt;
    std::vector<unsigned char> frame;
    Decoder()
    {
        context_init(&cnt);
        netcam = netcam_new_context(&cnt);
        netcam_use_source(netcam, &netcam_http_multipart_source); // pictures that stream
    }
    ~Decoder() { netcam_cleanup(netcam, 1); }
    void put(const std::string& jpeg)
    {
        netcam_buff_ptr b = netcam->receiving;
        b->used = 0;
        netcam_check_buffsize(b, jpeg.size());
        memcpy(b->ptr, jpeg.data(), jpeg.size());
        b->used = jpeg.size();
        netcam_fix_jpeg_header(netcam);
        netcam_image_complete(netcam);
    }
    int decode()
    {
        cnt.capture.netcam = netcam;
        frame.assign(netcam->width * netcam->height * 3 / 2, 0);
        return netcam_next(&cnt, frame.data());
    }
    int measure()
    {
        return netcam_get_dimensions(netcam);
    }
};

// The frame loop's turn of a network camera starts when the picture is in hand: the
// wait for a new picture does not count in the pacing, its decoding does.
TEST(NetcamJpeg, FrameLoopPacesFromThePictureInHand)
{
    auto now_us = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    };
    const std::string jpeg = nt::make_jpeg(1920, 1080); // some milliseconds to decode
    Decoder d;
    d.put(jpeg);
    ASSERT_EQ(d.measure(), 0);
    context& cnt = d.cnt;
    cnt.capture.netcam = d.netcam;
    cnt.capture.source = netcam_source(d.netcam);
    cnt.video_dev = 1;
    cnt.conf.netcam_url = (char*)"http://127.0.0.1:1/";
    images_set_geometry(&cnt.imgs, 1920, 1080, VIDEO_PALETTE_YUV420P);
    std::vector<unsigned char> picture(cnt.imgs.size), virgin(cnt.imgs.size);
    image_data e;
    e.image = picture.data();
    cnt.imgs.image_virgin = virgin.data();
    cnt.current_image = &e;
    loop_state ls;

    // A picture is waiting: the turn keeps its start, the decoding counts.
    d.put(jpeg);
    ls.timenow = now_us();
    const int64_t begin = ls.timenow;
    EXPECT_EQ(loop_frame_acquire(&cnt, &ls), LOOP_FRAME_OK);
    const int64_t end = now_us();
    EXPECT_EQ(cnt.missing_frame_counter, 0);
    EXPECT_GT(picture[12 * 1920 + 12], 150); // the box was decoded
    EXPECT_LT(ls.timenow - begin, (end - begin) / 2);

    // No new picture yet: the wait for the one that comes 200 ms later does not count.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        d.put(jpeg);
    });
    ls.timenow = now_us();
    const int64_t asked = ls.timenow;
    EXPECT_EQ(loop_frame_acquire(&cnt, &ls), LOOP_FRAME_OK);
    later.join();
    EXPECT_EQ(cnt.missing_frame_counter, 0);
    EXPECT_GE(ls.timenow - asked, 150000);
    EXPECT_LT(ls.timenow, now_us());

    cnt.current_image = nullptr;
    cnt.imgs.image_virgin = nullptr;
    cnt.conf.netcam_url = nullptr;
}

TEST(NetcamJpeg, MeasuresDecodesAndNoticesChanges)
{
    Decoder d;
    d.put("HTTP junk before it!" + nt::make_jpeg(320, 240));
    EXPECT_EQ(d.netcam->latest->used, nt::make_jpeg(320, 240).size());
    ASSERT_EQ(d.measure(), 0);
    EXPECT_EQ(d.netcam->width, 320u);
    EXPECT_EQ(d.netcam->height, 240u);
    EXPECT_TRUE(d.netcam->JFIF_marker);

    // Box at (8,8) bright, background grey: in both the raw 4:2:0 path and the scanline
    // path (4:4:4, 4:2:2).
    for (int sampling : {420, 444, 422}) {
        SCOPED_TRACE(sampling);
        d.put(nt::make_jpeg(320, 240, 200, 100, sampling));
        ASSERT_EQ(d.decode(), 0);
        EXPECT_GT(d.frame[110 * 320 + 210], 200);
        EXPECT_LT(d.frame[10 * 320 + 10], 120);
        unsigned char u = d.frame[320 * 240 + 60 * 160 + 100];
        EXPECT_NEAR(u, 128, 3);
    }

    // No new picture within half a second.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.decode(), NETCAM_NO_NEW_PICTURE);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));

    // Size change.
    d.put(nt::make_jpeg(640, 480));
    EXPECT_EQ(d.decode(), NETCAM_SIZE_CHANGED);

    // Truncated and corrupt pictures are bad pictures; the next good one decodes.
    std::string good = nt::make_jpeg(320, 240);
    d.put(good.substr(0, good.size() / 2));
    EXPECT_EQ(d.decode(), NETCAM_BAD_PICTURE);
    EXPECT_TRUE(d.netcam->jpeg_error & NETCAM_JPEG_FATAL);
    d.put("no jpeg here at all");
    EXPECT_EQ(d.decode(), NETCAM_BAD_PICTURE);
    d.put(good);
    EXPECT_EQ(d.decode(), 0);
}

TEST(NetcamJpeg, FirstPictureFailures)
{
    Decoder d;
    d.put("<html>401</html>");
    EXPECT_EQ(d.measure(), -1);
    d.put(nt::make_jpeg(64, 48, 8, 8, 420, false));
    EXPECT_EQ(d.measure(), 0);
    EXPECT_FALSE(d.netcam->JFIF_marker);
}

TEST(NetcamJpeg, ChromaOfABlockIsItsBottomRightPixel)
{
    // 4:4:4 picture of 2x2 pixels with different chroma; quality 100 keeps them close.
    std::vector<unsigned char> ycc = {50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 200, 30};
    Decoder d;
    std::vector<unsigned char> big(16 * 16 * 3);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            int k = ((y & 1) * 2 + (x & 1)) * 3;
            for (int c = 0; c < 3; c++)
                big[(y * 16 + x) * 3 + c] = ycc[k + c];
        }
    d.put(nt::make_jpeg_ycc(16, 16, big));
    ASSERT_EQ(d.measure(), 0);
    d.put(nt::make_jpeg_ycc(16, 16, big));
    ASSERT_EQ(d.decode(), 0);
    EXPECT_NEAR(d.frame[256], 200, 4);     // U of the first block
    EXPECT_NEAR(d.frame[256 + 64], 30, 4); // V of the first block
}

} // namespace
