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
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/context.h"
#include "http/webhttpd.h"
#include "test_server.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::occurrences;

struct WebDaemon {
    kt::TempDir dir;
    kt::Daemon d;
    int port = 0;
    std::string log;
    std::unique_ptr<kt::TestServer> camera;
    bool two_cameras = false;
    std::string cam1_extra;
    std::string login; // user:password for the web control's login, when it has one

    // Starts the daemon with one file camera; `extra` goes into the main file.
    bool start(const std::string& extra)
    {
        port = kt::free_port();
        log = dir.file("kestal.log");
        // a grey picture with a white box on the left, and one with the box on the right
        for (const char* c : {"left", "right"})
            if (kt::run_command("ffmpeg -loglevel error -y -f lavfi -i color=c=gray:s=320x240 "
                                "-vf drawbox=x=" + std::string(c[0] == 'l' ? "40" : "200") +
                                ":y=80:w=80:h=80:color=white:t=fill -frames:v 1 " +
                                dir.file(std::string(c) + ".jpg")) != 0)
                return false;
        std::string pictures[2] = {kt::read_file(dir.file("left.jpg")),
                                   kt::read_file(dir.file("right.jpg"))};
        // A single-picture HTTP camera whose picture changes every 300 ms.
        camera = std::make_unique<kt::TestServer>(
            [pictures](int c, const std::string&, const std::atomic<bool>&) {
                // by time, so that whichever picture the camera keeps, it changes
                long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
                const std::string& pic = pictures[(ms / 300) % 2];
                kt::send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                    std::to_string(pic.size()) + "\r\n\r\n" + pic);
            });
        if (camera->port == 0)
            return false;
        std::string url = "netcam_url http://127.0.0.1:" + std::to_string(camera->port) + "/snap.jpg\n";
        kt::write_file(dir.file("cam1.conf"), url + cam1_extra);
        kt::write_file(dir.file("cam2.conf"), url);
        kt::write_file(dir.file("kestal.conf"),
                       "webcontrol_port " + std::to_string(port) +
                           "\nwebcontrol_html_output off\nframerate 5\nthreshold 500\n"
                           "output_pictures off\ntarget_dir " + dir.file("out") + "\n" + extra +
                           "thread " + dir.file("cam1.conf") + "\n" +
                           (two_cameras ? "thread " + dir.file("cam2.conf") + "\n" : ""));
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}) &&
               kt::wait_for_text(log, "waiting for data on", 10s);
    }
    std::string web(const std::string& path, const std::string& curl_args = "")
    {
        std::string out;
        kt::run_command("curl -s --max-time 5 " + (login.empty() ? "" : "-u " + login + " ") +
                            curl_args + " 'http://127.0.0.1:" + std::to_string(port) + path + "'",
                        &out);
        return out;
    }
    std::string text() const { return kt::read_file(log); }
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
    ASSERT_TRUE(kt::wait_for([&] { return occurrences(w.text(), "End of event") >=
                                          occurrences(w.text(), "starting event"); }, 10s))
        << w.text();
    size_t started = occurrences(w.text(), "starting event");
    std::this_thread::sleep_for(3s); // an observation window, not a wait for a peer
    EXPECT_EQ(occurrences(w.text(), "starting event"), started) << w.text();

    EXPECT_EQ(w.web("/1/detection/start"), "Thread 1 Detection resumed\nDone\n");
    EXPECT_EQ(w.web("/1/detection/status"), "Thread 1 Detection status ACTIVE\n");
    EXPECT_TRUE(kt::wait_for([&] { return occurrences(w.text(), "starting event") > started; }, 15s))
        << w.text();
    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
}

TEST(WebDaemon, SnapshotMakemovieRestartAndQuit)
{
    WebDaemon w;
    // the event comes from emulated motion: this test is about the actions
    ASSERT_TRUE(w.start("event_gap 60\nemulate_motion on\nsnapshot_filename snap-%v\n")) << w.text();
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
    EXPECT_TRUE(kt::wait_for([&] { return occurrences(w.text(), "Thread 1 started") >= 2; }, 15s))
        << w.text();
    EXPECT_TRUE(kt::wait_for([&] { return w.web("/1/detection/status") ==
                                          "Thread 1 Detection status ACTIVE\n"; }, 10s));

    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
    EXPECT_NE(w.text().find("kestal-httpd Closing"), std::string::npos);
}

// The HTTP status of a GET (curl's "000" when nothing answered).
std::string status_of(int port, const std::string& path, const std::string& curl_args = "")
{
    std::string code;
    kt::run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + curl_args +
                        " 'http://127.0.0.1:" + std::to_string(port) + path + "'",
                    &code);
    return code;
}

// A full restart reads the files again and starts the cameras anew, while the control
// keeps its socket: /metrics answers all along, pages that need the cameras say that
// the daemon is restarting. A reload with another webcontrol_port moves the control.
// About 20 s (two reloads).
TEST(WebDaemon, ControlAnswersThroughARestartAndFinishesWithItOnTerm)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("")) << w.text();
    EXPECT_EQ(w.web("/"), "Kestal " KESTAL_VERSION " Running [2] Threads\n0\n1\n");

    std::atomic<bool> done{false};
    std::vector<std::string> metrics, pages;
    std::thread scraper([&] {
        while (!done) {
            metrics.push_back(status_of(w.port, "/metrics"));
            pages.push_back(status_of(w.port, "/1/detection/status"));
            std::this_thread::sleep_for(200ms);
        }
    });
    EXPECT_EQ(w.web("/0/action/restart"), "restart in progress ...\nDone\n");
    ASSERT_TRUE(kt::wait_for_text(w.log, "Kestal restarted", 30s)) << w.text();
    EXPECT_TRUE(kt::wait_for([&] { return w.web("/").find("Running [2] Threads") != std::string::npos; },
                             15s))
        << w.text();
    done = true;
    scraper.join();
    EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "200"), (long)metrics.size())
        << ::testing::PrintToString(metrics);
    EXPECT_GE(std::count(pages.begin(), pages.end(), "503"), 1) << ::testing::PrintToString(pages);
    EXPECT_EQ(std::count(pages.begin(), pages.end(), "200") +
                  std::count(pages.begin(), pages.end(), "503"),
              (long)pages.size())
        << ::testing::PrintToString(pages);
    EXPECT_EQ(occurrences(w.text(), "kestal-httpd thread exit"), 0u);

    // Another port in the file: the control moves there at the next reload.
    int moved = kt::free_port();
    std::string conf = kt::read_file(w.dir.file("kestal.conf"));
    std::string from = "webcontrol_port " + std::to_string(w.port) + "\n";
    conf.replace(conf.find(from), from.size(), "webcontrol_port " + std::to_string(moved) + "\n");
    kt::write_file(w.dir.file("kestal.conf"), conf);
    w.d.signal(SIGHUP);
    EXPECT_TRUE(kt::wait_for([&] { return status_of(moved, "/metrics") == "200"; }, 30s)) << w.text();
    EXPECT_EQ(status_of(w.port, "/metrics"), "000");
    w.port = moved;
    w.d.signal(SIGTERM);
    EXPECT_EQ(w.d.wait_exit(20s), 0);
    std::string t = w.text();
    EXPECT_NE(t.find("kestal-httpd - Finishing"), std::string::npos) << t;
    EXPECT_NE(t.find("kestal-httpd thread exit"), std::string::npos) << t;
}

// The requests a hostile web page (or anyone who reaches the port) sends without the
// login: an event text that a command would run, and options that send secrets away,
// open the servers, drop the stream's login or delete recordings. Nothing of it runs
// or is applied, also after writeyes; the text reaches the command as plain data.
TEST(WebDaemon, HostileRequestsWithoutTheLoginChangeNothingThatMatters)
{
    WebDaemon w;
    std::string events = w.dir.file("events.txt");
    std::string planted = w.dir.file("x");
    w.cam1_extra = "on_event_start echo \"[%C]\" >> " + events + "\n";
    ASSERT_TRUE(w.start("event_gap 1\nstream_auth_method 1\nstream_authentication u:p\n")) << w.text();

    // "$(touch DIR/x)" with its double quotes
    EXPECT_EQ(w.web("/1/config/set?text_event=%22%24(touch%20" + planted + ")%22"),
              "text_event = \"$(touch " + planted + ")\"\nDone\n");
    // the next event's command: it either writes the text or runs it
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(planted) ||
                                          kt::read_file(events).find("$(touch") != std::string::npos; },
                             30s))
        << w.text();
    EXPECT_FALSE(kt::file_exists(planted)) << "the event text was run";
    EXPECT_TRUE(kt::wait_for([&] { return kt::read_file(events).find("[\"$(touch " + planted + ")\"]\n") !=
                                          std::string::npos; }, 5s))
        << kt::read_file(events);

    for (const char* set : {"/1/config/set?netcam_proxy=http://127.0.0.1:9/",
                            "/1/config/set?database_port=3307", "/1/config/set?stream_auth_method=0",
                            "/0/config/set?webcontrol_localhost=off",
                            "/1/config/set?stream_localhost=off", "/1/config/set?target_dir_max_mb=1",
                            "/1/config/set?on_event_start=touch%20" "/tmp/kestal-never"})
        EXPECT_NE(w.web(set).find("can only be changed when webcontrol_authentication is set"),
                  std::string::npos)
            << set;
    EXPECT_EQ(w.web("/0/config/writeyes"), "Thread 0 write\nDone\n");
    std::string cam1 = kt::read_file(w.dir.file("cam1.conf"));
    std::string main_file = kt::read_file(w.dir.file("kestal.conf"));
    for (const char* never : {"netcam_proxy http", "database_port 3307", "stream_localhost off",
                              "target_dir_max_mb 1", "kestal-never"})
        EXPECT_EQ((cam1 + main_file).find(never), std::string::npos) << never;
    EXPECT_NE(main_file.find("\nstream_auth_method 1\n"), std::string::npos);
    EXPECT_NE(main_file.find("\nwebcontrol_localhost on\n"), std::string::npos);
    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
}

// A hostile web page's requests, as a browser would send them for it: changes that
// name another site in Origin, Referer or Sec-Fetch-Site are refused and change
// nothing; a name of the attacker's pointing here (DNS rebinding) is refused even for
// readings. Scripts without these headers, and the control's own pages, go on working.
TEST(WebDaemon, RequestsFromOtherSitesChangeNothing)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("")) << w.text();
    const std::string own = "http://127.0.0.1:" + std::to_string(w.port);
    auto with = [&](const std::string& header, const std::string& path) {
        std::string out;
        kt::run_command("curl -s --max-time 5 -H '" + header + "' '" + own + path + "'", &out);
        return out;
    };
    const std::string refused = "A page of another site may not change anything here.\n";
    for (const char* h : {"Origin: http://evil.example", "Referer: http://evil.example/cats.html",
                          "Sec-Fetch-Site: cross-site", "Origin: null"}) {
        EXPECT_EQ(with(h, "/1/detection/pause"), refused) << h;
        EXPECT_EQ(with(h, "/1/config/set?threshold=9"), refused) << h;
        EXPECT_EQ(with(h, "/0/action/quit"), refused) << h;
        // a reading is answered (the browser does not let the page read it)
        EXPECT_EQ(with(h, "/1/detection/status"), "Thread 1 Detection status ACTIVE\n") << h;
    }
    EXPECT_EQ(w.web("/1/config/get?query=threshold"), "threshold = 500\nDone\n");
    EXPECT_TRUE(w.d.running());
    const std::string rebinding = "-H 'Host: cams.evil.example:" + std::to_string(w.port) + "'";
    EXPECT_EQ(status_of(w.port, "/0/config/list", rebinding), "403");
    EXPECT_EQ(with("Host: cams.evil.example", "/0/config/list").find("threshold"), std::string::npos);
    EXPECT_NE(w.text().find("refused a request from 127.0.0.1 for host cams.evil.example"),
              std::string::npos) << w.text();

    // The control's own links, and scripts.
    EXPECT_EQ(with("Referer: " + own + "/1/detection", "/1/detection/pause"),
              "<b>Thread 1</b> Detection paused\nDone\n");
    EXPECT_EQ(w.web("/1/detection/start"), "Thread 1 Detection resumed\nDone\n");
    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(20s), 0);
}

// Idle connections and connections that trickle their request one byte every half
// second, kept up without pause (more at once than the server serves), do not delay a
// real request. About 7 s.
TEST(WebDaemon, SilentAndSlowClientsDoNotHoldUpOthers)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("")) << w.text();
    std::atomic<bool> done{false};
    auto keep = [&](int count, bool trickle) {
        std::vector<int> fds(count, -1);
        std::vector<size_t> sent(count, 0);
        const std::string req = "GET /1/detection/status HTTP/1.0\r\n";
        while (!done) {
            for (int i = 0; i < count; i++) {
                char b;
                if (fds[i] >= 0 && recv(fds[i], &b, 1, MSG_DONTWAIT) == 0) {
                    close(fds[i]); // the server gave up on it: come again
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = kt::connect_local(w.port, 0, true);
                    sent[i] = 0;
                }
                if (trickle && fds[i] >= 0)
                    sent[i] += send(fds[i], req.data() + sent[i] % req.size(), 1,
                                    MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            }
            std::this_thread::sleep_for(500ms);
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };
    std::thread idle([&] { keep(WEBCONTROL_MAX_CONNECTIONS + 16, false); });
    std::thread slow([&] { keep(5, true); });
    std::this_thread::sleep_for(1500ms); // every slot taken, some given up and come again

    double worst = 0;
    int answered = 0;
    for (int i = 0; i < 10; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (w.web("/1/detection/status") == "Thread 1 Detection status ACTIVE\n")
            answered++;
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(400ms);
    }
    done = true;
    idle.join();
    slow.join();
    EXPECT_EQ(answered, 10);
    EXPECT_LT(worst, 2.0); // a few milliseconds when the machine is idle
}

// Guessing the password from one address: a few wrong logins are answered at once,
// then each waits twice as long as the one before, also when they come in parallel;
// the address is logged at WRN once (a minute); another address is not held up. About
// 8 s.
TEST(WebDaemon, WrongPasswordsAreSlowedDownPerAddress)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("webcontrol_authentication user:s3cret\n")) << w.text();
    std::atomic<bool> done{false};
    std::atomic<int> tried{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 8; i++)
        guessers.emplace_back([&] {
            while (!done) {
                std::string code = status_of(w.port, "/metrics",
                                             "--interface 127.0.0.2 --max-time 2 -u user:guess");
                if (code == "401")
                    tried++;
            }
        });
    std::this_thread::sleep_for(1500ms);
    // Meanwhile the user, from another address, right and wrong.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(w.port, "/metrics", "-u user:s3cret"), "200");
    EXPECT_EQ(status_of(w.port, "/metrics", "-u user:typo"), "401");
    // behind the login, options that run commands may be changed
    EXPECT_EQ(w.web("/1/config/set?on_event_start=true", "-u user:s3cret"), "on_event_start = true\nDone\n");
    // A delay shared with the guessing address would hold each of these three for 2 s or
    // more by now; a busy machine takes well under that for three curls.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    std::this_thread::sleep_for(4500ms);
    done = true;
    for (std::thread& g : guessers)
        g.join();
    // 6 s of guessing: 4 at once, then after 1, 2 (and 4) s; 300 in 2.3 s before.
    EXPECT_GE(tried.load(), 4);
    EXPECT_LE(tried.load(), 8);
    // The right password from that address is not checked during its delay either.
    EXPECT_EQ(status_of(w.port, "/metrics", "--interface 127.0.0.2 --max-time 0.5 -u user:s3cret"),
              "000");
    std::string t = w.text();
    EXPECT_EQ(occurrences(t, "wrong login from 127.0.0.2"), 1u) << t;
    EXPECT_EQ(occurrences(t, "wrong login from 127.0.0.1"), 1u) << t;
    EXPECT_EQ(t.find("s3cret"), std::string::npos);
}

// Requests larger than the server keeps are answered and closed in order: curl sees
// the answer and the end, not a reset (its exit status 56). Per-request lines stay
// below the default log level.
TEST(WebDaemon, LongRequestsAreAnsweredWithoutAReset)
{
    WebDaemon w;
    ASSERT_TRUE(w.start("")) << w.text();
    for (size_t pad : {1500, 7000, 40000}) {
        std::string out;
        int rc = kt::run_command("curl -s --max-time 5 -H 'X-Pad: " + std::string(pad, 'p') +
                                     "' http://127.0.0.1:" + std::to_string(w.port) +
                                     "/1/detection/status",
                                 &out);
        EXPECT_EQ(rc, 0) << pad;
        EXPECT_EQ(out, "Thread 1 Detection status ACTIVE\n") << pad;
    }
    EXPECT_EQ(w.text().find("Read from client"), std::string::npos);
}

// Options changed through the web control while two cameras capture and a stream
// client logs in again and again: the int and text options the camera threads read at
// every turn, the words, and stream_authentication, which the stream's
// authentication threads read. Under ThreadSanitizer (make test-tsan) a data race ends
// the daemon with a report and a failing exit status.
TEST(WebDaemon, OptionsChangeWhileCamerasCapture)
{
    WebDaemon w;
    w.two_cameras = true;
    int stream_port = kt::free_port();
    w.cam1_extra = "stream_port " + std::to_string(stream_port) +
                   "\nstream_auth_method 1\nstream_maxrate 10\n";
    // the stream's login is among the texts changed: it needs the web control's login
    w.login = "admin:pw";
    ASSERT_TRUE(w.start("stream_authentication u:p\nevent_gap 1\nwebcontrol_authentication " +
                        w.login + "\n"))
        << w.text();
    ASSERT_TRUE(kt::wait_for_text(w.log, "Motion detected - starting event", 30s)) << w.text();

    std::atomic<bool> done{false};
    std::thread viewer([&] {
        while (!done) {
            std::string out;
            kt::run_command("curl -s --max-time 1 -u u:p -o /dev/null http://127.0.0.1:" +
                                std::to_string(stream_port) + "/",
                            &out);
        }
    });
    const char* sets[] = {
        "/1/config/set?threshold=800",          "/2/config/set?noise_level=20",
        "/0/config/set?text_left=cam%20%25t",   "/1/config/set?text_right=%25T",
        "/0/config/set?output_pictures=off",    "/1/config/set?locate_motion_mode=on",
        "/0/config/set?stream_authentication=u:p", "/1/config/set?smart_mask_speed=5",
        "/2/config/set?text_changes=on",        "/0/config/set?event_gap=2",
        "/1/config/set?locate_motion_style=redbox", "/0/config/set?threshold=600",
        "/1/config/set?text_left=",             "/0/config/set?lightswitch=10",
    };
    int answered = 0;
    for (int round = 0; round < 6; round++) {
        for (const char* path : sets)
            if (w.web(path).find("\nDone\n") != std::string::npos)
                answered++;
        w.web("/0/config/list");
        w.web("/1/config/get?query=text_left");
    }
    done = true;
    viewer.join();
    EXPECT_EQ(answered, 6 * (int)(sizeof(sets) / sizeof(sets[0])));
    EXPECT_EQ(w.web("/1/detection/status"), "Thread 1 Detection status ACTIVE\n");
    EXPECT_EQ(w.web("/0/action/quit"), "quit in progress ... bye\nDone\n");
    EXPECT_EQ(w.d.wait_exit(30s), 0) << w.d.stderr_text();
    EXPECT_EQ(w.d.stderr_text().find("ThreadSanitizer"), std::string::npos) << w.d.stderr_text();
}

// A second site in front of the control, as a reverse proxy would be: a relay on a
// port of its own that serves one page of its own (`path`) and passes every other
// request to the daemon as it came. The browser sees one site, so the page's form is
// the control's own.
struct Relay {
    int port = 0;
    int listen_fd = -1;
    int target;
    std::string path, page;
    std::atomic<bool> stop{false};
    std::thread thread;

    Relay(int target_port, std::string page_path, std::string page_text)
        : target(target_port), path(std::move(page_path)), page(std::move(page_text))
    {
        listen_fd = kt::listen_local(&port, 16);
        thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop = true;
        thread.join();
        close(listen_fd);
    }
    // Reads from fd until `done` holds for what came, the peer closes or 5 s pass.
    std::string read_until(int fd, const std::function<bool(const std::string&)>& done)
    {
        std::string got;
        char buf[4096];
        for (int slice = 0; slice < 50 && !stop && !done(got); slice++) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    void serve(int fd)
    {
        std::string req = read_until(fd, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
        size_t a = req.find(' '), b = a == std::string::npos ? a : req.find(' ', a + 1);
        if (b != std::string::npos && req.substr(a + 1, b - a - 1) == path) {
            kt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + page);
        } else if (b != std::string::npos) {
            int up = kt::connect_local(target);
            if (up >= 0 && kt::send_all(up, req))
                kt::send_all(fd, read_until(up, [](const std::string&) { return false; }));
            if (up >= 0)
                close(up);
        }
        close(fd);
    }
    void run()
    {
        std::vector<std::thread> conns;
        while (!stop) {
            pollfd p = {listen_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd >= 0)
                conns.emplace_back([this, fd] { serve(fd); });
        }
        for (std::thread& t : conns)
            t.join();
    }
};

// Headless Chromium walks the HTML pages: the thread list, a camera's option list, the
// edit form of an option submitted by the browser, and the new value on the list. The
// same form submitted from a page of another site (a local file) changes nothing.
// Screenshots stay in the build tree (webcontrol-shots/) to be looked at.
TEST(WebDaemon, BrowserWalksThePagesAndSetsAnOptionThroughTheForm)
{
    const std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    WebDaemon w;
    ASSERT_TRUE(w.start("webcontrol_html_output on\n")) << w.text();
    const char* build = getenv("KESTAL_BUILD_DIR");
    std::string shots = std::string(build ? build : w.dir.path.c_str()) + "/webcontrol-shots";
    kt::run_command("mkdir -p " + shots);
    std::string base = "http://127.0.0.1:" + std::to_string(w.port);
    auto browse = [&](const std::string& url, const std::string& shot, int height = 600) {
        kt::TempDir profile;
        std::string flags = chromium + " --headless --disable-gpu " +
                            (getuid() == 0 ? "--no-sandbox " : "") +
                            "--disable-background-networking --disable-component-update "
                            "--disable-sync --no-first-run --disable-quic --user-data-dir=" +
                            profile.path + " --window-size=800," + std::to_string(height) +
                            " --virtual-time-budget=3000 ";
        kt::run_command(flags + "--screenshot=" + shots + "/" + shot + " '" + url + "' 2>/dev/null");
        std::string dom;
        kt::run_command(flags + "--dump-dom '" + url + "' 2>/dev/null", &dom);
        return dom;
    };

    std::string home = browse(base + "/", "1-threads.png");
    EXPECT_NE(home.find("Running [2] Threads"), std::string::npos) << home;
    EXPECT_NE(home.find("<a href=\"/1/\">Thread 1</a>"), std::string::npos) << home;

    std::string list = browse(base + "/1/config/list", "2-config-list.png", 1500);
    EXPECT_NE(list.find("<a href=\"/1/config/set?text_left\">text_left</a> = (not defined)"),
              std::string::npos) << list;

    // The edit form as the server sends it, filled in and submitted by a script.
    std::string form;
    kt::run_command("curl -s " + base + "/1/config/set?text_left", &form);
    size_t body = form.find("<html>");
    ASSERT_NE(body, std::string::npos) << form;
    form = form.substr(body);
    size_t v = form.find("value='' size=80>");
    ASSERT_NE(v, std::string::npos) << form;
    form.replace(v, 8, "value='from browser'");
    form.replace(form.rfind("</body>"), 7,
                 "<script>document.forms[0].submit();</script></body>");

    // From a local file, a page of no site of the control's: refused.
    std::string foreign = form;
    foreign.replace(foreign.find("<head>"), 6, "<head><base href='" + base + "/1/config/'>");
    kt::write_file(w.dir.file("form.html"), foreign);
    std::string refused = browse("file://" + w.dir.file("form.html"), "3-foreign-form-refused.png");
    EXPECT_NE(refused.find("A page of another site may not change anything here."),
              std::string::npos) << refused;
    EXPECT_EQ(w.web("/1/config/get?query=text_left").find("from browser"), std::string::npos);

    // From a page of the control's own site.
    Relay site(w.port, "/1/config/edit", form);
    std::string done = browse("http://127.0.0.1:" + std::to_string(site.port) + "/1/config/edit",
                              "4-set-answer.png");
    EXPECT_NE(done.find("text_left</a> = from browser</li></ul><b>Done</b>"), std::string::npos)
        << done;

    std::string after = browse(base + "/1/config/list", "5-config-list-after.png", 1500);
    EXPECT_NE(after.find("text_left</a> = from browser</li>"), std::string::npos) << after;
    EXPECT_NE(w.web("/0/action/quit").find("quit in progress ... bye"), std::string::npos);
    EXPECT_EQ(w.d.wait_exit(20s), 0);
}

} // namespace
