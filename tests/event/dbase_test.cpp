// Database rows against a private MariaDB server: the statement's text values cannot
// change the statement, rows of every file arrive with their fields, a database that is
// away (at start or in the middle of a run) costs no row within the queue's bound, and
// a statement the server rejects is logged once and dropped.
#include <gtest/gtest.h>

#include <mysql.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "base/logger.h"
#include "event/dbase.h"
#include "event/event.h"
#include "event_fixture.h"
#include "mariadb_peer.h"
#include "test_util.h"

using evt::camera;
using evt::lines_of;
using namespace std::chrono_literals;

namespace {

TEST(DbaseExpand, TextValuesStayInsideTheirLiterals)
{
    camera cam{32, 16};
    MYSQL* m = mysql_init(nullptr);
    ASSERT_NE(m, nullptr);
    struct {
        const char* query;
        const char* file;
        const char* event_text;
        const char* want;
    } cases[] = {
        {"values('%f', %n)", "/a/it's.jpg", "", "values('/a/it\\'s.jpg', 1)"},
        {"values('%f')", "/a/x'); drop table security; -- \\", "",
         "values('/a/x\\'); drop table security; -- \\\\')"},
        // a "%" of a value is its own, not a time conversion
        {"values('%f', '%Y')", "/a/100%Y%%.jpg", "", "values('/a/100%Y%%.jpg', '2013')"},
        {"values('%C', '%f')", nullptr, "it's \"late\"", "values('it\\'s \\\"late\\\"', '')"},
        {"values(%q, '%Y-%m-%d %T')", "/a/b.jpg", "", "values(03, '2013-05-04 13:14:15')"},
    };
    cam.frame.shot = 3;
    for (const auto& c : cases) {
        cam.set(cam.cnt->conf.sql_query, c.query);
        event_state& ev = cam.cnt->events;
        snprintf(ev.text_event_string, sizeof(ev.text_event_string), "%s", c.event_text);
        char out[4096];
        EXPECT_GT(dbase_expand(cam.cnt, &cam.frame, m, out, sizeof(out), c.file, 1), 0u) << c.query;
        EXPECT_STREQ(out, c.want) << c.query;
    }

    // A value that only fits escaped in part gives no statement at all.
    std::string quotes(3000, '\'');
    cam.set(cam.cnt->conf.sql_query, "values('%f')");
    char out[4096];
    EXPECT_EQ(dbase_expand(cam.cnt, &cam.frame, m, out, sizeof(out), quotes.c_str(), 1), 0u);
    mysql_close(m);
}

bool have_server()
{
    return kt::file_exists("/usr/sbin/mariadbd") && kt::file_exists("/usr/bin/mariadb-install-db");
}

// The rows of the security table, one line each, tab-separated.
std::vector<std::string> rows(const mdb::server& srv, const std::string& columns)
{
    std::string out;
    srv.sql("select " + columns + " from kestal.security;\n", &out);
    std::vector<std::string> r;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        r.push_back(l);
    return r;
}

std::set<std::string> row_files(const mdb::server& srv)
{
    auto r = rows(srv, "filename");
    return std::set<std::string>(r.begin(), r.end());
}

TEST(Dbase, RowsKeptWhileAwayArriveWhenTheServerComesWithinTheBound)
{
    if (!have_server())
        GTEST_SKIP() << "no MariaDB server installed";
    mdb::server srv; // not started yet: nothing answers on its port
    kt::TempDir dir;
    std::string log = dir.file("log");
    ASSERT_NE(set_logfile(log.c_str()), nullptr);
    set_log_level(DBG);
    camera cam{32, 16};
    config& c = cam.cnt->conf;
    cam.set(c.database_type, "mysql");
    cam.set(c.database_dbname, "kestal");
    cam.set(c.database_host, "127.0.0.1");
    cam.set(c.database_user, "u");
    cam.set(c.database_password, mdb::password);
    c.database_port = srv.port;
    cam.cnt->outputs.sql_mask = FILETYPE_PICTURE;

    ASSERT_EQ(dbase_open(cam.cnt), 0) << "the camera goes on without its database";
    EXPECT_EQ(cam.cnt->outputs.database, nullptr);
    const int extra = 5;
    for (int i = 0; i < DBASE_QUEUE_MAX + extra; i++) {
        std::string name = "/p/" + std::to_string(i) + ".jpg";
        event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, name.data(), (void*)(long)FILETYPE_PICTURE,
              nullptr);
    }
    // A movie is not logged with the default kinds.
    char movie[] = "/p/m.avi";
    event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, movie, (void*)(long)FILETYPE_MOVIE, nullptr);
    EXPECT_EQ(dbase_queued(cam.cnt), (size_t)DBASE_QUEUE_MAX);

    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    EXPECT_TRUE(kt::wait_for([&] {
        dbase_poll(cam.cnt);
        return dbase_queued(cam.cnt) == 0;
    }, 60s));
    EXPECT_NE(cam.cnt->outputs.database, nullptr);
    // The newest rows were kept, in the order of their files.
    std::vector<std::string> want;
    for (int i = extra; i < DBASE_QUEUE_MAX + extra; i++)
        want.push_back("/p/" + std::to_string(i) + ".jpg");
    EXPECT_EQ(rows(srv, "filename"), want);

    dbase_close(cam.cnt);
    dbase_close(cam.cnt); // twice is harmless
    set_log_mode(LOG_TO_SYSLOG);
    std::string text = kt::read_file(log);
    for (const char* line :
         {"Cannot connect to MySQL database kestal on host 127.0.0.1 with user u",
          "MySQL error was ", "rows are kept (up to 1000)", "database row queue full (1000 rows)",
          "Re-Connection to Mysql database 'kestal' Succeed", "5 rows were lost"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(mdb::password), std::string::npos);
    EXPECT_LE(kt::occurrences(text, "queue full"), 4u) << "a repeated failure is logged a few times";
}

// The daemon on the simulated camera, every frame a motion frame and a picture.
struct DbaseDaemon : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string target = dir.file("it's \\ 100%Y");
    mdb::server srv;
    kt::Daemon d;
    time_t started = 0;

    void SetUp() override
    {
        if (!have_server())
            GTEST_SKIP() << "no MariaDB server installed";
        if (kt::simcam_preload_env().empty())
            GTEST_SKIP() << "the simulated camera is not built";
    }
    std::string camera_conf() const
    {
        return "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 4\n"
               "emulate_motion on\noutput_pictures on\nlog_level 7\ntarget_dir " + target + "\n";
    }
    bool start(const std::string& extra)
    {
        started = time(nullptr);
        return d.start_on_simcam(dir.path, camera_conf() + srv.camera_conf() + extra);
    }
    std::set<std::string> files(const std::string& ext)
    {
        std::set<std::string> out;
        for (const std::string& f : kt::list_files(target))
            if (f.size() > ext.size() && f.compare(f.size() - ext.size(), ext.size(), ext) == 0)
                out.insert(target + "/" + f);
        return out;
    }
    // Waits until `n` more pictures than now exist.
    bool more_pictures(size_t n)
    {
        size_t have = files(".jpg").size();
        return kt::wait_for([&] { return files(".jpg").size() >= have + n; }, 20s);
    }
    // Waits until the table holds a row for each of `pictures` (and perhaps more).
    bool rows_arrive_for(const std::set<std::string>& pictures)
    {
        return kt::wait_for([&] {
            std::set<std::string> r = row_files(srv);
            return std::includes(r.begin(), r.end(), pictures.begin(), pictures.end());
        }, 30s);
    }
    void stop()
    {
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(30s), 0) << kt::read_file(log);
    }
};

TEST_F(DbaseDaemon, EveryCreatedFileHasItsRow)
{
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    ASSERT_TRUE(start("ffmpeg_output_movies on\nsql_log_movie on\n"));
    ASSERT_TRUE(more_pictures(6)) << kt::read_file(log);
    stop();
    time_t ended = time(nullptr);

    std::set<std::string> pictures = files(".jpg"), movies = files(".avi");
    ASSERT_EQ(movies.size(), 1u) << kt::read_file(log);
    std::set<std::string> all = pictures;
    all.insert(movies.begin(), movies.end());
    // File names with a quote, a backslash and a "%" arrive as they are.
    EXPECT_EQ(row_files(srv), all) << kt::read_file(log);

    for (const std::string& r :
         rows(srv, "camera, filename, frame, file_type, unix_timestamp(time_stamp), "
                   "unix_timestamp(event_time_stamp)")) {
        std::istringstream in(r);
        std::string camera, file, frame, type, stamp, event_stamp;
        std::getline(in, camera, '\t');
        std::getline(in, file, '\t');
        std::getline(in, frame, '\t');
        std::getline(in, type, '\t');
        std::getline(in, stamp, '\t');
        std::getline(in, event_stamp, '\t');
        SCOPED_TRACE(r);
        EXPECT_EQ(camera, "1");
        EXPECT_EQ(type, movies.count(file) ? "8" : "1");
        EXPECT_GE(std::stoi(frame), 0);
        EXPECT_LT(std::stoi(frame), 4);
        long t = std::stol(stamp), e = std::stol(event_stamp);
        EXPECT_GE(t, started - 1);
        EXPECT_LE(t, ended + 1);
        EXPECT_LE(e, t) << "the event began before its files";
        EXPECT_GE(e, started - 1);
    }
    EXPECT_EQ(kt::read_file(log).find(mdb::password), std::string::npos);
}

TEST_F(DbaseDaemon, AServerAwayAtStartAndRestartedLosesNoRow)
{
    // Nothing answers at first: the camera records anyway.
    ASSERT_TRUE(start(""));
    ASSERT_TRUE(more_pictures(4)) << kt::read_file(log);
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    std::set<std::string> before = files(".jpg");
    EXPECT_TRUE(rows_arrive_for(before)) << kt::read_file(log);

    // The server goes away in the middle of the run and comes back.
    srv.stop();
    ASSERT_TRUE(more_pictures(4)) << kt::read_file(log);
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    std::set<std::string> during = files(".jpg");
    EXPECT_TRUE(rows_arrive_for(during)) << kt::read_file(log);
    stop();
    EXPECT_EQ(row_files(srv), files(".jpg"));

    std::string text = kt::read_file(log);
    for (const char* line :
         {"Cannot connect to MySQL database kestal on host 127.0.0.1 with user u",
          "MySQL error was ", "Re-Connection to Mysql database 'kestal' Succeed",
          "rows are kept"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find(mdb::password), std::string::npos);
    EXPECT_EQ(text.find("row not written"), std::string::npos);
}

TEST_F(DbaseDaemon, AStatementTheServerRejectsIsLoggedOnceAndDropped)
{
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    ASSERT_TRUE(start("sql_query insert into nosuchtable(filename) values('%f')\n"));
    ASSERT_TRUE(more_pictures(4)) << kt::read_file(log);
    stop();
    std::string text = kt::read_file(log);
    // one failure per picture: not retried, not kept
    EXPECT_EQ(kt::occurrences(text, "Mysql query failed"), files(".jpg").size()) << text;
    EXPECT_NE(text.find("error code 1146"), std::string::npos) << text;
    EXPECT_EQ(text.find("rows are kept"), std::string::npos) << text;
    EXPECT_TRUE(row_files(srv).empty());
}

// A reload while the database is away: the rows queued at that moment are kept over
// the restart and written once the server is back, with a line for the lot, not one
// per row. Rows that still cannot be written when the daemon stops are counted in one
// line.
TEST_F(DbaseDaemon, RowsQueuedAtAReloadArriveWhenTheServerIsBack)
{
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    ASSERT_TRUE(start(""));
    ASSERT_TRUE(more_pictures(3)) << kt::read_file(log);
    ASSERT_TRUE(rows_arrive_for(files(".jpg"))) << kt::read_file(log);

    srv.stop();
    ASSERT_TRUE(more_pictures(6)) << kt::read_file(log);
    d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(log, "Kestal restarted", 30s)) << kt::read_file(log);
    ASSERT_TRUE(more_pictures(3)) << kt::read_file(log);
    ASSERT_TRUE(srv.start()) << srv.diagnostics();
    std::set<std::string> before_stop = files(".jpg");
    EXPECT_TRUE(rows_arrive_for(before_stop)) << kt::read_file(log);

    // Away again when the daemon stops: one line for what is lost.
    srv.stop();
    ASSERT_TRUE(more_pictures(3)) << kt::read_file(log);
    stop();
    std::string text = kt::read_file(log);
    for (const char* line : {"database rows are kept for the camera's next start",
                             "database rows kept over the restart are written",
                             "database rows not written: the database was away when the camera "
                             "stopped"})
        EXPECT_EQ(kt::occurrences(text, line), 1u) << line << "\n" << text;
    EXPECT_EQ(text.find("row not written:"), std::string::npos) << text;
    EXPECT_EQ(text.find("insert into"), std::string::npos) << "statements in the log\n" << text;
    EXPECT_LE(kt::occurrences(text, "Mysql query failed"), 4u) << text;
}

// A reload after which no camera uses the database any more: the rows kept for it over
// the reload can never be written, and the daemon's stop counts them in one line
// (they went without a word before). About 15 s.
TEST_F(DbaseDaemon, RowsKeptForADatabaseNoCameraUsesAnyMoreAreCountedAtTheStop)
{
    ASSERT_TRUE(start("")); // the server is away throughout
    ASSERT_TRUE(more_pictures(4)) << kt::read_file(log);
    kt::write_file(dir.file("kestal.conf"), camera_conf()); // the database left out
    d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(log, "Kestal restarted", 30s)) << kt::read_file(log);
    stop();
    const std::string text = kt::read_file(log);
    // "dbase_close: N database rows are kept for the camera's next start"
    const std::string close = "dbase_close: ";
    const size_t count_end = text.find(" database rows are kept for the camera's next start");
    const size_t count_at = text.rfind(close, count_end) + close.size();
    ASSERT_TRUE(count_end != std::string::npos && count_at >= close.size()) << text;
    const std::string count = text.substr(count_at, count_end - count_at);
    ASSERT_GT(std::stoi(count), 0) << text;
    const std::string line = "dbase_shutdown: " + count +
                             " database rows kept over a reload not written: no camera uses "
                             "their database any more";
    EXPECT_EQ(kt::occurrences(text, line), 1u) << text;
    const size_t at = text.find(line), begin = text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(begin, at - begin).find("[ERR] [DBL]"), std::string::npos) << text;
}

} // namespace
