// The built daemon end to end on the simulated Video4Linux2 device (the preload
// library of tests/video): a moving box starts events whose frames, with pre-capture,
// become pictures; an event ends after event_gap and the next one is number 2; a camera
// that stops delivering shows the lost-camera picture and raises one camera-lost event.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// The preload library is built beside the daemon, in the build tree's tests/video.
std::string simcam_lib()
{
    std::string bin = kt::kestal_bin();
    size_t slash = bin.rfind('/');
    std::string build = slash == std::string::npos ? "." : bin.substr(0, slash);
    return build + "/tests/video/libkestal_simcam.so";
}

// What LD_PRELOAD needs: a sanitizer runtime the daemon was built with comes first.
std::string preload()
{
    std::string asan;
    kt::run_command("ldd " + kt::kestal_bin() + " | awk '/libasan|libtsan/ {print $3}'", &asan);
    while (!asan.empty() && (asan.back() == '\n' || asan.back() == ' '))
        asan.pop_back();
    return asan.empty() ? simcam_lib() : asan + ":" + simcam_lib();
}

struct Picture {
    int event;
    std::string stamp; // YYYYmmddHHMMSS
    int shot;
    int diffs;
};

// Names made by the picture_filename below: EE-YYYYmmddHHMMSS-QQ-D.jpg
std::vector<Picture> pictures(const std::string& dir)
{
    std::vector<Picture> v;
    for (const std::string& f : kt::list_files(dir)) {
        Picture p;
        char stamp[15];
        if (sscanf(f.c_str(), "pic-%d-%14[0-9]-%d-%d.jpg", &p.event, stamp, &p.shot, &p.diffs) == 4) {
            p.stamp = stamp;
            v.push_back(p);
        }
    }
    std::sort(v.begin(), v.end(), [](const Picture& a, const Picture& b) {
        return std::tie(a.event, a.stamp, a.shot) < std::tie(b.event, b.stamp, b.shot);
    });
    return v;
}

time_t stamp_time(const std::string& s)
{
    struct tm tm = {};
    sscanf(s.c_str(), "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
           &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct LoopDaemon : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string events = dir.file("events.txt");
    kt::Daemon d;
    bool movies = false;

    void SetUp() override
    {
        if (!kt::file_exists(simcam_lib()))
            FAIL() << "the simulated device library is missing: " << simcam_lib()
                   << " (build the whole tree first)";
    }

    bool start(const std::string& extra, std::vector<std::string> env)
    {
        std::string conf =
            "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n"
            "threshold 300\nquiet on\noutput_pictures on\n"
            "ffmpeg_output_movies " + std::string(movies ? "on" : "off") + "\n"
            "target_dir " + dir.path + "/out\n"
            "picture_filename pic-%v-%Y%m%d%H%M%S-%q-%D\n"
            "on_event_start echo start %v $(date +%s) >> " + events + "\n"
            "on_event_end echo end %v $(date +%s) >> " + events + "\n"
            "on_camera_lost echo lost >> " + events + "\n" + extra;
        kt::write_file(dir.file("kestal.conf"), conf);
        env.push_back("LD_PRELOAD=" + preload());
        env.push_back("KESTAL_SIMCAM_FORMATS=YU12");
        env.push_back("KESTAL_SIMCAM_SIZE=320x240");
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}, env);
    }
    std::string text() const { return kt::read_file(log); }
    int count(const std::string& s) const
    {
        return (int)kt::occurrences(kt::read_file(log), s);
    }
    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> v;
        std::istringstream in(kt::read_file(events));
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
};

TEST_F(LoopDaemon, MovingBoxMakesNumberedEventsWithPreAndPostCapture)
{
    movies = true; // post-capture frames are kept while a movie is written
    ASSERT_TRUE(start("pre_capture 2\npost_capture 3\nevent_gap 2\nminimum_motion_frames 1\n",
                      {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_MOVE=10", "KESTAL_SIMCAM_STILL=150"}));
    ASSERT_TRUE(kt::wait_for_text(log, "Motion detected - starting event 2", 40s)) << text();
    ASSERT_TRUE(kt::wait_for([&] {
        return kt::read_file(events).find("start 02") != std::string::npos;
    }, 5s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string t = text();
    EXPECT_EQ(count("Motion detected - starting event 1"), 1) << t;
    EXPECT_EQ(count("End of event 1"), 1) << t;
    EXPECT_LT(t.find("End of event 1"), t.find("starting event 2"));
    // At the default level an event costs its first and last line, however many files
    // it writes.
    size_t from = t.find("starting event 1"), to = t.find("End of event 1");
    ASSERT_LT(from, to);
    EXPECT_EQ(std::count(t.begin() + (long)from, t.begin() + (long)to, '\n'), 1)
        << t.substr(from, to - from);

    std::vector<std::string> ev = event_lines();
    ASSERT_GE(ev.size(), 3u) << kt::read_file(events);
    EXPECT_EQ(ev[0].rfind("start 01 ", 0), 0u) << ev[0];
    EXPECT_EQ(ev[1].rfind("end 01 ", 0), 0u) << ev[1];
    EXPECT_EQ(ev[2].rfind("start 02 ", 0), 0u) << ev[2];

    std::vector<Picture> pics = pictures(dir.path + "/out");
    std::map<int, std::vector<Picture>> by_event;
    for (const Picture& p : pics)
        by_event[p.event].push_back(p);
    ASSERT_GE(by_event[1].size(), 3u) << "event 1 saved its frames";
    ASSERT_GE(by_event[2].size(), 3u) << "event 2 saved its frames";

    // The event ended event_gap seconds after its last saved frame (the command runs a
    // moment after the end, in its own shell).
    time_t last = stamp_time(by_event[1].back().stamp);
    time_t ended = atol(ev[1].substr(7).c_str());
    EXPECT_GE(ended - last, 2) << ev[1];
    EXPECT_LE(ended - last, 4) << ev[1];

    // Event 2 starts from a still scene: its first two pictures are the pre-capture
    // frames (changes at or below the threshold), the third is the trigger.
    const std::vector<Picture>& e2 = by_event[2];
    EXPECT_LE(e2[0].diffs, 300);
    EXPECT_LE(e2[1].diffs, 300);
    EXPECT_GT(e2[2].diffs, 300);
    for (const Picture& p : pics)
        EXPECT_LT(p.shot, 10) << "no frame beyond the rate";

    // Event 1 ends once the box has become background: its last three pictures are the
    // post-capture frames, after the last frame with motion.
    const std::vector<Picture>& e1 = by_event[1];
    ASSERT_GE(e1.size(), 5u);
    size_t n = e1.size();
    EXPECT_LE(e1[n - 1].diffs, 300);
    EXPECT_LE(e1[n - 2].diffs, 300);
    EXPECT_LE(e1[n - 3].diffs, 300);
    EXPECT_GT(e1[n - 4].diffs, 300);
    // and the movie of each event was written
    int movie_files = 0;
    for (const std::string& f : kt::list_files(dir.path + "/out"))
        movie_files += f.rfind("pic-", 0) != 0;
    EXPECT_GE(movie_files, 2) << "one movie per event";
}

TEST_F(LoopDaemon, CameraThatStopsDeliveringShowsTheLostPictureOnce)
{
    // From frame 3 every dequeue fails: the last frame is repeated, then after 30 x
    // framerate missing frames the grey notice and one camera-lost event.
    ASSERT_TRUE(start("framerate 2\nsnapshot_interval 1\nsnapshot_filename snap-%Y%m%d%H%M%S\n"
                      "threshold 0\n",
                      {"KESTAL_SIMCAM_FPS=25", "KESTAL_SIMCAM_STOP_AFTER=3"}));
    ASSERT_TRUE(kt::wait_for_text(log, "Video signal lost - Adding grey image", 45s)) << text();
    ASSERT_TRUE(kt::wait_for([&] {
        return kt::read_file(events).find("lost") != std::string::npos;
    }, 5s));
    // A snapshot taken after the loss shows the grey picture with the notice.
    std::string snap;
    ASSERT_TRUE(kt::wait_for([&] {
        std::vector<std::string> files = kt::list_files(dir.path + "/out");
        std::sort(files.begin(), files.end());
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            if (it->rfind("snap-", 0) == 0) {
                snap = dir.path + "/out/" + *it;
                break;
            }
        return !snap.empty() && kt::file_exists(snap);
    }, 5s));
    kt::wait_for([] { return false; }, 1500ms); // the next snapshot is of the grey picture
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    EXPECT_EQ(count("Video signal lost - Adding grey image"), 1) << text();
    std::vector<std::string> ev = event_lines();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "lost"), 1);

    // The newest snapshot, decoded: mostly mid grey, white and black letter pixels in the
    // notice's rows at the top left.
    std::vector<std::string> files = kt::list_files(dir.path + "/out");
    std::sort(files.begin(), files.end());
    std::string newest;
    for (const std::string& f : files)
        if (f.rfind("snap-", 0) == 0)
            newest = dir.path + "/out/" + f;
    ASSERT_FALSE(newest.empty());
    if (const char* keep = getenv("KESTAL_KEEP_SNAPSHOT"))
        kt::run_command("cp " + newest + " " + keep);
    std::string pgm = dir.file("snap.pgm");
    ASSERT_EQ(kt::run_command("ffmpeg -loglevel error -y -i " + newest + " -pix_fmt gray " + pgm),
              0);
    std::string img = kt::read_file(pgm);
    size_t hdr = img.find("255\n");
    ASSERT_NE(hdr, std::string::npos);
    const unsigned char* px = (const unsigned char*)img.data() + hdr + 4;
    int grey = 0, white = 0, black = 0;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            int v = px[y * 320 + x];
            bool text_area = y >= 10 && y <= 28 && x >= 10 && x < 200;
            if (!text_area && std::abs(v - 128) < 12)
                grey++;
            if (text_area && v > 200)
                white++;
            if (text_area && v < 50)
                black++;
        }
    EXPECT_GT(grey, 320 * 240 * 8 / 10) << newest;
    EXPECT_GT(white, 200);
    EXPECT_GT(black, 200);
}

} // namespace
