// The metrics page: its text format (checked by promtool when installed), the values of
// the counters by camera, and counters that only go up while threads update them.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/metrics.h"
#include "test_util.h"

namespace {

// The samples of the page by their name with labels ("kestal_x_total{camera=\"3\"}").
std::map<std::string, std::string> samples(const std::string& page)
{
    std::map<std::string, std::string> out;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

std::string key(const std::string& name, int camera)
{
    return name + "{camera=\"" + std::to_string(camera) + "\"}";
}

// The registry is process-wide: these tests use camera numbers no other test uses.
constexpr int CAM_A = 901, CAM_B = 902;

TEST(Metrics, PageShowsEachCamerasCountersInPrometheusTextFormat)
{
    camera_metrics* a = metrics_camera(CAM_A);
    camera_metrics* b = metrics_camera(CAM_B);
    ASSERT_EQ(a, metrics_camera(CAM_A)); // the same slot every time
    a->frames_captured += 42;
    a->frames_missed += 3;
    a->frames_late += 2;
    a->frame_rate = 10;
    a->last_frame_us = 1767225600123456LL;
    metrics_detection(a, 1500000000); // 1.5 s
    metrics_detection(a, 250);
    a->events_started += 1;
    a->stream_clients = 2;
    a->reconnects += 4;
    a->errors += 5;
    b->frames_captured += 7;

    kt::TempDir dir;
    kt::write_file(dir.file("picture.jpg"), std::string(1234, 'x'));
    metrics_file_written(a, dir.file("picture.jpg").c_str(), true);
    metrics_file_written(a, dir.file("gone.mp4").c_str(), false); // counted, no bytes

    std::string page;
    {
        metrics_thread_marker running(CAM_A);
        page = metrics_render();
    }
    std::map<std::string, std::string> s = samples(page);
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"kestal_frames_captured_total", "42"},
        {"kestal_frames_missed_total", "3"},
        {"kestal_frames_late_total", "2"},
        {"kestal_frame_rate", "10"},
        {"kestal_last_frame_time_seconds", "1767225600.123456"},
        {"kestal_detection_seconds_sum", "1.500000250"},
        {"kestal_detection_seconds_count", "2"},
        {"kestal_events_started_total", "1"},
        {"kestal_pictures_written_total", "1"},
        {"kestal_movies_written_total", "1"},
        {"kestal_written_bytes_total", "1234"},
        {"kestal_stream_clients", "2"},
        {"kestal_camera_reconnects_total", "4"},
        {"kestal_camera_errors_total", "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s[key(c.name, CAM_A)], c.value) << c.name << "\n" << page;
    EXPECT_EQ(s[key("kestal_frames_captured_total", CAM_B)], "7");
    EXPECT_EQ(s[key("kestal_last_frame_time_seconds", CAM_B)], "0.000000");
    EXPECT_TRUE(std::regex_search(page, std::regex("\nkestal_uptime_seconds [0-9]+\\.[0-9]{3}\n")))
        << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("\nkestal_camera_threads [1-9][0-9]*\n")))
        << page;

    // Each family once, HELP then TYPE then its samples, cameras in number order.
    for (const char* name : {"kestal_frames_captured_total", "kestal_detection_seconds"}) {
        std::string help = "# HELP " + std::string(name) + " ";
        size_t h = page.find(help);
        ASSERT_NE(h, std::string::npos) << name;
        EXPECT_EQ(page.find(help, h + 1), std::string::npos) << name;
        EXPECT_LT(h, page.find("# TYPE " + std::string(name) + " "));
    }
    EXPECT_NE(page.find("# TYPE kestal_detection_seconds summary\n"), std::string::npos);
    EXPECT_LT(page.find(key("kestal_frames_captured_total", CAM_A)),
              page.find(key("kestal_frames_captured_total", CAM_B)));

    std::string out;
    if (kt::run_command("command -v promtool >/dev/null") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    kt::write_file(dir.file("page.txt"), page);
    EXPECT_EQ(kt::run_command("promtool check metrics < '" + dir.file("page.txt") + "' 2>&1", &out),
              0)
        << out << "\n" << page;
    EXPECT_EQ(out, "") << page;
}

// Numbers out of range share a slot that is counted but never shown.
TEST(Metrics, CameraNumbersOutOfRangeAreNotShown)
{
    for (int nr : {-1, METRICS_MAX_CAMERAS, METRICS_MAX_CAMERAS + 5}) {
        camera_metrics* m = metrics_camera(nr);
        ASSERT_NE(m, nullptr);
        m->frames_captured++;
        EXPECT_EQ(m, metrics_camera(-7));
    }
    std::string page = metrics_render();
    EXPECT_EQ(page.find("camera=\"-1\""), std::string::npos);
    EXPECT_EQ(page.find("camera=\"" + std::to_string(METRICS_MAX_CAMERAS)), std::string::npos);
}

// A page rendered while a camera thread counts never shows a counter going down, and a
// slot made meanwhile by another thread is one slot.
TEST(Metrics, CountersOnlyGoUpWhileThreadsCount)
{
    constexpr int CAM = 903;
    std::atomic<bool> stop{false};
    std::thread counter([&] {
        camera_metrics* m = metrics_camera(CAM);
        while (!stop) {
            m->frames_captured.fetch_add(1, std::memory_order_relaxed);
            metrics_detection(m, 1000);
        }
    });
    std::thread other([&] { metrics_camera(CAM)->errors++; });
    EXPECT_TRUE(kt::wait_for([&] { return metrics_camera(CAM)->frames_captured > 0; },
                             std::chrono::seconds(10)));
    unsigned long long last = 0, last_count = 0;
    for (int i = 0; i < 200; i++) {
        std::map<std::string, std::string> s = samples(metrics_render());
        unsigned long long now = std::stoull(s[key("kestal_frames_captured_total", CAM)]);
        unsigned long long count = std::stoull(s[key("kestal_detection_seconds_count", CAM)]);
        EXPECT_GE(now, last);
        EXPECT_GE(count, last_count);
        last = now;
        last_count = count;
    }
    stop = true;
    counter.join();
    other.join();
    EXPECT_EQ(metrics_camera(CAM)->errors.load(), 1u);
    EXPECT_GT(last, 0u);
}

} // namespace
