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

#include "event/storage.h"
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

// The daemon on a small tmpfs: a run of many events with pictures and movies stays
// within the bound at each check (at start and a minute later), the disk never fills,
// and nothing else in the folder is touched.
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

    auto our_bytes = [&] {
        std::string out;
        kt::run_command("find '" + target + "' -type f -newer '" + keep +
                            "' -printf '%s\\n' | awk '{s+=$1} END {print s+0}'",
                        &out);
        return std::stoll(out.empty() ? "0" : out) + (kt::file_exists(earlier) ? 1500000 : 0);
    };
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path,
                                  std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\nevent_gap 1\noutput_pictures on\nquality 90\n"
                                      "ffmpeg_output_movies on\nffmpeg_video_codec mp4\nmax_movie_time 4\n"
                                      "target_dir " + target + "\npicture_filename %Y%m%d/%v-%q-%H%M%S\n"
                                      "movie_filename %Y%m%d/%v-%H%M%S\ntarget_dir_max_mb 1\nlog_level 7\n",
                                  {"KESTAL_SIMCAM_FPS=10"}));
    // The pass at start removes what the run before left.
    ASSERT_TRUE(kt::wait_for_text(log, "Removed " + earlier, 15s)) << kt::read_file(log);
    // The run writes past the bound; the pass a minute later removes this run's oldest
    // files (in today's folder) and leaves the folder within the bound.
    bool grew = kt::wait_for([&] { return our_bytes() > (1 << 20); }, 50s);
    char today[16];
    time_t t = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&t));
    bool cut = kt::wait_for_text(log, "Removed " + target + "/" + today + "/", 75s);
    // The first removal is logged while the pass is still removing the next files.
    long long after = our_bytes();
    kt::wait_for([&] { return (after = our_bytes()) <= (1 << 20) + 100000; }, 15s);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string text = kt::read_file(log);
    EXPECT_TRUE(grew) << "the run wrote less than the bound: " << our_bytes();
    EXPECT_TRUE(cut) << text;
    EXPECT_LE(after, (1 << 20) + 100000) << "the slack is a second of writing";
    EXPECT_EQ(text.find("No space left"), std::string::npos) << text;
    EXPECT_EQ(kt::read_file(keep), "the user's own file\n");
    EXPECT_TRUE(kt::file_exists(target + "/old/not-ours.jpg"));
}

} // namespace
