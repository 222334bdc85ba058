// The event index of the built daemon on the simulated capture device, read back from
// the disk with the plain SQLite library: after a run of two cameras with events, after
// the size limit of target_dir removed files, and after a SIGKILL in the middle of
// events (about 15 s each).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "index_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// The simulated device runs the daemon here; it is not instrumented, so under
// ThreadSanitizer the index thread's calls through it (open, close) show its locking
// as races (the index's threads are checked there by the tests in the process).
#define skip_without_simcam()                                                                     \
    do {                                                                                          \
        if (kt::simcam_preload_env().empty())                                                     \
            GTEST_SKIP() << "the simulated capture device is not built";                          \
        if (thread_sanitizer)                                                                     \
            GTEST_SKIP() << "the preloaded device does not run beside the index thread under "    \
                            "ThreadSanitizer";                                                    \
    } while (0)

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

// The pictures and movies below `dir` (relative names made absolute).
std::set<std::string> recordings(const std::string& dir)
{
    std::set<std::string> out;
    for (const std::string& f : kt::list_files(dir)) {
        size_t dot = f.rfind('.');
        std::string ext = dot == std::string::npos ? "" : f.substr(dot);
        if (ext == ".jpg" || ext == ".mp4")
            out.insert(dir + "/" + f);
    }
    return out;
}

std::set<std::string> indexed_paths(const ix::Db& d)
{
    std::set<std::string> out;
    for (auto& r : d.rows("SELECT path FROM files"))
        out.insert(r[0]);
    return out;
}

// Two devices whose box never stands still.
const std::vector<std::string> two_devices = {"KESTAL_SIMCAM_PATHS=/dev/video0,/dev/video1",
                                              "KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_MOVE=20",
                                              "KESTAL_SIMCAM_STILL=0"};

TEST(IndexDaemon, TwoCamerasLeaveTheirEventsAndEveryFileInTheIndex)
{
    skip_without_simcam();
    kt::TempDir dir;
    const std::string one = dir.file("out/one"), two = dir.file("out/two");
    const std::string db = dir.file("out/.kestal-index.sqlite"); // the default place
    kt::write_file(dir.file("cam1.conf"), "videodevice /dev/video0\ntarget_dir " + one + "\n");
    kt::write_file(dir.file("cam2.conf"), "videodevice /dev/video1\ntarget_dir " + two + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path,
                                  std::string(kt::SIMCAM_CONF) +
                                      "max_movie_time 2\noutput_pictures on\nffmpeg_output_movies on\n"
                                      "ffmpeg_video_codec mp4\nevent_index on\ntarget_dir " +
                                      dir.file("out") + "\nthread " + dir.file("cam1.conf") +
                                      "\nthread " + dir.file("cam2.conf") + "\n",
                                  two_devices));
    const std::string log = dir.file("kestal.log");
    // Two finished events on each camera (an event ends every two seconds).
    ASSERT_TRUE(kt::wait_for([&] {
        ix::Db r(db);
        return r.number("SELECT count(DISTINCT camera) FROM events WHERE end_time IS NOT NULL") == 2 &&
               r.number("SELECT min(n) FROM (SELECT count(*) AS n FROM events WHERE end_time "
                        "IS NOT NULL GROUP BY camera)") >= 2;
    }, 60s)) << kt::read_file(log);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(20s), 0);
    EXPECT_FALSE(kt::file_exists(db + "-wal")); // closed cleanly: all in the file

    ix::Db r(db);
    EXPECT_EQ(r.value("PRAGMA integrity_check"), "ok");
    // Every picture and movie of both cameras is in it, and nothing else.
    std::set<std::string> disk = recordings(one), theirs = recordings(two);
    disk.insert(theirs.begin(), theirs.end());
    EXPECT_GT(theirs.size(), 2u);
    EXPECT_EQ(indexed_paths(r), disk);
    // Each camera numbers its events from 1; each ended event has its picture and its
    // movie, which are files of the same camera and event below that camera's folder.
    for (int cam : {1, 2}) {
        SCOPED_TRACE("camera " + std::to_string(cam));
        const std::string c = std::to_string(cam);
        auto events = r.rows("SELECT event_nr, end_time >= start_time, diffs > 0, "
                             "(SELECT count(*) FROM files f WHERE f.id IN (e.picture_id, e.movie_id) "
                             "AND f.event_id = e.id AND f.camera = e.camera), "
                             "(SELECT path FROM files WHERE id = e.movie_id) "
                             "FROM events e WHERE camera = " + c + " ORDER BY id");
        ASSERT_GE(events.size(), 2u);
        for (size_t i = 0; i < events.size(); i++) {
            EXPECT_EQ(events[i][0], std::to_string(i + 1));
            EXPECT_EQ(events[i][1], "1");
            EXPECT_EQ(events[i][2], "1");
            EXPECT_EQ(events[i][3], "2");
            EXPECT_EQ(events[i][4].rfind(cam == 1 ? one : two, 0), 0u) << events[i][4];
        }
    }
    EXPECT_EQ(r.value("SELECT count(*) FROM files WHERE type = 8 AND closed IS NULL"), "0");
}

TEST(IndexDaemon, FilesTheSizeLimitRemovesLeaveTheIndexWithTheirEvents)
{
    skip_without_simcam();
    kt::TempDir dir;
    const std::string out = dir.file("out");
    const std::string db = dir.file("index/events.sqlite");
    kt::Daemon d;
    // Events of two seconds of pictures of some 15 kB, ten a second: a megabyte holds a
    // few of them.
    ASSERT_TRUE(d.start_on_simcam(dir.path,
                                  "videodevice /dev/video0\nwidth 640\nheight 480\nframerate 10\n"
                                  "emulate_motion on\nmax_movie_time 2\noutput_pictures on\n"
                                  "quality 100\nlog_level 7\ntarget_dir " + out +
                                  "\ntarget_dir_max_mb 1\nevent_index on\nevent_index_file " + db + "\n",
                                  {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_SIZE=640x480"}));
    const std::string log = dir.file("kestal.log");
    // Until the first event lost its last picture.
    ASSERT_TRUE(kt::wait_for([&] {
        ix::Db r(db);
        return r.number("SELECT max(event_nr) FROM events WHERE end_time IS NOT NULL") >= 2 &&
               r.number("SELECT count(*) FROM events WHERE event_nr = 1") == 0 &&
               kt::occurrences(kt::read_file(log), "storage_clean: Removed " + out) >= 30;
    }, 60s)) << kt::read_file(log);
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(20s), 0);

    std::set<std::string> removed;
    std::string text = kt::read_file(log);
    std::regex line("storage_clean: Removed (" + out + "/[^ ]+) \\(");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        removed.insert((*it)[1]);
    ASSERT_GE(removed.size(), 30u);
    ix::Db r(db);
    std::set<std::string> indexed = indexed_paths(r);
    for (const std::string& p : removed)
        EXPECT_EQ(indexed.count(p), 0u) << p;
    EXPECT_EQ(indexed, recordings(out));
    // No ended event is left without files, nor with a picture that is gone.
    EXPECT_EQ(r.value("SELECT count(*) FROM events e WHERE end_time IS NOT NULL AND NOT EXISTS "
                      "(SELECT 1 FROM files WHERE event_id = e.id)"),
              "0");
    EXPECT_EQ(r.value("SELECT count(*) FROM events e WHERE picture_id IS NOT NULL AND NOT EXISTS "
                      "(SELECT 1 FROM files WHERE id = e.picture_id)"),
              "0");
}

long long mtime_ns(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

TEST(IndexDaemon, ASigkillLosesAtMostTheLastSecondAndNeverTheFile)
{
    skip_without_simcam();
    kt::TempDir dir;
    const std::string out = dir.file("out");
    const std::string db = out + "/.kestal-index.sqlite";
    // A new event every second on each of two cameras, ten pictures a second each.
    const std::string conf = std::string(kt::SIMCAM_CONF) +
                             "emulate_motion on\nmax_movie_time 1\noutput_pictures on\n"
                             "picture_filename %t/%v-%H%M%S-%q\nevent_index on\ntarget_dir " +
                             out + "\nthread " + dir.file("cam1.conf") + "\nthread " +
                             dir.file("cam2.conf") + "\n";
    kt::write_file(dir.file("cam1.conf"), "videodevice /dev/video0\n");
    kt::write_file(dir.file("cam2.conf"), "videodevice /dev/video1\n");
    long long killed_at, left_open;
    {
        kt::Daemon d;
        ASSERT_TRUE(d.start_on_simcam(dir.path, conf, two_devices));
        ASSERT_TRUE(kt::wait_for([&] {
            ix::Db r(db);
            return r.number("SELECT count(*) FROM files") >= 60 &&
                   r.number("SELECT count(*) FROM events") >= 4;
        }, 40s)) << kt::read_file(dir.file("kestal.log"));
        killed_at = now_ns();
        d.signal(SIGKILL);
        ASSERT_EQ(d.wait_exit(10s), -1); // ended by the signal
    }
    {
        sqlite3* raw = nullptr; // read-write: the reader replays the WAL as the daemon would
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        sqlite3_close(raw);
        ix::Db r(db);
        EXPECT_EQ(r.value("PRAGMA integrity_check"), "ok");
        std::set<std::string> indexed = indexed_paths(r);
        size_t old_ones = 0;
        for (const std::string& p : recordings(out)) {
            if (mtime_ns(p) < killed_at - 1000000000LL) {
                old_ones++;
                EXPECT_EQ(indexed.count(p), 1u) << p << " was written over a second before the kill";
            }
        }
        EXPECT_GE(old_ones, 40u);
        for (const std::string& p : indexed)
            EXPECT_TRUE(kt::file_exists(p)) << p;
        left_open = r.number("SELECT count(*) FROM events WHERE end_time IS NULL");
    }
    // The next run ends the events that the kill cut short (nearly always one or two),
    // at their last file.
    kt::Daemon again;
    ASSERT_TRUE(again.start_on_simcam(dir.path, conf, two_devices));
    // Its index is open (the first run said so once).
    ASSERT_TRUE(kt::wait_for([&] {
        return kt::occurrences(kt::read_file(dir.file("kestal.log")), "event_index: the event index is ") >= 2;
    }, 15s)) << kt::read_file(dir.file("kestal.log"));
    if (left_open > 0) {
        EXPECT_TRUE(kt::wait_for_text(dir.file("kestal.log"),
                                      std::to_string(left_open) +
                                          " event(s) of " + db + " were cut short by the end of an earlier run",
                                      15s))
            << kt::read_file(dir.file("kestal.log"));
    }
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait_exit(20s), 0);
    ix::Db r(db);
    EXPECT_EQ(r.value("SELECT count(*) FROM events WHERE end_time IS NULL OR end_time < start_time"), "0");
    EXPECT_EQ(r.value("PRAGMA integrity_check"), "ok");
}

} // namespace
