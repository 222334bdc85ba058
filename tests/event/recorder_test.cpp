// The recording thread of a camera whose movies copy its packets, driven as the camera
// thread drives it: the packets of a recording made by ffmpeg come through the sink at
// the times a camera would send them, the event handlers hand frames on at the
// camera's frame times, and recorder_poll raises the file events. What the movies and
// the continuous segments hold is read back with ffprobe.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "copy_fixture.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "event/recorder.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

int64_t mono_now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void set_str(conf_word<char*>& field, const char* value)
{
    free(field);
    field = value ? strdup(value) : nullptr;
}

// A camera whose movies copy its packets (or that records all the time), writing into
// a scratch folder; its log goes to a file. Its thread number keeps its metrics apart.
struct CopyCam {
    kt::TempDir dir;
    context* cnt = nullptr;
    capture_packet_sink sink;
    unsigned connections = 0;
    std::vector<unsigned char> frame;
    image_data current;

    CopyCam(bool movies, bool continuous, int nr)
    {
        set_logfile(dir.file("kestal.log").c_str());
        set_log_level(DBG);
        cnt = new context();
        context_init(cnt);
        cnt->threadnr = nr;
        cnt->events.event_nr = 1;
        images_set_geometry(&cnt->imgs, 64, 48, VIDEO_PALETTE_YUV420P);
        frame.assign(cnt->imgs.size, 128);
        set_str(cnt->conf.filepath, dir.file("out").c_str());
        set_str(cnt->conf.moviepath, "ev%v");
        set_str(cnt->conf.netcam_url, "rtsp://127.0.0.1:554/cam");
        cnt->conf.ffmpeg_output = 1;
        cnt->conf.movie_packet_copy = movies;
        cnt->conf.continuous_movies = continuous;
        cnt->conf.continuous_movie_time = 2;
        cnt->conf.packet_ring_max_mb = 32;
        cnt->conf.frame_limit = 10;
        sink = recorder_prepare(cnt);
    }
    ~CopyCam()
    {
        recorder_stop(cnt);
        for (auto* f : {&cnt->conf.filepath, &cnt->conf.moviepath, &cnt->conf.netcam_url,
                        &cnt->conf.continuous_movie_filename})
            set_str(*f, nullptr);
        delete cnt;
    }

    // The packets of `file` as one connection from `base_us` on, at twenty times the
    // camera's pace; `at` runs after each with its arrival (the camera thread's work
    // at that time).
    void feed(const std::string& file, int64_t base_us,
              const std::function<void(int64_t)>& at = nullptr)
    {
        ASSERT_TRUE(sink.packet);
        const int64_t started = mono_now_us();
        const AVFormatContext* input = nullptr;
        const unsigned connection = ++connections;
        ASSERT_TRUE(ct::feed(
            ct::recording(file), base_us,
            [&](const AVFormatContext* fc, int) { input = fc; },
            [&](const ct::fed_packet& p) {
                const int64_t due = started + (p.arrival_us - base_us) / 20;
                if (due > mono_now_us()) {
                    struct timespec pause = {0, (long)(due - mono_now_us()) * 1000};
                    nanosleep(&pause, nullptr);
                }
                const AVStream* st = input->streams[p.pkt->stream_index];
                capture_packet cp;
                cp.packet = p.pkt;
                cp.codecpar = st->codecpar;
                cp.input = input;
                cp.time_base_num = st->time_base.num;
                cp.time_base_den = st->time_base.den;
                cp.decoded = p.video;
                cp.connection = connection;
                cp.received_us = p.arrival_us;
                sink.packet(sink.opaque, &cp);
                if (at)
                    at(p.arrival_us);
            }));
    }
    // A frame of the camera's taken at `t` handed on (EVENT_IMAGE_DETECTED).
    void hand(int64_t t)
    {
        current.image = frame.data();
        current.timestamp_us = t;
        event_copy_put(cnt, EVENT_IMAGE_DETECTED, &current, frame.data(), nullptr, nullptr, nullptr);
    }
    void start_event()
    {
        struct tm t = {};
        time_t now = time(nullptr);
        localtime_r(&now, &t);
        event_copy_newfile(cnt, EVENT_FIRSTMOTION, nullptr, frame.data(), nullptr, nullptr, &t);
        ASSERT_TRUE(recorder_movie_running(cnt));
    }
    void end_event()
    {
        event_copy_closefile(cnt, EVENT_ENDMOTION, nullptr, nullptr, nullptr, nullptr, nullptr);
        cnt->events.event_nr++;
    }
    // Polls as the camera thread does until `n` movies were closed.
    bool closed(uint64_t n)
    {
        return kt::wait_for([&] {
            recorder_poll(cnt);
            return metrics_camera(cnt->threadnr)->movies_written >= n;
        }, 20s);
    }
    std::string out(const std::string& name) const { return dir.file("out/" + name); }
    std::string log() const { return kt::read_file(dir.file("kestal.log")); }
};

constexpr int64_t S = 1000000;

// The event's movie starts at the key frame at or before its first pre-captured frame
// and ends with its last post-capture frame; the file events are raised for it.
TEST(Recorder, EventMovieFromTheKeyFrameBeforeTheFirstPrecapturedFrameToItsLast)
{
    CopyCam cam(true, false, 901);
    const int64_t base = mono_now_us();
    int64_t next_frame = base + 2 * S;
    bool started = false, ended = false;
    cam.feed("h264_aac.mkv", base, [&](int64_t at) {
        if (!started && at >= base + 2 * S) { // the trigger at 2 s, five frames before it
            cam.start_event();
            for (int64_t t = base + 15 * S / 10; t <= base + 2 * S; t += S / 10)
                cam.hand(t);
            next_frame = base + 21 * S / 10;
            started = true;
        }
        while (started && !ended && next_frame <= at && next_frame <= base + 3 * S) {
            cam.hand(next_frame); // the camera at 10 frames a second
            next_frame += S / 10;
        }
        if (started && !ended && at > base + 3 * S) { // post-capture ends at 3 s
            cam.end_event();
            ended = true;
        }
    });
    ASSERT_TRUE(cam.closed(1)) << cam.log();
    ct::probed p = ct::probe(cam.out("ev01.mp4"));
    ASSERT_TRUE(p.ok) << kt::read_file(cam.dir.file("kestal.log"));
    const int v = p.stream_of("video");
    EXPECT_EQ(p.codecs[v], "h264");
    EXPECT_EQ(p.frames(v), 51); // 1.00 s (the key frame before 1.5 s) to 3.00 s
    EXPECT_GE(p.stream_of("audio"), 0);
    ct::expect_clean_timestamps(p, "ev01");
    EXPECT_EQ(ct::decode_errors(cam.out("ev01.mp4")), "");
    std::string log = cam.log();
    EXPECT_NE(log.find("File of type 8 saved to: " + cam.out("ev01.mp4")), std::string::npos) << log;
    EXPECT_EQ(log.find("Selected Output FPS"), std::string::npos) << "no encoder is opened";
}

// A stretch without frames handed on is left out (the movie goes on at the key frame
// before the next frame), and a reconnect inside the event closes the file: the event
// goes on in "<name>-2" from the new connection's first key frame.
TEST(Recorder, GapIsLeftOutAndAReconnectGoesOnInANewFile)
{
    CopyCam cam(true, false, 902);
    const int64_t base = mono_now_us();
    const int64_t again = base + 121 * S / 10; // the camera comes back at 12.1 s
    int64_t next_frame = 0;
    auto camera = [&](int64_t at) {
        if (!next_frame && at >= base + 2 * S) {
            cam.start_event();
            next_frame = base + 15 * S / 10;
        }
        if (next_frame && next_frame <= base + 25 * S / 10 + 1000 && next_frame <= at) {
            for (; next_frame <= at && next_frame <= base + 25 * S / 10 + 1000; next_frame += S / 10)
                cam.hand(next_frame);
            if (next_frame > base + 25 * S / 10 + 1000)
                next_frame = base + 55 * S / 10; // quiet from 2.5 s to 5.5 s
        }
        if (next_frame >= base + 55 * S / 10 && at >= base + 6 * S) {
            for (; next_frame <= at && next_frame <= again + 9 * S / 10; next_frame += S / 10)
                cam.hand(next_frame);
        }
    };
    cam.feed("h264_12s.mkv", base, camera);
    cam.feed("h264_12s.mkv", again, camera);
    cam.end_event();
    ASSERT_TRUE(cam.closed(2)) << cam.log();
    ct::probed first = ct::probe(cam.out("ev01.mp4"));
    ct::probed second = ct::probe(cam.out("ev01-2.mp4"));
    ASSERT_TRUE(first.ok && second.ok) << kt::list_files(cam.dir.file("out")).size();
    EXPECT_EQ(first.frames(0), 38 + 175); // 1.00-2.48 s, then 5.00 s to the end
    EXPECT_EQ(second.frames(0), 23);      // from the new connection's start to 13.0 s
    for (const auto* p : {&first, &second})
        ct::expect_clean_timestamps(*p, "ev01");
    // the camera's clock runs on through the quiet stretch
    double leap = 0;
    for (size_t i = 1; i < first.packets.size(); i++)
        leap = std::max(leap, first.packets[i].pts - first.packets[i - 1].pts);
    EXPECT_NEAR(leap, 2.52, 0.05);
}

// Continuous recording: segments cut at the first key frame after their length, one
// after another without a gap, each a file event of type 64 named by its start, a new
// one at a reconnect; the movies of events are left as set (off here).
TEST(Recorder, ContinuousSegmentsFollowEachOtherWithoutAGap)
{
    CopyCam cam(false, true, 903);
    set_str(cam.cnt->conf.continuous_movie_filename, "seg/%Y%m%d-%H%M%S");
    // A minute ago, so that each segment's name (its first packet's time) differs.
    const int64_t base = mono_now_us() - 60 * S;
    auto poll = [&](int64_t) { recorder_poll(cam.cnt); };
    cam.feed("h264_12s.mkv", base, poll);
    cam.feed("h264_12s.mkv", base + 13 * S, poll);
    recorder_stop(cam.cnt); // the last segment ends with the last packet
    std::vector<std::string> files = kt::list_files(cam.dir.file("out"));
    ASSERT_EQ(files.size(), 12u) << cam.log(); // six of two seconds for each connection
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    int frames = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        ct::probed p = ct::probe(cam.out(f));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.frames(0), 50); // two seconds each
        ct::expect_clean_timestamps(p, f);
        frames += p.frames(0);
    }
    EXPECT_EQ(frames, 600); // every frame of both connections
    std::string log = cam.log();
    EXPECT_EQ(kt::occurrences(log, "File of type 64 saved to"), 12u) << log;
    EXPECT_EQ(metrics_camera(903)->movies_written, 12u);
}

} // namespace
