// Clients that hold the stream's slots without using them: viewers that stopped
// reading, viewers that read a byte now and then, connections that trickle their
// request to the authentication threads, and a crowd arriving at once. A normal viewer
// beside them must get in and keep its frame rate, and nobody waits for an answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "http/stream.h"
#include "http/stream_auth.h"
#include "http/stream_list.h"
#include "stream_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::Fd;

// Short time-outs for one test, the defaults again after it.
struct ShortTimeouts {
    ShortTimeouts(int idle, int request) { stream_set_timeouts(idle, request, 0); }
    ~ShortTimeouts() { stream_set_timeouts(10000, 10000, 0, 5000); }
};

// Frames of noise: large pictures fill the socket buffers of a client that does not read.
void noise(kt::StreamCamera& cam)
{
    std::mt19937 rng(7);
    for (unsigned char& b : cam.frame)
        b = (unsigned char)rng();
}

TEST(StreamIdle, ClientsThatStopReadingAreDroppedAndAViewerGetsIn)
{
    ShortTimeouts t(1000, 0);
    set_log_level(INF);
    testing::internal::CaptureStderr();

    kt::StreamCamera cam(640, 480, [](context* c) { c->conf.stream_maxrate = 100; });
    noise(cam);
    ASSERT_TRUE(cam.start(20));
    std::vector<std::unique_ptr<Fd>> idle;
    for (int i = 0; i < STREAM_MAX_CLIENTS; i++) {
        idle.push_back(std::make_unique<Fd>(kt::connect_local(cam.port, 4096)));
        ASSERT_GE(idle.back()->fd, 0);
    }
    ASSERT_TRUE(kt::wait_for([&] { return cam.clients() == STREAM_MAX_CLIENTS; }, 5s));

    // The viewer is turned away while the stalled clients hold every slot, and gets in
    // once they have gone.
    Fd viewer(kt::connect_viewer(cam.port, 20s));
    ASSERT_GE(viewer.fd, 0);
    EXPECT_TRUE(kt::wait_for([&] { return cam.clients() == 1; }, 10s));

    // It gets most of the frames offered while it reads.
    long before = cam.frames;
    std::string body = kt::read_all(viewer.fd, 2s);
    long offered = cam.frames - before;
    kt::Multipart m = kt::parse_parts(body);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE((long)m.jpegs.size(), offered / 2) << "of " << offered;

    cam.halt();
    std::string text = testing::internal::GetCapturedStderr();
    set_log_level(NTC);
    std::regex line(R"(\[INF\] \[STR\] .*stream_flush: Closing kestal-stream client 127\.0\.0\.1:\d+: it took no data for \d+ ms)");
    auto closes = std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
    EXPECT_EQ(closes, STREAM_MAX_CLIENTS) << text.substr(0, 3000);
}

// Twelve clients that read one byte every two seconds are never idle, but none takes
// a frame whole: they lose their slots (at the default time behind), and a viewer that
// was turned away meanwhile gets in and keeps up. About 9 s.
TEST(StreamIdle, ClientsReadingAByteNowAndThenLoseTheirSlotsToAViewer)
{
    set_log_level(INF);
    testing::internal::CaptureStderr();
    kt::StreamCamera cam(640, 480, [](context* c) { c->conf.stream_maxrate = 100; });
    noise(cam); // frames far larger than the clients' socket buffers
    ASSERT_TRUE(cam.start(10));

    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<Fd>> slow;
    for (int i = 0; i < 12; i++)
        slow.push_back(std::make_unique<Fd>(kt::connect_local(cam.port, 4096)));
    ASSERT_TRUE(kt::wait_for([&] { return cam.clients() == STREAM_MAX_CLIENTS; }, 5s));
    std::thread reader([&] {
        while (!done) {
            for (auto& c : slow) {
                char b;
                recv(c->fd, &b, 1, MSG_DONTWAIT);
            }
            for (int i = 0; i < 20 && !done; i++)
                std::this_thread::sleep_for(100ms);
        }
    });

    int turned_away = 0;
    auto t0 = std::chrono::steady_clock::now();
    Fd viewer(kt::connect_viewer(cam.port, 20s, &turned_away));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(viewer.fd, 0);
    EXPECT_GE(turned_away, 1);
    EXPECT_LT(waited, 15.0); // the default 5 s behind, and then some

    long before = cam.frames;
    std::string body = kt::read_all(viewer.fd, 2s);
    long offered = cam.frames - before;
    done = true;
    reader.join();
    kt::Multipart m = kt::parse_parts(body);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE((long)m.jpegs.size(), offered / 2) << "of " << offered;
    cam.halt();
    std::string text = testing::internal::GetCapturedStderr();
    set_log_level(NTC);
    EXPECT_EQ(kt::occurrences(text, "while newer ones were ready"), (size_t)STREAM_MAX_CLIENTS)
        << text.substr(0, 3000);
}

// 200 connections at once: ten are served, every other one is answered busy at once
// (none waits into its own time-out, none is reset before it has read the answer).
TEST(StreamIdle, TwoHundredConnectionsAtOnceAreAllAnswered)
{
    kt::StreamCamera cam(160, 120);
    ASSERT_TRUE(cam.start(10));
    const std::string header = kt::stream_response_header();
    const std::string busy = kt::stream_busy_answer();
    struct Conn {
        int fd;
        std::string got;
        bool done = false;
    };
    std::vector<Conn> conns;
    for (int i = 0; i < 200; i++)
        conns.push_back({kt::connect_local(cam.port, 0, true)});
    // Each reads until it has the response header or the whole busy answer; a busy
    // connection is closed as soon as its answer is in, as a player or a browser would.
    int served = 0, turned = 0, failed = 0;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (served + turned + failed < 200 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> p;
        for (Conn& c : conns)
            if (!c.done)
                p.push_back({c.fd, POLLIN, 0});
        poll(p.data(), p.size(), 100);
        for (Conn& c : conns) {
            if (c.done)
                continue;
            char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0)
                c.got.append(buf, (size_t)n);
            if (c.got.compare(0, header.size(), header) == 0 && c.got.size() >= header.size()) {
                c.done = true;
                served++;
            } else if (c.got == busy && n == 0) {
                c.done = true;
                turned++;
                close(c.fd);
                c.fd = -1;
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINPROGRESS &&
                                  errno != ENOTCONN)) {
                c.done = true;
                failed++;
            }
        }
    }
    EXPECT_EQ(served, STREAM_MAX_CLIENTS);
    EXPECT_EQ(turned, 200 - STREAM_MAX_CLIENTS);
    EXPECT_EQ(failed, 0);
    for (Conn& c : conns)
        if (c.fd >= 0)
            close(c.fd);
}

TEST(StreamIdle, TricklingRequestsDoNotLockOutAViewer)
{
    ShortTimeouts t(0, 2000);
    kt::StreamCamera cam(160, 120, [](context* c) {
        c->conf.stream_auth_method = 2;
        c->conf.stream_authentication = strdup("user:pass");
    });
    ASSERT_TRUE(cam.start(20));

    // A dozen connections sending a byte now and then, never ending their request.
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<Fd>> loris;
    for (int i = 0; i < 12; i++)
        loris.push_back(std::make_unique<Fd>(kt::connect_local(cam.port)));
    std::thread trickle([&] {
        while (!done) {
            for (auto& l : loris)
                send(l->fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(100ms);
        }
    });
    int most = 0;
    kt::wait_for([&] { most = std::max(most, stream_auth_threads()); return most == STREAM_MAX_AUTH_THREADS; }, 5s);
    EXPECT_EQ(most, STREAM_MAX_AUTH_THREADS);

    std::string out;
    kt::run_command("curl -s --max-time 8 --digest -u user:pass http://127.0.0.1:" +
                        std::to_string(cam.port) + "/",
                    &out);
    done = true;
    trickle.join();
    kt::Multipart m = kt::parse_parts(out);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE(m.jpegs.size(), 10u);
}

} // namespace
