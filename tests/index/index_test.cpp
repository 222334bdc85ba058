// The event index in the test's own process: cameras raise their events through the
// event table as the camera threads do, and the file is read back with the plain
// SQLite library. What is kept of an event and its files, and what goes with a removed
// file; pages of events; a file of an earlier schema; files the index must not touch;
// a file that another process holds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "index/index.h"
#include "index/index_db.h"
#include "index/index_query.h"
#include "index_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// The main context of a process with event_index on and the file `path`; the index
// runs while the object lives.
struct IndexProcess {
    context* main;
    context* list[2];
    explicit IndexProcess(const std::string& path)
    {
        main = new context();
        context_init(main);
        main->conf = conf_template;
        malloc_strings(main);
        main->conf.event_index = 1;
        main->conf.event_index_file = mystrdup(path.c_str());
        list[0] = main;
        list[1] = nullptr;
        index_start(list);
    }
    ~IndexProcess()
    {
        index_stop();
        conf_free_strings(main);
        delete main;
    }
    static index_status status(std::string* why = nullptr)
    {
        return index_status_now(nullptr, why, nullptr);
    }
    static bool ready() { return kt::wait_for([] { return status() == INDEX_READY; }, 10s); }
};

// A camera that raises events as its thread would, with a current frame whose changed
// pixels and motion box the test sets.
struct Camera {
    context* cnt;
    image_data frame;
    Camera(int nr)
    {
        cnt = new context();
        context_init(cnt);
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->threadnr = nr;
        cnt->events.event_nr = 1;
        frame.timestamp = 1700000000;
        cnt->current_image = &frame;
    }
    ~Camera()
    {
        cnt->current_image = nullptr;
        conf_free_strings(cnt);
        delete cnt;
    }
    void start(time_t when)
    {
        cnt->events.eventtime = when;
        frame.timestamp = when;
        event(cnt, EVENT_FIRSTMOTION, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
    }
    // A triggering frame.
    void motion(int diffs, int minx, int miny, int maxx, int maxy, time_t when)
    {
        frame.diffs = diffs;
        frame.location.minx = minx;
        frame.location.miny = miny;
        frame.location.maxx = maxx;
        frame.location.maxy = maxy;
        frame.timestamp = when;
        event(cnt, EVENT_MOTION, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
    }
    // A file written (of the current frame's diffs, `diffs`).
    void file(const std::string& path, long type, int diffs = 0)
    {
        frame.diffs = diffs;
        kt::write_file(path, std::string(100 + diffs % 50, 'x'));
        event(cnt, EVENT_FILECREATE, cnt->current_image, nullptr, (char*)path.c_str(), (void*)type, nullptr);
    }
    void close_file(const std::string& path, long type)
    {
        kt::write_file(path, std::string(5000, 'm'));
        event(cnt, EVENT_FILECLOSE, cnt->current_image, nullptr, (char*)path.c_str(), (void*)type, nullptr);
    }
    void end(time_t when)
    {
        cnt->currenttime = when;
        event(cnt, EVENT_ENDMOTION, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
        cnt->events.event_nr++;
    }
};

TEST(IndexFile, KeepsEventsAndFilesOfTwoCamerasInStepWithTheDisk)
{
    kt::TempDir dir;
    const std::string db = dir.file("index.sqlite");
    IndexProcess p(db);
    ASSERT_TRUE(p.ready());
    Camera one(1), two(2);
    auto f = [&](const std::string& n) { return dir.file(n); };

    // Two events at once on two cameras, their files interleaved.
    one.start(1000);
    two.start(1001);
    one.motion(100, 1, 2, 3, 4, 1000);
    one.file(f("c1-a.jpg"), FILETYPE_PICTURE, 100);
    one.file(f("c1.mp4"), FILETYPE_MOVIE);
    one.motion(900, 10, 20, 110, 70, 1001); // the best frame
    one.file(f("c1-b.jpg"), FILETYPE_PICTURE, 900);
    two.file(f("c2.mp4"), FILETYPE_MOVIE);
    two.motion(50, 0, 0, 5, 5, 1001);
    two.file(f("c2-a.jpg"), FILETYPE_PICTURE, 50);
    one.motion(400, 0, 0, 1, 1, 1002);
    one.file(f("c1-c.jpg"), FILETYPE_PICTURE, 400);
    one.file(f("c1-cm.jpg"), FILETYPE_DEBUG_PICTURE, 950); // a debug picture is never the event's
    one.close_file(f("c1.mp4"), FILETYPE_MOVIE);
    one.end(1005);
    two.close_file(f("c2.mp4"), FILETYPE_MOVIE);
    two.end(1006);
    one.file(f("snap.jpg"), FILETYPE_SNAPSHOT); // outside any event
    // makemovie without an event runs the end steps: no event row comes of it
    one.end(1010);
    ASSERT_TRUE(index_flush(10000));

    ix::Db d(db);
    auto events = d.rows("SELECT camera, event_nr, start_time, end_time, diffs, minx, miny, maxx, "
                         "maxy, best_time, (SELECT path FROM files WHERE id = picture_id), "
                         "(SELECT path FROM files WHERE id = movie_id) FROM events ORDER BY id");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::vector<std::string>{"1", "1", "1000", "1005", "900", "10", "20", "110",
                                                   "70", "1001", f("c1-b.jpg"), f("c1.mp4")}));
    EXPECT_EQ(events[1], (std::vector<std::string>{"2", "1", "1001", "1006", "50", "0", "0", "5", "5",
                                                   "1001", f("c2-a.jpg"), f("c2.mp4")}));
    // Each file with its camera and event; the movie's size once it was closed.
    auto files = d.rows("SELECT path, camera, coalesce(event_id, 'none'), type, size, "
                        "closed IS NOT NULL FROM files ORDER BY path");
    std::map<std::string, std::vector<std::string>> by_path;
    for (auto& r : files)
        by_path[r[0]] = r;
    ASSERT_EQ(by_path.size(), 8u) << d.rows("SELECT * FROM files").size();
    EXPECT_EQ(by_path[f("c1.mp4")], (std::vector<std::string>{f("c1.mp4"), "1", "1", "8", "5000", "1"}));
    EXPECT_EQ(by_path[f("c2-a.jpg")], (std::vector<std::string>{f("c2-a.jpg"), "2", "2", "1", "100", "0"}));
    EXPECT_EQ(by_path[f("c1-cm.jpg")][2], "1");
    EXPECT_EQ(by_path[f("snap.jpg")][2], "none");

    // The API's reading of the same.
    std::vector<index_event_row> page;
    std::string why;
    index_event_query q;
    q.camera = 1;
    ASSERT_EQ(index_events(q, &page, &why), INDEX_QUERY_OK) << why;
    ASSERT_EQ(page.size(), 1u);
    index_event_row e;
    std::vector<index_file_row> of_event;
    ASSERT_EQ(index_event(page[0].id, &e, &of_event, &why), INDEX_QUERY_OK) << why;
    EXPECT_EQ(of_event.size(), 5u);

    // The cleaner removes files: their rows go, the event loses its picture, and an
    // event goes with its last file.
    index_note_removed(f("c1-b.jpg"));
    for (const char* n : {"c2.mp4", "c2-a.jpg"})
        index_note_removed(f(n));
    index_note_removed(f("never-noted.jpg"));
    ASSERT_TRUE(index_flush(10000));
    EXPECT_EQ(d.value("SELECT count(*) FROM files WHERE path = '" + f("c1-b.jpg") + "'"), "0");
    EXPECT_EQ(d.rows("SELECT camera, picture_id IS NULL, movie_id IS NULL FROM events"),
              (std::vector<std::vector<std::string>>{{"1", "1", "0"}}));
    EXPECT_EQ(d.value("SELECT count(*) FROM files"), "5");
}

TEST(IndexFile, PagesComeNewestFirstWithoutGapsOrRepeats)
{
    kt::TempDir dir;
    IndexProcess p(dir.file("index.sqlite"));
    ASSERT_TRUE(p.ready());
    Camera one(1), two(2);
    // 23 events of camera 1 in pairs that share their second, 5 of camera 2 between them.
    for (int i = 0; i < 23; i++) {
        one.start(2000 + i / 2);
        one.end(2000 + i / 2);
        if (i % 5 == 0) {
            two.start(2000 + i / 2);
            two.end(2000 + i / 2);
        }
    }
    ASSERT_TRUE(index_flush(10000));

    struct Case {
        int camera;
        long long from, to;
        size_t expected;
    } const cases[] = {
        {1, LLONG_MIN, LLONG_MAX, 23},
        {-1, LLONG_MIN, LLONG_MAX, 28},
        {1, 2003, 2007, 8}, // the seconds 2003 to 2006
        {2, 2000, 2001, 1},
        {1, 3000, LLONG_MAX, 0},
    };
    for (const Case& c : cases) {
        for (int limit : {1, 3, 100}) {
            SCOPED_TRACE("camera " + std::to_string(c.camera) + " from " + std::to_string(c.from) +
                         " limit " + std::to_string(limit));
            std::vector<index_event_row> all, page;
            index_event_query q;
            q.camera = c.camera;
            q.from = c.from;
            q.to = c.to;
            q.limit = limit;
            std::string why;
            for (int pages = 0; pages < 100; pages++) {
                ASSERT_EQ(index_events(q, &page, &why), INDEX_QUERY_OK) << why;
                all.insert(all.end(), page.begin(), page.end());
                if (page.size() < (size_t)limit)
                    break;
                q.after_start = page.back().start_time;
                q.after_id = page.back().id;
            }
            ASSERT_EQ(all.size(), c.expected);
            std::set<long long> ids;
            for (size_t i = 0; i < all.size(); i++) {
                ids.insert(all[i].id);
                EXPECT_TRUE(c.camera < 0 || all[i].camera == c.camera);
                EXPECT_GE(all[i].start_time, c.from);
                EXPECT_LT(all[i].start_time, c.to);
                if (i > 0) { // newest first: by start, then by id
                    EXPECT_TRUE(all[i - 1].start_time > all[i].start_time ||
                                (all[i - 1].start_time == all[i].start_time && all[i - 1].id > all[i].id));
                }
            }
            EXPECT_EQ(ids.size(), all.size());
        }
    }
}

TEST(IndexFile, AFileOfSchemaOneIsBroughtUpToDate)
{
    kt::TempDir dir;
    const std::string db = dir.file("index.sqlite");
    // A file as the first schema made it, with an event and its picture.
    ASSERT_EQ(ix::exec(db, std::string("PRAGMA journal_mode=WAL;") + index_schema_step(1) +
                               "PRAGMA user_version=1; PRAGMA application_id=" +
                               std::to_string(INDEX_APPLICATION_ID) + ";"
                               "INSERT INTO events(camera, event_nr, start_time, end_time, diffs, "
                               "picture_id) VALUES(1, 7, 500, 510, 1234, 1);"
                               "INSERT INTO files(event_id, camera, path, type, created) "
                               "VALUES(1, 1, '/old/pic.jpg', 1, 505);"),
              "");
    {
        IndexProcess p(db);
        ASSERT_TRUE(p.ready());
        Camera one(1);
        one.start(600);
        one.file(dir.file("new.jpg"), FILETYPE_PICTURE, 10);
        one.end(601);
        ASSERT_TRUE(index_flush(10000));

        std::vector<index_event_row> page;
        std::string why;
        ASSERT_EQ(index_events(index_event_query(), &page, &why), INDEX_QUERY_OK) << why;
        ASSERT_EQ(page.size(), 2u);
        EXPECT_EQ(page[1].event_nr, 7);
        EXPECT_EQ(page[1].picture_id, 1);
        EXPECT_EQ(page[1].best_time, -1); // unknown to the first schema
        EXPECT_GT(page[0].id, page[1].id);
    }
    ix::Db d(db);
    EXPECT_EQ(d.value("PRAGMA user_version"), std::to_string(INDEX_SCHEMA_VERSION));
    EXPECT_EQ(d.rows("SELECT path, size, closed FROM files ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"/old/pic.jpg", "0", "NULL"},
                                                     {dir.file("new.jpg"), "110", "NULL"}}));
    EXPECT_EQ(d.value("SELECT count(*) FROM sqlite_master WHERE name = 'events_by_camera'"), "1");
    EXPECT_EQ(d.value("PRAGMA integrity_check"), "ok");
}

TEST(IndexFile, FilesItCannotUseAreRefusedAndLeftAsTheyAre)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& dir)> make;
        const char* reason;
    } const cases[] = {
        {"a later schema",
         [](const std::string& p, const std::string&) {
             ix::exec(p, std::string(index_schema_step(1)) + index_schema_step(2) +
                             "PRAGMA user_version=99; PRAGMA application_id=" +
                             std::to_string(INDEX_APPLICATION_ID));
         },
         "was written by a later kestal (schema 99"},
        {"another program's tables",
         [](const std::string& p, const std::string&) {
             ix::exec(p, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('x')");
         },
         "is not an event index of kestal"},
        {"not a database",
         [](const std::string& p, const std::string&) {
             kt::write_file(p, std::string(8192, 'z'));
         },
         "move it away"},
        {"a link",
         [](const std::string& p, const std::string& d) {
             kt::write_file(d + "/elsewhere", "");
             ASSERT_EQ(symlink((d + "/elsewhere").c_str(), p.c_str()), 0);
         },
         "it is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        const std::string db = dir.file("index.sqlite");
        c.make(db, dir.path);
        const std::string before = kt::read_file(db);
        {
            IndexProcess p(db);
            ASSERT_TRUE(kt::wait_for([] { return IndexProcess::status() == INDEX_FAILED; }, 10s));
            std::string why;
            IndexProcess::status(&why);
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            std::vector<index_event_row> page;
            EXPECT_EQ(index_events(index_event_query(), &page, &why), INDEX_QUERY_UNAVAILABLE);
            Camera one(1);
            one.start(1); // taken by nobody, and nothing waits
            one.end(2);
        }
        EXPECT_EQ(kt::read_file(db), before);
        EXPECT_EQ(kt::read_file(dir.file("elsewhere")), "");
    }
}

TEST(IndexFile, AFileHeldByAnotherProcessIsTriedAgainAndTheNotesWait)
{
    kt::TempDir dir;
    const std::string db = dir.file("index.sqlite");
    // Another kestal holds the index: this one waits for it, the cameras go on.
    std::string why;
    bool busy = false;
    int other = index_db_lock(db, &why, &busy);
    ASSERT_GE(other, 0) << why;
    IndexProcess p(db);
    Camera one(1);
    one.start(100);
    one.end(101);
    ASSERT_TRUE(kt::wait_for([&] {
        IndexProcess::status(&why);
        return why.find("kept by another kestal process") != std::string::npos;
    }, 10s)) << why;
    EXPECT_EQ(IndexProcess::status(), INDEX_OPENING);
    std::vector<index_event_row> page;
    EXPECT_EQ(index_events(index_event_query(), &page, &why), INDEX_QUERY_UNAVAILABLE);
    close(other);
    ASSERT_TRUE(index_flush(10000));
    ix::Db d(db);
    EXPECT_EQ(d.value("SELECT count(*) FROM events WHERE end_time = 101"), "1");

    // A reader of another program holds a write lock: the notes wait for it.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    one.start(200);
    one.end(201);
    EXPECT_FALSE(index_flush(1500));
    EXPECT_EQ(d.value("SELECT count(*) FROM events"), "1");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(index_flush(10000));
    EXPECT_EQ(d.value("SELECT count(*) FROM events WHERE end_time = 201"), "1");
}

} // namespace
