// The built daemon on the simulated capture device serving /metrics on the web control
// port: the page behind the control's login, accepted by promtool, counters that keep
// going up over a SIGHUP reload, and a real Prometheus server scraping it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct Page {
    int status = 0;
    std::string content_type;
    std::string body;
};

// GET /metrics on the web control with `user` ("" for none).
Page get_metrics(int port, const std::string& user)
{
    kt::TempDir tmp;
    std::string cmd = "curl -s --max-time 5 -D '" + tmp.file("head") + "' -o '" +
                      tmp.file("body") + "' " + (user.empty() ? "" : "-u '" + user + "' ") +
                      "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    Page p;
    if (kt::run_command(cmd) != 0)
        return p;
    std::string head = kt::read_file(tmp.file("head"));
    std::smatch m;
    if (std::regex_search(head, m, std::regex("^HTTP/1\\.[01] ([0-9]{3})")))
        p.status = std::stoi(m[1]);
    if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Tt]ype: *([^\r\n]*)")))
        p.content_type = m[1];
    p.body = kt::read_file(tmp.file("body"));
    return p;
}

// A sample of camera 1 ("" when absent).
std::string sample(const std::string& page, const std::string& name)
{
    std::smatch m;
    std::regex re("\n" + name + "\\{camera=\"1\"\\} ([^\n]+)\n");
    return std::regex_search(page, m, re) ? std::string(m[1]) : std::string();
}

double number(const std::string& page, const std::string& name)
{
    std::string v = sample(page, name);
    return v.empty() ? -1 : std::stod(v);
}

// The daemon on the simulated device with a web control behind a login, a stream, and
// emulated motion writing pictures.
struct MetricsDaemon {
    kt::TempDir dir;
    kt::Daemon d;
    std::string log = dir.file("kestal.log");
    int control = kt::free_port();
    int stream = kt::free_port();

    bool start()
    {
        return d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                               "emulate_motion on\noutput_pictures on\n"
                                               "ffmpeg_output_movies off\nlog_level 7\n"
                                               "target_dir " + dir.file("out") + "\n"
                                               "stream_port " + std::to_string(stream) + "\n"
                                               "webcontrol_port " + std::to_string(control) + "\n"
                                               "webcontrol_localhost on\n"
                                               "webcontrol_authentication scrape:s3cret\n");
    }
};

TEST(MetricsDaemon, PageBehindTheLoginCountsAndKeepsCountingOverAReload)
{
#if defined(__SANITIZE_THREAD__)
    // The preloaded device is not instrumented: the web control thread's calls through
    // it (poll, mmap) show its locking to ThreadSanitizer as races.
    GTEST_SKIP() << "the preloaded device does not run beside the web control under ThreadSanitizer";
#endif
    MetricsDaemon md;
    if (!md.start())
        GTEST_SKIP() << "the simulated capture device is not built";
    ASSERT_TRUE(kt::wait_for_text(md.log, "File of type 1 saved to", 20s)) << kt::read_file(md.log);

    // A stream client shows in the gauge.
    int client = kt::connect_local(md.stream);
    ASSERT_GE(client, 0);
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(client, req, sizeof(req) - 1), (ssize_t)(sizeof(req) - 1));

    Page p;
    EXPECT_TRUE(kt::wait_for(
        [&] {
            p = get_metrics(md.control, "scrape:s3cret");
            return number(p.body, "kestal_stream_clients") == 1;
        },
        10s))
        << p.body;
    close(client);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.content_type, "text/plain; version=0.0.4");
    EXPECT_GT(number(p.body, "kestal_frames_captured_total"), 0) << p.body;
    EXPECT_GE(number(p.body, "kestal_events_started_total"), 1) << p.body;
    EXPECT_GE(number(p.body, "kestal_pictures_written_total"), 1) << p.body;
    EXPECT_GT(number(p.body, "kestal_written_bytes_total"), 1000) << p.body;
    EXPECT_GT(number(p.body, "kestal_detection_seconds_count"), 0) << p.body;
    EXPECT_GT(number(p.body, "kestal_last_frame_time_seconds"), (double)time(nullptr) - 60);
    EXPECT_NE(p.body.find("\nkestal_camera_threads 1\n"), std::string::npos) << p.body;
    EXPECT_EQ(p.body.find("<"), std::string::npos) << "no HTML around the page";

    if (kt::run_command("command -v promtool >/dev/null") == 0) {
        kt::write_file(md.dir.file("page.txt"), p.body);
        std::string out;
        EXPECT_EQ(kt::run_command("promtool check metrics < '" + md.dir.file("page.txt") +
                                      "' 2>&1",
                                  &out),
                  0)
            << out;
        EXPECT_EQ(out, "");
    }

    // The login is asked for, and a wrong one refused.
    EXPECT_EQ(get_metrics(md.control, "").status, 401);
    EXPECT_EQ(get_metrics(md.control, "scrape:wrong").status, 401);

    // A reload rebuilds every camera context; the counters go on from where they were.
    const double frames = number(p.body, "kestal_frames_captured_total");
    const double pictures = number(p.body, "kestal_pictures_written_total");
    md.d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(md.log, "Kestal restarted", 20s)) << kt::read_file(md.log);
    Page after;
    EXPECT_TRUE(kt::wait_for(
        [&] {
            after = get_metrics(md.control, "scrape:s3cret");
            return after.body.find("\nkestal_camera_threads 1\n") != std::string::npos &&
                   number(after.body, "kestal_frames_captured_total") > frames;
        },
        20s))
        << after.body;
    EXPECT_GE(number(after.body, "kestal_pictures_written_total"), pictures);
    md.d.signal(SIGTERM);
    EXPECT_EQ(md.d.wait_exit(15s), 0);
}

TEST(MetricsDaemon, PrometheusScrapesTheFrameCounter)
{
#if defined(__SANITIZE_THREAD__)
    // The preloaded device is not instrumented: the web control thread's calls through
    // it (poll, mmap) show its locking to ThreadSanitizer as races.
    GTEST_SKIP() << "the preloaded device does not run beside the web control under ThreadSanitizer";
#endif
    if (kt::run_command("command -v prometheus >/dev/null") != 0)
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    MetricsDaemon md;
    if (!md.start())
        GTEST_SKIP() << "the simulated capture device is not built";
    ASSERT_TRUE(kt::wait_for_text(md.log, "Thread 1 started", 20s)) << kt::read_file(md.log);

    int web = kt::free_port();
    kt::write_file(md.dir.file("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "scrape_configs:\n  - job_name: kestal\n"
                   "    basic_auth:\n      username: scrape\n      password: s3cret\n"
                   "    static_configs:\n      - targets: ['127.0.0.1:" +
                       std::to_string(md.control) + "']\n");
    kt::Proc prometheus(std::vector<std::string>{"prometheus",
                                                 "--config.file=" + md.dir.file("prometheus.yml"),
                                                 "--storage.tsdb.path=" + md.dir.file("tsdb"),
                                                 "--web.listen-address=127.0.0.1:" +
                                                     std::to_string(web)},
                        md.dir.file("prometheus.log"));
    ASSERT_GT(prometheus.pid, 0);

    // The query answers once a scrape has gone through.
    std::string answer;
    std::regex value("\"camera\":\"1\".*\"value\":\\[[0-9.]+,\"([0-9]+)\"\\]");
    std::smatch m;
    EXPECT_TRUE(kt::wait_for(
        [&] {
            answer.clear();
            kt::run_command("curl -s --max-time 2 'http://127.0.0.1:" + std::to_string(web) +
                                "/api/v1/query?query=kestal_frames_captured_total'",
                            &answer);
            return std::regex_search(answer, m, value) && std::stol(m[1]) > 0;
        },
        40s))
        << answer << "\n" << kt::read_file(md.dir.file("prometheus.log"));
    std::string targets;
    kt::run_command("curl -s --max-time 2 'http://127.0.0.1:" + std::to_string(web) +
                        "/api/v1/targets'",
                    &targets);
    EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets;
}

} // namespace
