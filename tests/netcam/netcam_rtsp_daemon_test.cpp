// The built daemon with RTSP cameras: motion pictures saved from GStreamer's RTSP
// server through a relay that can stall, a stalled read cut off and reopened, the
// server stopped and started again, and the bad inputs (garbage on the port, a codec
// that cannot be decoded, a server that never answers), with SIGTERM ending the daemon
// at once in every one of these states and the password never logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "netcam_peer.h"
#include "rtsp_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

size_t jpegs(const std::string& dir) { return kt::count_files(dir, ".jpg"); }

size_t count(const std::string& path, const std::string& needle)
{
    return kt::occurrences(kt::read_file(path), needle);
}

// SIGTERM, and the daemon is gone well within one read time-out.
void stops_at_once(kt::Daemon& d, const std::string& log)
{
    ASSERT_TRUE(d.running()) << kt::read_file(log);
    auto t0 = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s) << kt::read_file(log);
}

std::string config(const std::string& url, const std::string& pics)
{
    return "netcam_url " + url + "\nwidth 640\nheight 480\nframerate 10\nthreshold 500\n"
           "event_gap 1\noutput_pictures on\nffmpeg_output_movies off\nlog_level 7\n"
           "target_dir " + pics + "\n";
}

TEST(RtspDaemon, StallServerRestartAndSigtermDuringAStall)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), pics = dir.file("pics");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--rate 15"));
    int server_port = srv.port;
    rt::StallingRelay relay(server_port);
    std::string shown = srv.url("", relay.port());
    kt::write_file(dir.file("kestal.conf"), config(srv.url("cam:Pw0rd", relay.port()), pics));
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for([&] { return jpegs(pics) >= 3; }, 30s)) << kt::read_file(log);

    // A camera that stops sending: the read is cut off and the stream reopened.
    relay.stall = true;
    ASSERT_TRUE(kt::wait_for_text(log, "Reading picture timed out for " + shown, 20s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for_text(log, "Bad image.  Reconnecting with camera....", 5s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for([&] { return count(log, "Camera connected") >= 2; }, 20s)) << kt::read_file(log);

    // The server goes away and comes back on its port.
    srv.stop();
    ASSERT_TRUE(kt::wait_for_text(log, "Reconnect failed (1 attempts so far)", 20s)) << kt::read_file(log);
    ASSERT_TRUE(srv.start("--rate 15", server_port));
    ASSERT_TRUE(kt::wait_for([&] { return count(log, "Camera connected") >= 3; }, 20s)) << kt::read_file(log);
    size_t before = jpegs(pics);
    EXPECT_TRUE(kt::wait_for([&] { return jpegs(pics) >= before + 3; }, 30s)) << kt::read_file(log);

    // Stopped while a read hangs.
    relay.stall = true;
    ASSERT_TRUE(kt::wait_for([&] { return relay.stalled >= 2; }, 10s));
    usleep(1500 * 1000);
    stops_at_once(d, log);
    std::string text = kt::read_file(log);
    EXPECT_EQ(text.find("Pw0rd"), std::string::npos) << "credentials never logged";
    EXPECT_EQ(text.find("No response from camera handler"), std::string::npos);
}

TEST(RtspDaemon, BadInputIsReportedAndSigtermStillStops)
{
    // Garbage on the port, then the connection closes.
    nt::TestServer garbage([](int fd, const std::string&, const std::atomic<bool>&) {
        std::mt19937 rng(7);
        std::string junk;
        for (int i = 0; i < 4096; i++)
            junk += (char)(rng() & 0xff);
        nt::send_all(fd, junk);
    });
    // Accepts, then never says a word.
    nt::TestServer silent([](int fd, const std::string&, const std::atomic<bool>& stop) {
        char buf[4096];
        while (!stop && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) != 0)
            usleep(20000);
    }, false);
    rt::RtspServer undecodable;
    ASSERT_TRUE(undecodable.start("--codec gst"));

    struct Case {
        const char* name;
        int port;
        const char* path;
        std::string message;   // logged while the daemon keeps running
        const char* unwanted;  // not logged
    };
    auto at = [](int port, const char* path) {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    };
    const Case cases[] = {
        {"garbage", garbage.port, "/x", "unable to open input(" + at(garbage.port, "/x") + "): ", nullptr},
        {"undecodable", undecodable.port, "/test", "Could not find stream in input!", nullptr},
        {"silent", silent.port, "/x", "Reading picture timed out for " + at(silent.port, "/x"), nullptr},
        // Stopped while the first open waits for the server.
        {"silent, stopped at once", silent.port, "/x", "Using tcp transport", "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        std::string url = "rtsp://cam:Pw0rd@127.0.0.1:" + std::to_string(c.port) + c.path;
        kt::write_file(dir.file("kestal.conf"), config(url, dir.file("pics")));
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        EXPECT_TRUE(kt::wait_for_text(log, c.message, 20s)) << kt::read_file(log);
        usleep(500 * 1000);
        stops_at_once(d, log);
        std::string text = kt::read_file(log);
        EXPECT_EQ(text.find("Pw0rd"), std::string::npos) << text;
        if (c.unwanted) {
            EXPECT_EQ(text.find(c.unwanted), std::string::npos) << text;
        }
    }
}

} // namespace
