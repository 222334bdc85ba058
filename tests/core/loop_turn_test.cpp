// The frame loop turn: the lost-camera picture and its one event, the minimum frame
// rate, minimum_frame_time, detection sampling and the text overlays.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "base/metrics.h"
#include "camera/mystrftime.h"
#include "conf/conf.h"
#include "core/camera_loop.h"
#include "loop_fixture.h"

namespace {

const time_t T0 = 1767160801; // not a tenth second: no reopening attempt on the first turn

TEST(LoopTurn, UnopenedCameraShowsTheGreyNoticeAndOneLostEvent)
{
    kt::LoopFixture f(320, 48);
    f.cnt.video_dev = -1;
    f.cnt.conf.max_changes = 0; // nothing to detect on a grey picture
    f.cnt.conf.frame_limit = 2;
    f.cnt.conf.on_camera_lost = (char*)"true";
    f.cnt.threadnr = 950; // counters of its own in the process-wide registry
    f.prepare();
    int lost_at = -1;
    for (int i = 0; i < 70; i++) {
        ASSERT_TRUE(f.turn(T0 + i / 2));
        if (lost_at < 0 && f.count("Video signal lost - Adding grey image") == 1)
            lost_at = i;
    }
    EXPECT_EQ(lost_at, 59) << "after 30 x framerate missing frames";
    EXPECT_EQ(f.count("Video signal lost - Adding grey image"), 1);
    EXPECT_EQ(f.cnt.lost_connection, 1u);
    EXPECT_EQ(f.cnt.connectionlosttime, T0);
    EXPECT_EQ(f.count("Retrying until successful connection with camera"), 3);
    // Every turn missed its frame; each retry was a reconnect that failed.
    const camera_metrics* m = metrics_camera(950);
    EXPECT_EQ(m->frames_missed, 70u);
    EXPECT_EQ(m->frames_captured, 0u);
    EXPECT_EQ(m->reconnects, 3u);
    EXPECT_EQ(m->errors, 3u);
    EXPECT_EQ(m->last_frame_us, 0);

    // The picture: grey with the notice and the second of the first missing frame.
    std::vector<unsigned char> want(f.cnt.imgs.size, 128);
    char text[80];
    struct tm since;
    time_t t = T0;
    localtime_r(&t, &since);
    mystrftime(&f.cnt, f.cnt.current_image, text, sizeof(text), "UNABLE TO OPEN VIDEO DEVICE\\nSINCE %Y-%m-%d %T",
               &since, nullptr, 0);
    draw_text(want.data(), 10, 20, 320, text, 0);
    if (getenv("DUMP")) {
        FILE* o = fopen("/tmp/loopwork/a.pgm", "wb");
        fprintf(o, "P5\n320 96\n255\n");
        fwrite(f.cnt.current_image->image, 1, 320 * 48, o);
        fwrite(want.data(), 1, 320 * 48, o);
        fclose(o);
    }
    for (int i = 0; i < 320 * 48; i++)
        ASSERT_EQ(f.cnt.current_image->image[i], want[i]) << "at " << i % 320 << "," << i / 320;
    EXPECT_NE(std::string(text).find("SINCE 20"), std::string::npos);
}

TEST(LoopTurn, FrameRateBelowTwoRunsAtTwo)
{
    for (int rate : {0, 1}) {
        kt::LoopFixture f;
        f.cnt.conf.frame_limit = rate;
        f.prepare();
        EXPECT_EQ(f.cnt.conf.frame_limit, 2);
        EXPECT_EQ(f.ls.required_frame_time, 500000);
        EXPECT_EQ(f.ls.rolling_average_limit, 20);
        EXPECT_EQ(f.ls.rolling_average_data[19], 500000);
    }
}

// Turns whose own work (capture or decoding, detection, outputs) takes a given time, on
// a simulated clock: over a minute the loop keeps the configured rate whenever the work
// fits into a frame time, and otherwise runs as fast as the work allows.
TEST(LoopTurn, PacingKeepsTheConfiguredRateOnAverage)
{
    struct Case {
        int rate;
        int64_t work_us;
        double turns_per_second;
    };
    const Case cases[] = {
        {25, 0, 25}, {25, 1000, 25}, {25, 10000, 25}, {25, 38000, 25},
        {25, 50000, 20}, {5, 150000, 5}, {100, 2000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " fps, work " + std::to_string(c.work_us) + " us");
        kt::LoopFixture f;
        f.cnt.conf.frame_limit = c.rate;
        f.prepare();
        const int64_t start = 1767160800LL * 1000000, end = start + 60 * 1000000LL;
        int turns = 0;
        for (int64_t t = start; t < end; turns++) {
            loop_turn_begin(&f.cnt, &f.ls, (time_t)(t / 1000000), t);
            int64_t delay = loop_pace_delay(&f.cnt, &f.ls, t + c.work_us);
            EXPECT_GE(delay, 0);
            EXPECT_LE(delay, f.ls.required_frame_time);
            loop_turn_close(&f.cnt, &f.ls);
            t += c.work_us + delay;
        }
        EXPECT_NEAR(turns / 60.0, c.turns_per_second, c.turns_per_second * 0.005);
    }
}

// The loop's sleep ends at its deadline under a stream of signals, each of which
// interrupts it: a sleep started again with the time left would be stretched by every
// one of them. The stream stops after 3 s, so a sleep that would never end ends the test.
TEST(LoopTurn, SleepEndsAtItsDeadlineUnderAStreamOfSignals)
{
    struct sigaction quiet = {}, old;
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
    std::atomic<bool> ready{false}, done{false};
    std::atomic<long long> took_ms{0};
    pthread_t sleeper_id;
    std::thread sleeper([&] {
        sleeper_id = pthread_self();
        ready = true;
        auto start = std::chrono::steady_clock::now();
        loop_sleep(50000);
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        done = true;
    });
    while (!ready)
        std::this_thread::yield();
    long signals = 0;
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < stop) {
        pthread_kill(sleeper_id, SIGUSR2);
        signals++;
    }
    sleeper.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GE(took_ms, 50);
    EXPECT_LT(took_ms, 1000) << signals << " signals";
}

// A turn is late when it begins more than half a frame period after the previous one.
TEST(LoopTurn, TurnsBegunOverHalfAPeriodLateAreCounted)
{
    kt::LoopFixture f;
    f.cnt.conf.frame_limit = 10; // 100 ms
    f.cnt.threadnr = 952;        // counters of its own in the process-wide registry
    f.prepare();
    int64_t t = 1767160800LL * 1000000;
    // After the first turn, each gap to the turn before: on time, a little slow, exactly
    // one and a half periods, just over, two periods, a second.
    const int64_t gaps[] = {0, 100000, 120000, 150000, 150001, 200000, 1000000};
    for (int64_t gap : gaps) {
        t += gap;
        loop_turn_begin(&f.cnt, &f.ls, (time_t)(t / 1000000), t);
        loop_pace_delay(&f.cnt, &f.ls, t + 1000);
        loop_turn_close(&f.cnt, &f.ls);
    }
    EXPECT_EQ(metrics_camera(952)->frames_late, 3u);
}

TEST(LoopTurn, MinimumFrameTimeCapturesEveryFewSeconds)
{
    kt::LoopFixture f;
    f.cnt.video_dev = -1;
    f.cnt.conf.max_changes = 0;
    f.cnt.conf.minimum_frame_time = 5;
    f.prepare();
    std::vector<time_t> captured;
    for (int s = 0; s < 16; s++)
        for (int k = 0; k < 2; k++) {
            int before = f.cnt.imgs.image_ring_in + 1000 * f.cnt.missing_frame_counter;
            f.turn(T0 + s);
            if (f.cnt.imgs.image_ring_in + 1000 * f.cnt.missing_frame_counter != before)
                captured.push_back(T0 + s);
        }
    EXPECT_EQ(captured, (std::vector<time_t>{T0, T0 + 5, T0 + 10, T0 + 15}));
}

TEST(LoopTurn, DetectionRunsOnAboutThreeFramesASecond)
{
    kt::LoopFixture f;
    f.cnt.video_dev = -1;
    f.cnt.conf.max_changes = 0;
    f.cnt.conf.frame_limit = 12;
    f.prepare();
    for (int i = 0; i < 12; i++)
        f.turn(T0); // the first second: rate still unknown
    int processed = 0;
    for (int i = 0; i < 12; i++) {
        f.turn(T0 + 1);
        processed += f.cnt.process_thisframe;
    }
    EXPECT_EQ(f.cnt.lastrate, 12u);
    EXPECT_EQ(processed, 3);
}

TEST(LoopTurn, TextOverlaysOnTheFrameAndSetupLinesOnTheMotionImage)
{
    kt::LoopFixture f(320, 240);
    f.cnt.conf.text_changes = 1;
    f.cnt.conf.text_right = (char*)"%Y-%m-%d\\n%T";
    f.cnt.conf.text_left = (char*)"CAM %t";
    f.prepare();
    image_data* e = f.frame(T0, 345);
    std::vector<unsigned char> want(f.cnt.imgs.size, 60);
    char right[64], left[64];
    mystrftime(&f.cnt, e, right, sizeof(right), "%Y-%m-%d\\n%T", &e->timestamp_tm, nullptr, 0);
    mystrftime(&f.cnt, e, left, sizeof(left), "CAM %t", &e->timestamp_tm, nullptr, 0);
    draw_text(want.data(), 310, 10, 320, "345", 0);
    draw_text(want.data(), 10, 230, 320, left, 0);
    draw_text(want.data(), 310, 230, 320, right, 0);
    EXPECT_EQ(memcmp(e->image, want.data(), 320 * 240), 0);

    // Paused: a dash instead of the count; double size moves the bottom texts up.
    f.cnt.detect.pause = 1;
    f.cnt.conf.text_double = 1;
    f.cnt.conf.text_left = nullptr;
    f.cnt.conf.text_right = nullptr;
    e = f.frame(T0 + 1, 0);
    std::vector<unsigned char> paused(f.cnt.imgs.size, 60);
    draw_text(paused.data(), 310, 10, 320, "-", 1);
    EXPECT_EQ(memcmp(e->image, paused.data(), 320 * 240), 0);

    f.cnt.detect.pause = 0;
    f.cnt.conf.setup_mode = 1;
    f.cnt.threadnr = 3;
    e = f.frame(T0 + 2, 0);
    std::vector<unsigned char> out(f.cnt.imgs.size, 0);
    draw_text(out.data(), 310, 240 - 60, 320, "D:    0 L:  0 N: 32", 1);
    draw_text(out.data(), 310, 240 - 20, 320, "THREAD 3 SETUP", 1);
    EXPECT_EQ(memcmp(f.cnt.imgs.out, out.data(), 320 * 240), 0);
    EXPECT_EQ(f.count("Changes:     0"), 1);
}

} // namespace

namespace {

// The options' size changed at run time while the camera is away: a failed reopening
// leaves the buffers' geometry as it was (a wider width would make every later step
// read and write past the buffers).
TEST(LoopTurn, FailedReopeningKeepsTheBufferGeometry)
{
    kt::LoopFixture f(64, 48);
    f.cnt.video_dev = -1;
    f.cnt.conf.max_changes = 0;
    f.cnt.conf.video_device = (char*)"/nonexistent/video9";
    f.prepare();
    f.cnt.conf.width = 640;
    f.cnt.conf.height = 480;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(f.turn(1767160800 + 10 * i)); // a reopening attempt each turn
    EXPECT_EQ(f.count("Retrying until successful connection with camera"), 3);
    EXPECT_EQ(f.cnt.imgs.width, 64);
    EXPECT_EQ(f.cnt.imgs.height, 48);
    EXPECT_EQ(f.cnt.imgs.size, 64 * 48 * 3 / 2);
    EXPECT_EQ(f.cnt.video_dev, -1);
}

// A camera that stays away is retried every 10 s for as long as it takes; its lines
// are logged a few times and then counted, not repeated at every retry (about three
// lines every 10 s without end before).
TEST(LoopTurn, RetriesOfACameraThatStaysAwayAreLoggedAFewTimes)
{
    const std::string closed = "http://127.0.0.1:" + std::to_string(kt::free_port()) + "/snap.jpg";
    struct Case {
        const char* name;
        const char* netcam_url;
        std::vector<std::string> lines;
    } cases[] = {
        {"network camera", closed.c_str(),
         {"] loop_frame_acquire: Retrying until successful connection with camera"}},
        {"missing local device", nullptr,
         {"] loop_frame_acquire: Retrying until successful connection with camera",
          "] vid_v4lx_start: Using videodevice /nonexistent/video9 and input",
          "] vid_v4lx_start: Failed to open video device /nonexistent/video9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::LoopFixture f(64, 48);
        f.cnt.video_dev = -1;
        f.cnt.conf.max_changes = 0;
        f.cnt.conf.video_device = (char*)"/nonexistent/video9";
        f.cnt.conf.netcam_url = (char*)c.netcam_url;
        f.prepare();
        for (int i = 0; i < 20; i++)
            ASSERT_TRUE(f.turn(1767160800 + 10 * i)); // a retry each turn
        std::string text = f.log_text();
        for (const std::string& line : c.lines)
            EXPECT_EQ(kt::occurrences(text, line), 3u) << line << "\n" << text;
        // Nor does any other line at the default level or above come back each time.
        std::map<std::string, int> seen;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            static const std::regex shown(R"(^\[\d+\] \[(EMG|ALR|CRT|ERR|WRN|NTC)\] )");
            if (!std::regex_search(line, shown))
                continue; // below the default level, or the rest of a longer line
            size_t stamp = line.find("] [", line.find("] [", line.find("] [") + 1) + 1);
            if (stamp != std::string::npos)
                line.erase(0, line.find(']', stamp + 2) + 1);
            seen[line]++;
        }
        for (const auto& [line, n] : seen)
            EXPECT_LE(n, 3) << line;
        EXPECT_EQ(kt::occurrences(text, "loop_frame_acquire: this failure keeps coming back"), 1u)
            << text;
        f.cnt.conf.netcam_url = nullptr;
    }
}

} // namespace

namespace {

int files_starting(const std::string& dir, const std::string& prefix)
{
    int n = 0;
    for (const std::string& f : kt::list_files(dir))
        n += f.rfind(prefix, 0) == 0;
    return n;
}

// snapshot_interval 60: one snapshot on the first frame of each full minute; a request
// (SIGALRM, web control) adds one at the next frame.
TEST(LoopTurn, SnapshotsAtFullMinutesAndOnRequest)
{
    kt::LoopFixture f;
    f.cnt.conf.snapshot_interval = 60;
    f.cnt.conf.snappath = (char*)"snap-%Y%m%d%H%M%S-%q";
    f.prepare();
    const time_t minute = 1767160800; // a full minute
    for (time_t t = minute - 3; t < minute + 3; t++)
        for (int k = 0; k < 2; k++)
            f.frame(t, 0);
    EXPECT_EQ(files_starting(f.dir.path, "snap-"), 1);
    f.cnt.snapshot = 1;
    f.frame(minute + 3, 0);
    EXPECT_EQ(files_starting(f.dir.path, "snap-"), 2);
    EXPECT_EQ(f.cnt.snapshot, 0u);
}

// An unknown time-lapse mode is reported at the hour and replaced by "manual".
TEST(LoopTurn, UnknownTimelapseModeBecomesManual)
{
    kt::LoopFixture f;
    f.cnt.conf.timelapse = 3600;
    f.cnt.conf.timelapse_mode = mystrdup("fortnightly");
    f.cnt.conf.timepath = (char*)"lapse-%Y%m%d%H";
    f.prepare();
    struct tm tm = {};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 10, tm.tm_min = 59;
    tm.tm_sec = 58, tm.tm_isdst = -1;
    time_t t0 = mktime(&tm);
    for (int i = 0; i < 5; i++)
        f.frame(t0 + i, 0);
    EXPECT_EQ(f.count("Invalid timelapse_mode argument 'fortnightly'"), 1);
    EXPECT_EQ(f.count("Defaulting to manual timelapse mode"), 1);
    ASSERT_NE(f.cnt.conf.timelapse_mode, nullptr);
    EXPECT_STREQ(f.cnt.conf.timelapse_mode, "manual");
    f.cnt.conf.timelapse = 0; // closes the time-lapse movie at the next frame
    f.frame(t0 + 5, 0);
    EXPECT_EQ(f.cnt.outputs.ffmpeg_timelapse, nullptr);
    free(f.cnt.conf.timelapse_mode);
    f.cnt.conf.timelapse_mode = nullptr;
    conf_free_retired();
}

} // namespace
