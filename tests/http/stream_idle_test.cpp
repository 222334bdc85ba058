// Clients that hold the stream's slots without using them: viewers that stopped
// reading, and connections that trickle their request to the authentication threads.
// A normal viewer beside them must get in and keep its frame rate.
#include <gtest/gtest.h>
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

#include "core/context.h"
#include "core/logger.h"
#include "http/stream.h"
#include "http/stream_list.h"
#include "http/stream_auth.h"
#include "stream_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::Fd;

// Short time-outs for one test, the defaults again after it.
struct ShortTimeouts {
    ShortTimeouts(int idle, int request) { stream_set_timeouts(idle, request, 0); }
    ~ShortTimeouts() { stream_set_timeouts(10000, 10000, 0); }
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

    // The viewer waits in the listen queue until the stalled clients go.
    Fd viewer(kt::connect_local(cam.port));
    const std::string header = kt::stream_response_header();
    ASSERT_EQ(kt::read_some(viewer.fd, header.size(), 20s), header);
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
