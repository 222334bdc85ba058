// The web control's JSON API of the built daemon with an HTTP camera of the test,
// driven with curl (and a headless Chromium seeking in a movie, where it is installed):
// pages of events from an index the test filled, the pictures and movies of events with
// byte ranges, files the index names that are gone or lie outside target_dir, bad ids
// and parameters, wrong methods, requests from other sites, the login, and the actions.
// About 5 s each.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "index/index_db.h"
#include "test_server.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct Http {
    int status = 0;
    std::string headers, body;
    bool has(const std::string& header_line) const
    {
        return headers.find(header_line + "\r\n") != std::string::npos;
    }
};

// What a JSON text says for "key": the text of its value (a string without quotes).
std::string field(const std::string& json, const std::string& key)
{
    std::smatch m;
    std::regex re("\"" + key + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|[^,}\\]]*)");
    if (!std::regex_search(json, m, re))
        return "(none)";
    return m[2].matched ? m[2].str() : m[1].str();
}

// The ids of the events of a page, in order.
std::vector<long long> event_ids(const std::string& json)
{
    std::vector<long long> ids;
    std::regex re("\\{\"id\":([0-9]+),\"camera\"");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it)
        ids.push_back(std::stoll((*it)[1]));
    return ids;
}

// The daemon with one HTTP camera of the test (a still picture: no events of its own).
struct ApiDaemon {
    kt::TempDir dir;
    kt::Daemon d;
    std::unique_ptr<kt::TestServer> camera;
    int port = 0, stream = 0;
    std::string target, db;

    ApiDaemon() : target(dir.file("target")), db(dir.file("events.sqlite")) {}

    bool start(const std::string& extra)
    {
        if (kt::run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=320x240 -frames:v 1 '" +
                            dir.file("cam.jpg") + "'") != 0)
            return false;
        const std::string picture = kt::read_file(dir.file("cam.jpg"));
        camera = std::make_unique<kt::TestServer>(
            [picture](int c, const std::string&, const std::atomic<bool>&) {
                kt::send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                    std::to_string(picture.size()) + "\r\n\r\n" + picture);
            });
        port = kt::free_port();
        stream = kt::free_port();
        kt::write_file(dir.file("kestal.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(camera->port) +
                           "/snap.jpg\nframerate 5\nthreshold 0\noutput_pictures off\nwebcontrol_port " +
                           std::to_string(port) + "\nwebcontrol_html_output off\nstream_port " +
                           std::to_string(stream) + "\ntarget_dir " + target + "\n" + extra);
        return camera->port > 0 &&
               d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", dir.file("kestal.log")}) &&
               kt::wait_for_text(dir.file("kestal.log"), "waiting for data on", 10s);
    }
    Http call(const std::string& path, const std::string& curl_args = "") const
    {
        Http h;
        std::string code;
        kt::run_command("curl -s --max-time 10 -o '" + dir.file("body") + "' -D '" + dir.file("head") +
                            "' -w '%{http_code}' " + curl_args + " 'http://127.0.0.1:" +
                            std::to_string(port) + path + "'",
                        &code);
        h.status = atoi(code.c_str());
        h.headers = kt::read_file(dir.file("head"));
        h.body = kt::read_file(dir.file("body"));
        unlink(dir.file("body").c_str());
        unlink(dir.file("head").c_str());
        return h;
    }
    std::string log() const { return kt::read_file(dir.file("kestal.log")); }
};

// An index as an earlier run of the daemon left it: 120 events of camera 1 and 30 of
// camera 2 (a second apart, ids in the order of their start), then events whose files
// are whole, gone, outside target_dir, and a link.
struct Filled {
    long long whole = 0, gone = 0, outside = 0, link = 0, climbing = 0;
    std::string movie, picture;
};

bool fill_index(const ApiDaemon& a, Filled* f)
{
    f->movie = a.target + "/2024/movie.mp4";
    f->picture = a.target + "/2024/pic.jpg";
    if (kt::run_command("mkdir -p '" + a.target + "/2024' && ffmpeg -loglevel error -y -f lavfi -i "
                        "testsrc2=size=320x240:rate=10 -t 4 -c:v libx264 -pix_fmt yuv420p -g 10 "
                        "-movflags +faststart '" + f->movie + "' && ffmpeg -loglevel error -y -f "
                        "lavfi -i color=c=red:s=64x48 -frames:v 1 '" + f->picture + "'") != 0)
        return false;
    if (symlink("/etc/hostname", (a.target + "/2024/link.jpg").c_str()) != 0)
        return false;
    std::string why;
    bool busy;
    index_db_ptr db = index_db_open_writer(a.db, &why, &busy);
    if (!db)
        return false;
    std::string sql = "BEGIN;";
    for (int i = 0; i < 150; i++)
        sql += "INSERT INTO events(camera, event_nr, start_time, end_time) VALUES(" +
               std::string(i < 120 ? "1" : "2") + ", " + std::to_string(i + 1) + ", " +
               std::to_string(10000 + i) + ", " + std::to_string(10000 + i) + ");";
    long long next = 151;
    auto special = [&](long long* id, const std::string& picture, const std::string& movie) {
        *id = next++;
        std::string e = std::to_string(*id);
        sql += "INSERT INTO events(id, camera, event_nr, start_time, end_time, diffs) VALUES(" + e +
               ", 1, 500, 20000, 20004, 321);";
        sql += "INSERT INTO files(event_id, camera, path, type, created, size) VALUES(" + e +
               ", 1, '" + picture + "', 1, 20000, 1);UPDATE events SET picture_id = "
               "last_insert_rowid() WHERE id = " + e + ";";
        if (!movie.empty())
            sql += "INSERT INTO files(event_id, camera, path, type, created, size) VALUES(" + e +
                   ", 1, '" + movie + "', 8, 20000, 1);UPDATE events SET movie_id = "
                   "last_insert_rowid() WHERE id = " + e + ";";
    };
    special(&f->whole, f->picture, f->movie);
    special(&f->gone, a.target + "/2024/gone.jpg", a.target + "/2024/gone.mp4");
    special(&f->outside, "/etc/hostname", "");
    special(&f->link, a.target + "/2024/link.jpg", "");
    special(&f->climbing, a.target + "/../events.sqlite", "");
    sql += "COMMIT;";
    return index_exec(db.get(), sql.c_str(), &why) == SQLITE_OK;
}

TEST(ApiDaemon, EventsComeInPagesWithTheirFilesAndMoviesInRanges)
{
    ApiDaemon a;
    Filled f;
    ASSERT_TRUE(fill_index(a, &f));
    ASSERT_TRUE(a.start("webcontrol_api on\nevent_index on\nevent_index_file " + a.db + "\n")) << a.log();

    // Camera 1 page by page through the "next" addresses: every event once, newest first.
    std::vector<long long> seen;
    std::string next = "/api/v1/events?camera=1&limit=50";
    int pages = 0;
    while (next != "null" && pages++ < 10) {
        Http h = a.call(next);
        ASSERT_EQ(h.status, 200) << next << "\n" << h.body;
        EXPECT_TRUE(h.has("Content-Type: application/json"));
        std::vector<long long> ids = event_ids(h.body);
        EXPECT_LE(ids.size(), 50u);
        seen.insert(seen.end(), ids.begin(), ids.end());
        next = field(h.body, "next");
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(seen.size(), 125u);
    EXPECT_EQ(seen[0], f.climbing); // the latest, and of the same second: the latest written first
    for (size_t i = 5; i < seen.size(); i++)
        EXPECT_EQ(seen[i], (long long)(125 - i)) << i;
    // By camera and time: [10100, 10125) holds events 101 to 120 of camera 1, and 121
    // to 125 of camera 2.
    EXPECT_EQ(event_ids(a.call("/api/v1/events?from=10100&to=10125&limit=500").body).size(), 25u);
    EXPECT_EQ(event_ids(a.call("/api/v1/events?camera=2&from=10100&to=10125").body),
              (std::vector<long long>{125, 124, 123, 122, 121}));

    // One event with its files; its picture whole; its movie in the ranges a player asks.
    Http ev = a.call("/api/v1/events/" + std::to_string(f.whole));
    ASSERT_EQ(ev.status, 200) << ev.body;
    EXPECT_EQ(field(ev.body, "diffs"), "321");
    EXPECT_EQ(field(ev.body, "files_cut"), "false");
    EXPECT_NE(ev.body.find("\"type\":\"picture\",\"name\":\"2024/pic.jpg\""), std::string::npos) << ev.body;
    EXPECT_NE(ev.body.find("\"type\":\"movie\",\"name\":\"2024/movie.mp4\""), std::string::npos) << ev.body;
    const std::string base = "/api/v1/events/" + std::to_string(f.whole);
    Http pic = a.call(base + "/picture");
    EXPECT_EQ(pic.status, 200);
    EXPECT_TRUE(pic.has("Content-Type: image/jpeg"));
    EXPECT_EQ(pic.body, kt::read_file(f.picture));
    const std::string movie = kt::read_file(f.movie);
    const std::string size = std::to_string(movie.size());
    ASSERT_GT(movie.size(), 1000u);
    struct Range {
        const char* curl;
        int status;
        size_t from, length; // of the movie
        std::string content_range;
    } const ranges[] = {
        {"", 200, 0, movie.size(), ""},
        {"-r 0-99", 206, 0, 100, "bytes 0-99/" + size},
        {"-r 100-", 206, 100, movie.size() - 100, "bytes 100-" + std::to_string(movie.size() - 1) + "/" + size},
        {"-r -100", 206, movie.size() - 100, 100,
         "bytes " + std::to_string(movie.size() - 100) + "-" + std::to_string(movie.size() - 1) + "/" + size},
        {"-r 500-99999999", 206, 500, movie.size() - 500,
         "bytes 500-" + std::to_string(movie.size() - 1) + "/" + size},
        {"-r 99999999-", 416, 0, 0, "bytes */" + size},
        {"-H 'Range: bytes=9-2'", 200, 0, movie.size(), ""},     // not a range: ignored
        {"-H 'Range: bytes=0-1,5-6'", 200, 0, movie.size(), ""}, // several: the whole file
        {"-H 'Range: pages=1-2'", 200, 0, movie.size(), ""},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.curl);
        Http h = a.call(base + "/movie", r.curl);
        EXPECT_EQ(h.status, r.status) << h.body;
        EXPECT_TRUE(h.has("Accept-Ranges: bytes"));
        if (r.status == 416) {
            EXPECT_EQ(field(h.body, "status"), "416");
        } else {
            EXPECT_TRUE(h.has("Content-Type: video/mp4"));
            EXPECT_TRUE(h.body == movie.substr(r.from, r.length)) << h.body.size();
        }
        if (!r.content_range.empty()) {
            EXPECT_TRUE(h.has("Content-Range: " + r.content_range)) << h.headers;
        }
    }

    // What the index names but must not or cannot be served.
    struct Refused {
        std::string path;
        int status;
        const char* says;
    } const refused[] = {
        {"/api/v1/events/" + std::to_string(f.gone) + "/movie", 404, "is no longer on disk"},
        {"/api/v1/events/" + std::to_string(f.gone) + "/picture", 404, "is no longer on disk"},
        {"/api/v1/events/" + std::to_string(f.outside) + "/picture", 404, "outside every target_dir"},
        {"/api/v1/events/" + std::to_string(f.climbing) + "/picture", 404, "outside every target_dir"},
        {"/api/v1/events/" + std::to_string(f.link) + "/picture", 404, "is a link"},
        {"/api/v1/events/" + std::to_string(f.link) + "/movie", 404, "has no movie"},
        {"/api/v1/events/99999", 404, "there is no event 99999"},
        {"/api/v1/files/99999", 404, "there is no file 99999"},
        {"/api/v1/events/abc", 400, "bad event id 'abc'"},
        {"/api/v1/events/0/movie", 400, "bad event id '0'"},
        {"/api/v1/files/-1", 400, "bad file id '-1'"},
        {"/api/v1/events?limit=0", 400, "bad limit '0'"},
        {"/api/v1/events?limit=501", 400, "bad limit '501'"},
        {"/api/v1/events?camera=x", 400, "bad camera 'x'"},
        {"/api/v1/events?from=9&to=9", 400, "from must come before to"},
        {"/api/v1/events?before=12", 400, "bad before '12'"},
        {"/api/v1/events?cam=1", 400, "unknown parameter 'cam'"},
        {"/api/v1/nothing", 404, "there is no /api/v1/nothing in the API"},
        {"/api/v2/events", 404, "the API is under /api/v1/"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        Http h = a.call(r.path);
        EXPECT_EQ(h.status, r.status) << h.body;
        EXPECT_TRUE(h.has("Content-Type: application/json"));
        EXPECT_EQ(field(h.body, "status"), std::to_string(r.status));
        EXPECT_NE(field(h.body, "error").find(r.says), std::string::npos) << h.body;
    }

    // A player seeks in the movie: Chromium plays it from the middle.
    if (kt::run_command("command -v chromium > /dev/null") == 0) {
        kt::write_file(a.dir.file("page.html"),
                       "<html><body><video id=v muted src='http://127.0.0.1:" + std::to_string(a.port) +
                           base + "/movie'></video><script>var v=document.getElementById('v');"
                           "v.addEventListener('loadedmetadata',function(){v.currentTime=v.duration/2;});"
                           "v.addEventListener('seeked',function(){document.title='SEEKED '+"
                           "Math.round(v.currentTime)+' of '+Math.round(v.duration);});"
                           "v.addEventListener('error',function(){document.title='ERROR';});"
                           "</script></body></html>");
        std::string dom = kt::dom_until(
            "timeout 60 chromium --headless --disable-gpu --no-sandbox "
            "--disable-background-networking --disable-component-update --disable-sync "
            "--no-first-run --user-data-dir=" + a.dir.file("chrome") +
                " --virtual-time-budget=30000 --dump-dom 'file://" + a.dir.file("page.html") +
                "' 2>/dev/null",
            "<title>SEEKED 2 of 4</title>");
        EXPECT_NE(dom.find("<title>SEEKED 2 of 4</title>"), std::string::npos) << dom.substr(0, 400);
    }
    a.d.signal(SIGTERM);
    EXPECT_EQ(a.d.wait_exit(20s), 0);
}

TEST(ApiDaemon, CamerasAndActionsAndWhatIsRefused)
{
    ApiDaemon a;
    // Emulated motion makes an event a second, which the index takes while it is read.
    ASSERT_TRUE(a.start("webcontrol_api on\nevent_index on\nevent_index_file " + a.db +
                        "\nsnapshot_filename snap-%q\nemulate_motion on\nmax_movie_time 1\n"))
        << a.log();
    ASSERT_TRUE(kt::wait_for([&] { return field(a.call("/api/v1/cameras/1").body, "frame_rate") != "0"; }, 10s));
    Http cams = a.call("/api/v1/cameras");
    ASSERT_EQ(cams.status, 200);
    EXPECT_EQ(field(cams.body, "name"), "camera 1");
    EXPECT_EQ(field(cams.body, "kind"), "http");
    EXPECT_EQ(field(cams.body, "state"), "active");
    EXPECT_EQ(field(cams.body, "url"), "http://127.0.0.1:" + std::to_string(a.stream) + "/");
    EXPECT_EQ(a.call("/api/v1/", "-H 'Host: localhost:1'").body,
              "{\"api\":\"v1\",\"version\":\"" KESTAL_VERSION "\",\"event_index\":\"on\"}\n");

    ASSERT_TRUE(kt::wait_for([&] { return event_ids(a.call("/api/v1/events?camera=1").body).size() >= 2; }, 15s))
        << a.log();
    Http live = a.call("/api/v1/events?camera=1&limit=1");
    EXPECT_EQ(field(live.body, "camera"), "1");
    EXPECT_NE(field(live.body, "next"), "null");

    // Actions take POST only; readings GET only.
    struct Method {
        const char* path;
        const char* curl;
        const char* allow;
    } const methods[] = {
        {"/api/v1/cameras/1/pause", "", "POST"},
        {"/api/v1/cameras/1/snapshot", "-X PUT", "POST"},
        {"/api/v1/events", "-X POST", "GET"},
        {"/api/v1/cameras", "-X DELETE", "GET"},
    };
    for (const Method& m : methods) {
        SCOPED_TRACE(m.path);
        Http h = a.call(m.path, m.curl);
        EXPECT_EQ(h.status, 405);
        EXPECT_TRUE(h.has(std::string("Allow: ") + m.allow)) << h.headers;
    }
    // A page of another site may not pause a camera.
    for (const char* header : {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site", "Origin: null"}) {
        Http h = a.call("/api/v1/cameras/1/pause", std::string("-X POST -H '") + header + "'");
        EXPECT_EQ(h.status, 403) << header;
        EXPECT_EQ(field(h.body, "status"), "403");
    }
    EXPECT_EQ(field(a.call("/api/v1/cameras/1").body, "detection"), "on");
    // The daemon's own page may.
    Http paused = a.call("/api/v1/cameras/1/pause",
                         "-X POST -H 'Origin: http://127.0.0.1:" + std::to_string(a.port) + "'");
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(field(paused.body, "detection"), "paused");
    EXPECT_EQ(a.call("/0/detection/status").body, "Thread 0 Detection status PAUSE\n");
    EXPECT_EQ(field(a.call("/api/v1/cameras/1/resume", "-X POST").body, "detection"), "on");
    EXPECT_EQ(field(a.call("/api/v1/cameras/1").body, "state"), "active");
    EXPECT_EQ(a.call("/api/v1/cameras/7/pause", "-X POST").status, 404);

    // A snapshot lands in the index as a file of no event.
    EXPECT_EQ(a.call("/api/v1/cameras/1/snapshot", "-X POST").status, 202);
    ASSERT_TRUE(kt::wait_for([&] { return kt::count_files(a.target, ".jpg") >= 1; }, 10s)) << a.log();
    std::string snapshot;
    for (const std::string& n : kt::list_files(a.target))
        if (n.rfind("snap-", 0) == 0)
            snapshot = a.target + "/" + n;
    Http snap;
    ASSERT_TRUE(kt::wait_for([&] { return (snap = a.call("/api/v1/files/1")).status == 200; }, 5s))
        << snap.body;
    EXPECT_TRUE(snap.has("Content-Type: image/jpeg"));
    EXPECT_EQ(snap.body, kt::read_file(snapshot));
    EXPECT_EQ(a.call("/api/v1/cameras/1/makemovie", "-X POST").status, 202);

    // Too large, an unknown host.
    EXPECT_EQ(a.call("/api/v1/cameras/1/snapshot", "-X POST -H 'Content-Length: 100000'").status, 413);
    EXPECT_EQ(a.call("/api/v1/cameras", "-H 'X-Filler: " + std::string(9000, 'x') + "'").status, 413);
    Http host = a.call("/api/v1/cameras", "-H 'Host: rebound.example'");
    EXPECT_EQ(host.status, 403);
    EXPECT_NE(field(host.body, "error").find("does not answer for the name rebound.example"), std::string::npos);
    // The control server's own paths are as they were.
    EXPECT_EQ(a.call("/0/detection/status").body, "Thread 0 Detection status ACTIVE\n");
    a.d.signal(SIGTERM);
    EXPECT_EQ(a.d.wait_exit(20s), 0);
}

TEST(ApiDaemon, WithoutTheIndexBehindTheLoginAndSwitchedOff)
{
    {
        ApiDaemon a;
        ASSERT_TRUE(a.start("webcontrol_api on\nwebcontrol_authentication user:secret\n")) << a.log();
        Http none = a.call("/api/v1/cameras");
        EXPECT_EQ(none.status, 401);
        EXPECT_TRUE(none.has("WWW-Authenticate: Basic realm=\"Kestal Security Access\""));
        EXPECT_EQ(field(none.body, "status"), "401");
        EXPECT_EQ(a.call("/api/v1/cameras/1/pause", "-X POST -u user:wrong").status, 401);
        EXPECT_EQ(a.call("/api/v1/cameras", "-u user:secret").status, 200);
        // The cameras work without the index; the events say how to switch it on.
        Http events = a.call("/api/v1/events", "-u user:secret");
        EXPECT_EQ(events.status, 404);
        EXPECT_EQ(field(events.body, "error"), "the event index is off: set event_index on");
        EXPECT_EQ(field(a.call("/api/v1/cameras/1/pause", "-X POST -u user:secret").body, "detection"),
                  "paused");
    }
    {
        // Another kestal holds the index: the events are not there for now.
        ApiDaemon a;
        std::string why;
        bool busy;
        int other = index_db_lock(a.db, &why, &busy);
        ASSERT_GE(other, 0) << why;
        ASSERT_TRUE(a.start("webcontrol_api on\nevent_index on\nevent_index_file " + a.db + "\n")) << a.log();
        Http h = a.call("/api/v1/events");
        EXPECT_EQ(h.status, 503);
        EXPECT_TRUE(h.has("Retry-After: 5"));
        EXPECT_NE(field(h.body, "error").find("kept by another kestal process"), std::string::npos) << h.body;
        EXPECT_EQ(field(a.call("/api/v1/").body, "event_index"), "opening");
        close(other);
    }
    // Off, its paths are what the control server answers for paths it does not know.
    ApiDaemon a;
    ASSERT_TRUE(a.start("event_index on\n")) << a.log();
    Http off = a.call("/api/v1/cameras");
    Http unknown = a.call("/apx/v1/cameras");
    EXPECT_EQ(off.status, unknown.status);
    EXPECT_EQ(off.body, unknown.body);
    EXPECT_EQ(a.call("/api/v1/cameras/1/pause", "-X POST").status, 501);
    EXPECT_TRUE(kt::wait_for([&] { return kt::file_exists(a.target + "/.kestal-index.sqlite"); }, 10s));
}

} // namespace
