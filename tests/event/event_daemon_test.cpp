// The built daemon on the simulated camera (a bright box that moves, then stands still):
// event pictures, commands, snapshots and the one picture per event of "first", "best"
// and "center".
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "event_fixture.h"
#include "test_util.h"

using evt::lines_of;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The preload list for the daemon: the simulated camera, behind the address sanitizer's
// runtime when the daemon is built with it (the runtime must come first).
std::string preload_list()
{
    std::string libs = KESTAL_SIMCAM_LIB;
#if defined(__SANITIZE_ADDRESS__)
    std::istringstream maps(kt::read_file("/proc/self/maps"));
    for (std::string l; std::getline(maps, l);) {
        size_t slash = l.find('/');
        if (slash != std::string::npos && l.find("libasan.so") != std::string::npos)
            return l.substr(slash) + ":" + libs;
    }
#endif
    return libs;
}

struct EventDaemon : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string cmds = dir.file("commands");
    std::string target = dir.file("pics");
    kt::Daemon d;

    // Starts the daemon on a 320x240 camera at 10 frames a second whose box moves for
    // 2 s and then stands still; the reference frame takes the still box in after about
    // 10 s, and the event ends 1 s later.
    bool start(const std::string& extra)
    {
        std::string conf = "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n"
                           "event_gap 1\nthreshold 500\nlog_level 8\ntarget_dir " + target +
                           "\n" + extra;
        kt::write_file(dir.file("kestal.conf"), conf);
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log},
                       {"LD_PRELOAD=" + preload_list(),
                        "KESTAL_SIMCAM_FORMATS=YU12", "KESTAL_SIMCAM_SIZE=320x240",
                        "KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_MOVE=20",
                        "KESTAL_SIMCAM_STILL=600"});
    }
    bool command_line(const std::string& prefix, std::chrono::milliseconds timeout)
    {
        return kt::wait_for([&] {
            for (const auto& l : lines_of(cmds))
                if (l.rfind(prefix, 0) == 0)
                    return true;
            return false;
        }, timeout);
    }
    void stop()
    {
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0) << kt::read_file(log);
    }
};

TEST_F(EventDaemon, PicturesCommandsAndSnapshots)
{
    ASSERT_TRUE(start("output_pictures on\npicture_filename %Y/%m/%d/%v-%H%M%S-%q\n"
                      "snapshot_interval 1\nsnapshot_filename snaps/%Y%m%d%H%M%S-snapshot\n"
                      "on_event_start echo start %v >> " + cmds + "\n"
                      "on_event_end echo end %v >> " + cmds + "\n"
                      "on_picture_save echo pic %v %n %f >> " + cmds + "\n"));
    ASSERT_TRUE(command_line("end 01", 40s)) << kt::read_file(log);
    stop();

    // Every event picture's command got its full path and type; the file decodes.
    int pictures = 0, snapshots = 0;
    for (const auto& l : lines_of(cmds)) {
        auto w = split(l);
        if (w[0] != "pic")
            continue;
        ASSERT_EQ(w.size(), 4u) << l;
        evt::decoded pic;
        EXPECT_TRUE(evt::decode_jpeg_file(w[3], &pic)) << l;
        if (w[2] == "1") {
            pictures++;
            EXPECT_EQ(w[3].rfind(target + "/", 0), 0u) << l;
            EXPECT_NE(w[3].find("/" + w[1] + "-"), std::string::npos) << l;
        } else {
            EXPECT_EQ(w[2], "2") << l;
            snapshots++;
        }
    }
    EXPECT_GT(pictures, 3);
    EXPECT_GT(snapshots, 2);

    // End commands only for events that started, once each, also at the shutdown.
    std::map<std::string, int> starts, ends;
    for (const auto& l : lines_of(cmds)) {
        auto w = split(l);
        if (w[0] == "start")
            starts[w[1]]++;
        if (w[0] == "end")
            ends[w[1]]++;
    }
    EXPECT_EQ(starts, ends);

    // Dated directories were created for the pictures.
    auto files = kt::list_files(target);
    std::vector<std::string> snaps;
    for (const auto& f : files)
        if (f.rfind("snaps/", 0) == 0)
            snaps.push_back(f);
    ASSERT_FALSE(snaps.empty());
    char when[16];
    time_t now = time(nullptr);
    strftime(when, sizeof(when), "%Y/%m/", localtime(&now));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [&](const std::string& f) { return f.rfind(when, 0) == 0; }));
    // lastsnap points at the newest snapshot.
    char link[4096];
    ssize_t n = readlink((target + "/lastsnap.jpg").c_str(), link, sizeof(link));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(link, n), *std::max_element(snaps.begin(), snaps.end()));

    // The event start command was started before the first picture's, each picture's
    // command before its log line.
    std::string t = kt::read_file(log);
    size_t start = t.find("Executing external command 'echo start 01");
    size_t pic = t.find("Executing external command 'echo pic 01 1");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(pic, std::string::npos);
    EXPECT_LT(start, pic);
    EXPECT_LT(pic, t.find("File of type 1 saved to", pic));
}

struct motion_frame {
    int diffs, x, y;
};

// Runs one event with output_pictures `mode`; the chosen picture's frame data (from its
// EXIF description) and the motion frames of the event (from on_motion_detected).
void one_picture_event(EventDaemon& t, const std::string& mode, motion_frame* chosen,
                       std::vector<motion_frame>* frames)
{
    ASSERT_TRUE(t.start("output_pictures " + mode + "\npicture_filename %v-%H%M%S-%q\n"
                        "exif_text %D %K %L\n"
                        "on_motion_detected echo motion %v %D %K %L >> " + t.cmds + "\n"
                        "on_event_end echo end %v >> " + t.cmds + "\n"));
    ASSERT_TRUE(t.command_line("end 01", 40s)) << kt::read_file(t.log);
    t.stop();
    std::vector<std::string> event1;
    for (const auto& f : kt::list_files(t.target))
        if (f.rfind("01-", 0) == 0)
            event1.push_back(f);
    ASSERT_EQ(event1.size(), 1u) << "exactly one picture for the event";
    auto desc = split(evt::exiftool_tag(t.target + "/" + event1[0], "ImageDescription"));
    ASSERT_EQ(desc.size(), 3u);
    *chosen = {std::stoi(desc[0]), std::stoi(desc[1]), std::stoi(desc[2])};
    for (const auto& l : lines_of(t.cmds)) {
        auto w = split(l);
        if (w[0] == "motion" && w[1] == "01")
            frames->push_back({std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4])});
    }
    ASSERT_FALSE(frames->empty());
}

TEST_F(EventDaemon, OutputPicturesFirst)
{
    motion_frame chosen;
    std::vector<motion_frame> frames;
    ASSERT_NO_FATAL_FAILURE(one_picture_event(*this, "first", &chosen, &frames));
    EXPECT_EQ(chosen.diffs, frames.front().diffs);
    EXPECT_EQ(chosen.x, frames.front().x);
}

TEST_F(EventDaemon, OutputPicturesBest)
{
    motion_frame chosen;
    std::vector<motion_frame> frames;
    ASSERT_NO_FATAL_FAILURE(one_picture_event(*this, "best", &chosen, &frames));
    int best = 0;
    for (const auto& f : frames)
        best = std::max(best, f.diffs);
    EXPECT_EQ(chosen.diffs, best);
}

TEST_F(EventDaemon, OutputPicturesCenter)
{
    motion_frame chosen;
    std::vector<motion_frame> frames;
    ASSERT_NO_FATAL_FAILURE(one_picture_event(*this, "center", &chosen, &frames));
    auto dist = [](const motion_frame& f) {
        return (160 - f.x) * (160 - f.x) + (120 - f.y) * (120 - f.y);
    };
    int nearest = dist(frames.front());
    for (const auto& f : frames)
        nearest = std::min(nearest, dist(f));
    EXPECT_EQ(dist(chosen), nearest);
}

} // namespace
