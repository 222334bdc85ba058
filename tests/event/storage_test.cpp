// Keeping target_dir within a size and an age: only files the daemon noted are removed,
// oldest first, never one outside target_dir, behind a link or held open; empty folders
// go; the journal keeps what stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"
#include "event/storage.h"
#include "event_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct StorageDir {
    kt::TempDir dir;
    std::string top = dir.file("target");
    time_t now = 1'800'000'000;

    StorageDir() { mkdir(top.c_str(), 0755); }
    // A noted file of `bytes` bytes, `age` seconds old.
    std::string add(const std::string& rel, size_t bytes, long age, bool note = true)
    {
        std::string path = top + "/" + rel;
        kt::run_command("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
        kt::write_file(path, std::string(bytes, 'x'));
        struct timeval tv[2] = {{now - age, 0}, {now - age, 0}};
        utimes(path.c_str(), tv);
        if (note)
            storage_note_file(top, path);
        return path;
    }
    int clean(long long max_bytes, long long max_age)
    {
        storage_limits l;
        l.target_dir = top;
        l.max_bytes = max_bytes;
        l.max_age = max_age;
        return storage_clean_once(l, now);
    }
};

TEST(Storage, SizeBoundRemovesTheOldestNotedFilesOnly)
{
    StorageDir s;
    std::string oldest = s.add("2026/12/30/a.jpg", 1000, 300);
    std::string open_one = s.add("b.mp4", 1000, 250); // being written
    std::string middle = s.add("c.jpg", 1000, 200);
    std::string newest = s.add("d.jpg", 1000, 100);
    std::string foreign = s.add("mine.txt", 5000, 900, false); // not the daemon's
    kt::TempDir elsewhere;
    std::string outside = elsewhere.file("outside.jpg");
    kt::write_file(outside, std::string(1000, 'o'));
    storage_note_file(s.top, outside);              // noted, but not below target_dir
    storage_note_file(s.top, s.top + "/../" + "x"); // escapes by ".."
    ASSERT_EQ(symlink(outside.c_str(), (s.top + "/link.jpg").c_str()), 0);
    storage_note_file(s.top, s.top + "/link.jpg"); // a link is never followed

    int fd = open(open_one.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s.clean(2000, 0), 2); // 4000 noted bytes: the two oldest not held open
    close(fd);

    EXPECT_FALSE(kt::file_exists(oldest));
    EXPECT_FALSE(kt::file_exists(s.top + "/2026")) << "the emptied date folders go";
    EXPECT_FALSE(kt::file_exists(middle));
    EXPECT_TRUE(kt::file_exists(open_one));
    EXPECT_TRUE(kt::file_exists(newest));
    EXPECT_TRUE(kt::file_exists(foreign));
    EXPECT_TRUE(kt::file_exists(outside));
    EXPECT_TRUE(kt::file_exists(s.top + "/link.jpg"));
    EXPECT_TRUE(kt::file_exists(s.top));

    std::string journal = kt::read_file(s.top + "/" + STORAGE_JOURNAL);
    EXPECT_EQ(journal.find(oldest), std::string::npos);
    EXPECT_NE(journal.find(open_one), std::string::npos);
    EXPECT_NE(journal.find(newest), std::string::npos);
    EXPECT_EQ(s.clean(2000, 0), 0) << "within the bound now";
}

TEST(Storage, AgeBoundAndNoLimits)
{
    StorageDir s;
    std::string old1 = s.add("old1.jpg", 10, 3 * 86400);
    std::string old2 = s.add("x/old2.jpg", 10, 2 * 86400 + 1);
    std::string young = s.add("young.jpg", 10, 86400);
    EXPECT_EQ(s.clean(0, 0), 0);
    EXPECT_TRUE(kt::file_exists(old1));
    EXPECT_EQ(s.clean(0, 2 * 86400), 2);
    EXPECT_FALSE(kt::file_exists(old1));
    EXPECT_FALSE(kt::file_exists(old2));
    EXPECT_FALSE(kt::file_exists(s.top + "/x"));
    EXPECT_TRUE(kt::file_exists(young));
}

TEST(Storage, JournalWithALineCutShortIsRead)
{
    StorageDir s;
    std::string a = s.add("a.jpg", 100, 50);
    kt::write_file(s.top + "/" + STORAGE_JOURNAL,
                   kt::read_file(s.top + "/" + STORAGE_JOURNAL) + s.top + "/b.j");
    EXPECT_EQ(s.clean(10, 0), 1);
    EXPECT_FALSE(kt::file_exists(a));
}

// The cleaner counts the files as the cameras make them and removes the oldest as soon
// as the bound is passed, long before its once-a-minute reading; a second camera with a
// bound of 2 MB joins the same cleaner, whose bound stays the smaller one.
TEST(Storage, CleansAsSoonAsTheBoundIsPassed)
{
    kt::TempDir dir;
    std::string top = dir.file("target");
    mkdir(top.c_str(), 0755);
    std::string log = dir.file("log");
    ASSERT_NE(set_logfile(log.c_str()), nullptr);
    set_log_level(INF);
    // Left by a run before: the reading at start removes it, and is over then.
    std::string before = top + "/before.jpg";
    kt::write_file(before, std::string(1100000, 'b'));
    storage_note_file(top, before);
    evt::camera one(16, 16), two(16, 16);
    for (evt::camera* cam : {&one, &two}) {
        cam->set(cam->cnt->conf.filepath, top.c_str());
        cam->cnt->conf.target_dir_max_mb = cam == &one ? 1 : 2;
    }
    storage_start(one.cnt);
    ASSERT_TRUE(kt::wait_for_text(log, "Removed " + before, 10s)) << kt::read_file(log);

    auto made = [&](evt::camera& cam, const std::string& name) {
        std::string path = top + "/" + name;
        kt::write_file(path, std::string(400000, 'x'));
        event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, (char*)path.c_str(),
              (void*)(long)FILETYPE_PICTURE, nullptr);
        return path;
    };
    std::string a = made(one, "a.jpg"), b = made(one, "b.jpg");
    EXPECT_TRUE(kt::file_exists(a)) << "within the bound";
    std::string c = made(one, "c.jpg"); // 1.2 MB
    EXPECT_TRUE(kt::wait_for([&] { return !kt::file_exists(a); }, 10s)) << "not removed at once";

    storage_start(two.cnt);
    std::string d = made(two, "d.jpg"), e = made(one, "e.jpg"); // b to e: 1.6 MB
    EXPECT_TRUE(kt::wait_for([&] { return !kt::file_exists(c); }, 10s)) << kt::read_file(log);
    EXPECT_FALSE(kt::file_exists(b));
    EXPECT_TRUE(kt::file_exists(d));
    EXPECT_TRUE(kt::file_exists(e));
    storage_stop(one.cnt);
    storage_stop(two.cnt);
    std::string journal = kt::read_file(top + "/" + STORAGE_JOURNAL);
    EXPECT_NE(journal.find(e), std::string::npos) << "the last notes reach the journal";
    set_log_mode(LOG_TO_SYSLOG);
}

// The lastsnap link goes with the snapshot it points to, so it never dangles.
TEST(Storage, LastsnapLinkGoesWithItsSnapshot)
{
    kt::TempDir dir;
    std::string top = dir.file("target");
    evt::camera cam(32, 16);
    cam.set(cam.cnt->conf.filepath, top.c_str());
    cam.set(cam.cnt->conf.snappath, "snaps/%v-snapshot");
    cam.cnt->conf.target_dir_max_mb = 1;
    storage_start(cam.cnt);
    event(cam.cnt, EVENT_IMAGE_SNAPSHOT, &cam.frame, cam.pixels.data(), nullptr, nullptr,
          &cam.frame.timestamp_tm);
    struct stat st;
    ASSERT_EQ(lstat((top + "/lastsnap.jpg").c_str(), &st), 0);
    for (const char* name : {"x.bin", "y.bin"}) {
        std::string path = top + "/" + name;
        kt::write_file(path, std::string(600000, 'x'));
        event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, (char*)path.c_str(),
              (void*)(long)FILETYPE_MOVIE, nullptr);
    }
    EXPECT_TRUE(kt::wait_for([&] { return !kt::file_exists(top + "/x.bin"); }, 10s));
    EXPECT_FALSE(kt::file_exists(top + "/snaps/01-snapshot.jpg"));
    EXPECT_NE(lstat((top + "/lastsnap.jpg").c_str(), &st), 0) << "the link is left dangling";
    EXPECT_FALSE(kt::file_exists(top + "/snaps")) << "the emptied folder goes";
    EXPECT_TRUE(kt::file_exists(top + "/y.bin"));
    storage_stop(cam.cnt);
}

// A link planted under the journal's name is not written through.
TEST(Storage, JournalBehindALinkIsNotWritten)
{
    StorageDir s;
    kt::TempDir elsewhere;
    std::string secret = elsewhere.file("secret");
    kt::write_file(secret, "secret");
    ASSERT_EQ(symlink(secret.c_str(), (s.top + "/" + STORAGE_JOURNAL).c_str()), 0);
    EXPECT_EQ(storage_note_file(s.top, s.top + "/a.jpg"), -1);
    EXPECT_EQ(kt::read_file(secret), "secret");
}

// The daemon on a small tmpfs: a run of many events with pictures and movies stays
// within the bound all the time (the files it has finished; those still being written
// come on top), the disk never fills, and nothing else in the folder is touched.
// About 20 seconds.
TEST(StorageDaemon, TargetDirStaysWithinTheBound)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated video device is not built";
    kt::TempDir dir;
    std::string mnt = dir.file("disk");
    kt::TmpfsMount disk(mnt, "16m");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string target = mnt + "/cam";
    kt::run_command("mkdir -p '" + target + "/old'");
    // The user's own file is written last: what is newer than it is this run's.
    kt::write_file(target + "/old/not-ours.jpg", std::string(300000, 'j'));
    std::string keep = target + "/notes.txt";
    kt::write_file(keep, "the user's own file\n");
    // What a run before left: noted, older than everything this run writes.
    std::string earlier = target + "/20260101-earlier.jpg";
    kt::write_file(earlier, std::string(1500000, 'e'));
    struct timeval tv[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    utimes(earlier.c_str(), tv);
    storage_note_file(target, earlier);

    kt::Daemon d;
    // Bytes of this run's files below target, and of those the daemon holds open.
    auto bytes = [&](long long* open_bytes) {
        std::string out;
        kt::run_command("find '" + target + "' -type f -newer '" + keep + "' ! -name '" +
                            STORAGE_JOURNAL + "' -printf '%s\\n' | awk '{s+=$1} END {print s+0}'",
                        &out);
        std::string fds;
        kt::run_command("for f in /proc/" + std::to_string(d.pid) + "/fd/*; do readlink \"$f\"; "
                        "done 2>/dev/null | grep '^" + target + "/' | xargs -r stat -c %s "
                        "| awk '{s+=$1} END {print s+0}'", &fds);
        *open_bytes = std::stoll(fds.empty() ? "0" : fds);
        return std::stoll(out.empty() ? "0" : out) + (kt::file_exists(earlier) ? 1500000 : 0);
    };
    std::string log = dir.file("kestal.log");
    ASSERT_TRUE(d.start_on_simcam(dir.path,
                                  "videodevice /dev/video0\nwidth 640\nheight 480\nframerate 10\n"
                                  "emulate_motion on\nevent_gap 1\noutput_pictures on\nquality 90\n"
                                      "ffmpeg_output_movies on\nffmpeg_video_codec mp4\nmax_movie_time 4\n"
                                      "target_dir " + target + "\npicture_filename %Y%m%d/%v-%q-%H%M%S\n"
                                      "movie_filename %Y%m%d/%v-%H%M%S\ntarget_dir_max_mb 1\nlog_level 7\n",
                                  {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_SIZE=640x480"}));
    // The pass at start removes what the run before left.
    ASSERT_TRUE(kt::wait_for_text(log, "Removed " + earlier, 15s)) << kt::read_file(log);
    // The run writes past the bound; each time it does, its oldest files go at once.
    // A picture whose note is on its way to the cleaner may be over for a moment.
    const long long bound = 1 << 20, in_flight = 100000;
    long long worst = 0, open_then = 0, samples = 0;
    char today[16];
    time_t t = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&t));
    const std::string removed_today = "Removed " + target + "/" + today + "/";
    auto until = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < until) {
        long long open_bytes;
        long long all = bytes(&open_bytes);
        samples++;
        if (all - open_bytes > worst) {
            worst = all - open_bytes;
            open_then = open_bytes;
        }
        if (kt::occurrences(kt::read_file(log), removed_today) >= 20)
            break; // the bound has been passed often enough
        std::this_thread::sleep_for(100ms);
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string text = kt::read_file(log);
    EXPECT_GE(kt::occurrences(text, removed_today), 5u) << "the run did not pass the bound";
    EXPECT_LE(worst, bound + in_flight) << "finished files over the bound (" << open_then
                                        << " bytes open then, " << samples << " samples)";
    long long open_bytes;
    EXPECT_LE(bytes(&open_bytes), bound + in_flight) << "after the run";
    EXPECT_EQ(text.find("No space left"), std::string::npos) << text;
    EXPECT_EQ(kt::read_file(keep), "the user's own file\n");
    EXPECT_TRUE(kt::file_exists(target + "/old/not-ours.jpg"));
}

} // namespace
