// The built daemon's web control driven with curl, on an HTTP camera of the test that
// answers with one of two pictures, changing every 300 ms (so that frames show motion): pause and
// start, snapshot, makemovie, restarting one camera and quitting the daemon.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/kestal.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

struct WebDaemon {
    kt::TempDir dir;
    kt::Daemon d;
    int port = 0;
    std::string log;
    std::atomic<bool> stop{false};
    int listen_fd = -1;
    std::thread flipper; // the camera's server

    // Starts the daemon with one file camera; `extra` goes into the main file.
    bool start(const std::string& extra)
    {
        port = kt::free_port();
        log = dir.file("kestal.log");
        for (const char* c : {"black", "white"})
            if (kt::run_command("ffmpeg -loglevel error -y -f lavfi -i color=c=" + std::string(c) +
                                ":s=320x240 -frames:v 1 " + dir.file(std::string(c) + ".jpg")) != 0)
                return false;
        std::string pictures[2] = {kt::read_file(dir.file("black.jpg")),
                                   kt::read_file(dir.file("white.jpg"))};
        // A single-picture HTTP camera whose picture changes every 300 ms.
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof(a);
        if (bind(listen_fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(listen_fd, 8) != 0 ||
            getsockname(listen_fd, (sockaddr*)&a, &alen) != 0)
            return false;
        int cam_port = ntohs(a.sin_port);
        flipper = std::thread([this, pictures] {
            while (!stop) {
                pollfd p = {listen_fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0)
                    continue;
                int c = accept(listen_fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                timeval tv = {2, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                std::string req;
                char buf[1024];
                ssize_t n;
                while (req.find("\r\n\r\n") == std::string::npos &&
                       (n = recv(c, buf, sizeof(buf), 0)) > 0)
                    req.append(buf, (size_t)n);
                // by time, so that whichever picture the camera keeps, it changes
                long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
                const std::string& pic = pictures[(ms / 300) % 2];
                std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                     std::to_string(pic.size()) + "\r\n\r\n" + pic;
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
        kt::write_file(dir.file("cam1.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(cam_port) + "/snap.jpg\n");
        kt::write_file(dir.file("kestal.conf"),
                       "webcontrol_port " + std::to_string(port) +
                           "\nwebcontrol_html_output off\nframerate 5\nthreshold 500\n"
                           "output_pictures off\ntarget_dir " + dir.file("out") + "\n" + extra +
                           "thread " + dir.file("cam1.conf") + "\n");
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}) &&
               kt::wait_for_text(log, "waiting for data on", 10s);
    }
    std::string web(const std::string& path)
    {
        std::string out;
        kt::run_command("curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(port) + path + "'",
                        &out);
        return out;
    }
    std::string text() const { return kt::read_file(log); }
    ~WebDaemon()
    {
        stop = true;
        if (flipper.joinable())
            flipper.join();
        if (listen_fd >= 0)
            close(listen_fd);
    }
};

TEST(WebDaemon, PauseStopsNewEventsAndStartResumesThem)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("event_gap 1\n")) << w.text();
    ASSERT_TRUE(kt::wait_for_text(w.log, "Motion detected - starting event 1", 20s)) << w.text();
    EXPECT_EQ(w.web("/1/detection/pause"), "<b>Thread 1</b> Detection paused\nDone\n");
    EXPECT_EQ(w.web("/1/detection/status"), "Thread 1 Detection status PAUSE\n");
    // The running event ends after its gap; then no new one starts while paused,
    // although the picture keeps changing.
    ASSERT_TRUE(kt::wait_for([&] { return count_of(w.text(), "End of event") >=
                                          count_of(w.text(), "starting event"); }, 10s))
        << w.text();
    size_t started = count_of(w.text(), "starting event");
    std::this_thread::sleep_for(3s); // an observation window, not a wait for a peer
    EXPECT_EQ(count_of(w.text(), "starting event"), started) << w.text();

    EXPECT_EQ(w.web("/1/detection/start"), "Thread 1 Detection resumed\nDone\n");
    EXPECT_EQ(w.web("/1/detection/status"), "Thread 1 Detection status ACTIVE\n");
    EXPECT_TRUE(kt::wait_for([&] { return count_of(w.text(), "starting event") > started; }, 15s))
        << w.text();
    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
}

TEST(WebDaemon, SnapshotMakemovieRestartAndQuit)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("event_gap 60\nsnapshot_filename snap-%v\n")) << w.text();
    ASSERT_TRUE(kt::wait_for_text(w.log, "Motion detected - starting event 1", 20s)) << w.text();

    EXPECT_EQ(w.web("/1/action/snapshot"), "snapshot for thread 1\nDone\n");
    auto snapshot_written = [&] {
        for (const std::string& f : kt::list_files(w.dir.file("out")))
            if (f.rfind("snap-", 0) == 0 && f.size() > 4 && f.substr(f.size() - 4) == ".jpg")
                return true;
        return false;
    };
    EXPECT_TRUE(kt::wait_for(snapshot_written, 10s)) << w.text();

    // With a gap of a minute only makemovie ends the event.
    EXPECT_EQ(w.web("/1/action/makemovie"), "makemovie for thread 1\nDone\n");
    EXPECT_TRUE(kt::wait_for_text(w.log, "End of event 1", 10s)) << w.text();

    EXPECT_EQ(w.web("/1/action/restart"), "restart for thread 1\nDone\n");
    EXPECT_TRUE(kt::wait_for_text(w.log, "Kestal thread 1 restart", 15s)) << w.text();
    EXPECT_TRUE(kt::wait_for([&] { return count_of(w.text(), "Thread 1 started") >= 2; }, 15s))
        << w.text();
    EXPECT_TRUE(kt::wait_for([&] { return w.web("/1/detection/status") ==
                                          "Thread 1 Detection status ACTIVE\n"; }, 10s));

    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
    EXPECT_NE(w.text().find("kestal-httpd Closing"), std::string::npos);
}

TEST(WebDaemon, FinishesWithTheDaemonOnTerm)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("")) << w.text();
    EXPECT_EQ(w.web("/"), "Kestal " KESTAL_VERSION " Running [2] Threads\n0\n1\n");
    w.d.signal(SIGTERM);
    EXPECT_EQ(w.d.wait_exit(20s), 0);
    std::string t = w.text();
    EXPECT_NE(t.find("kestal-httpd - Finishing"), std::string::npos) << t;
    EXPECT_NE(t.find("kestal-httpd thread exit"), std::string::npos) << t;
}

} // namespace
