// The event index and its API. An index of 100,000 events of one camera (and as many
// of another) answers the first page of the camera's events through the web control's
// real HTTP path (its server thread on 127.0.0.1, a new connection per request, as a
// page's requests come) in under 50 ms; beside it the same run's references: the same
// page read with a plain SQLite query, and the API's smallest answer (GET /api/v1/)
// through the same HTTP path, so that what the index adds to a request shows. A page
// far down the list (keyset paging) costs no more than the first. CPU time is of the
// whole process, the server thread included.
//
// And what writing the index costs a camera: the event handlers that a saved picture
// of an event runs on the camera thread (a triggering frame, a new file), with the
// index on against off.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "http/webhttpd.h"
#include "index/index.h"
#include "index/index_db.h"
#include "local_socket.h"

namespace {

constexpr int EVENTS = 100000;
constexpr double TARGET_MS = 50.0;

struct setup {
    std::string dir, db, small_db, picture;
    context* main = nullptr;
    context* camera = nullptr;
    context* list[3] = {};
    int port = 0;
    bool ok = false;
    std::string error;
};
setup S;

context* new_context()
{
    context* c = new context();
    context_init(c);
    c->conf = conf_template;
    malloc_strings(c);
    return c;
}

// 100,000 events of camera 1 and as many of camera 2, interleaved as two cameras write
// them, each with a picture and a movie.
bool fill(const std::string& path, std::string* why)
{
    bool busy;
    index_db_ptr db = index_db_open_writer(path, why, &busy);
    if (!db)
        return false;
    index_exec(db.get(), "BEGIN", why);
    index_stmt_ptr ev = index_prepare(db.get(),
                                      "INSERT INTO events(camera, event_nr, start_time, end_time, "
                                      "diffs, minx, miny, maxx, maxy, best_time) "
                                      "VALUES(?1, ?2, ?3, ?3 + 20, 1234, 10, 20, 110, 90, ?3 + 2)",
                                      why);
    index_stmt_ptr file = index_prepare(db.get(),
                                        "INSERT INTO files(event_id, camera, path, type, created, size) "
                                        "VALUES(?1, ?2, ?3, ?4, ?5, 50000)",
                                        why);
    index_stmt_ptr link = index_prepare(db.get(),
                                        "UPDATE events SET picture_id = ?2, movie_id = ?3 WHERE id = ?1", why);
    if (!ev || !file || !link)
        return false;
    char name[128];
    for (int i = 0; i < 2 * EVENTS; i++) {
        const int cam = 1 + i % 2;
        const long long start = 1700000000LL + i * 30;
        sqlite3_bind_int(ev.get(), 1, cam);
        sqlite3_bind_int(ev.get(), 2, i / 2 + 1);
        sqlite3_bind_int64(ev.get(), 3, start);
        sqlite3_step(ev.get());
        sqlite3_reset(ev.get());
        const long long id = sqlite3_last_insert_rowid(db.get());
        long long files[2];
        for (int k = 0; k < 2; k++) {
            snprintf(name, sizeof name, "%s/%d/%d-%s", S.dir.c_str(), cam, i, k ? "m.mp4" : "p.jpg");
            sqlite3_bind_int64(file.get(), 1, id);
            sqlite3_bind_int(file.get(), 2, cam);
            sqlite3_bind_text(file.get(), 3, name, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(file.get(), 4, k ? FILETYPE_MOVIE : FILETYPE_PICTURE);
            sqlite3_bind_int64(file.get(), 5, start);
            sqlite3_step(file.get());
            sqlite3_reset(file.get());
            files[k] = sqlite3_last_insert_rowid(db.get());
        }
        sqlite3_bind_int64(link.get(), 1, id);
        sqlite3_bind_int64(link.get(), 2, files[0]);
        sqlite3_bind_int64(link.get(), 3, files[1]);
        sqlite3_step(link.get());
        sqlite3_reset(link.get());
    }
    return index_exec(db.get(), "COMMIT", why) == SQLITE_OK;
}

bool ready()
{
    static bool done = [] {
        char tmpl[] = "/tmp/kestal-bench-index-XXXXXX";
        if (!mkdtemp(tmpl)) {
            S.error = "no scratch folder";
            return false;
        }
        S.dir = tmpl;
        S.db = S.dir + "/index.sqlite";
        S.small_db = S.dir + "/camera.sqlite";
        if (!fill(S.db, &S.error))
            return false;
        S.port = kt::free_port();
        S.main = new_context();
        S.main->conf.webcontrol_port = S.port;
        S.main->conf.webcontrol_api = 1;
        S.main->conf.webcontrol_html_output = 0;
        S.main->conf.event_index = 1;
        S.main->conf.event_index_file = mystrdup(S.db.c_str());
        S.main->conf.filepath = mystrdup(S.dir.c_str());
        S.camera = new_context();
        S.camera->threadnr = 1;
        S.list[0] = S.main;
        S.list[1] = S.camera;
        index_start(S.list);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        webcontrol_start(S.list, &attr);
        pthread_attr_destroy(&attr);
        for (int i = 0; i < 100; i++) {
            if (index_status_now(nullptr, nullptr, nullptr) == INDEX_READY) {
                int fd = kt::connect_local(S.port);
                if (fd >= 0) {
                    close(fd);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        S.error = "the web control or the index did not start";
        return false;
    }();
    S.ok = done;
    return done;
}

// One GET over a new connection; the whole answer.
std::string get(const std::string& path)
{
    int fd = kt::connect_local(S.port);
    if (fd < 0)
        return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, (size_t)n);
    close(fd);
    return answer;
}

size_t events_in(const std::string& answer)
{
    size_t n = 0;
    for (size_t at = answer.find("{\"id\":"); at != std::string::npos; at = answer.find("{\"id\":", at + 1))
        n++;
    return n;
}

void api_page(benchmark::State& st, const std::string& path)
{
    if (!ready()) {
        st.SkipWithError(S.error.c_str());
        return;
    }
    std::string answer = get(path);
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || events_in(answer) != 50) {
        st.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
        return;
    }
    for (auto _ : st) {
        answer = get(path);
        benchmark::DoNotOptimize(answer.data());
    }
    st.counters["bytes"] = (double)answer.size();
}

void BM_api_first_page(benchmark::State& st) { api_page(st, "/api/v1/events?camera=1&limit=50"); }
BENCHMARK(BM_api_first_page)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// 1,000 pages down: the cursor of the event that ends page 1,000.
void BM_api_deep_page(benchmark::State& st)
{
    const long long start = 1700000000LL + (2LL * (EVENTS - 50000)) * 30; // camera 1's event at 50,000 from the top
    const long long id = 2LL * (EVENTS - 50000) + 1;
    api_page(st, "/api/v1/events?camera=1&limit=50&before=" + std::to_string(start) + "." +
                     std::to_string(id));
}
BENCHMARK(BM_api_deep_page)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Reference: the smallest answer of the API through the same path.
void BM_api_static_answer(benchmark::State& st)
{
    if (!ready()) {
        st.SkipWithError(S.error.c_str());
        return;
    }
    for (auto _ : st) {
        std::string answer = get("/api/v1/");
        benchmark::DoNotOptimize(answer.data());
    }
}
BENCHMARK(BM_api_static_answer)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Reference: the same page with a plain query of its own connection, every column read.
void BM_sqlite_first_page(benchmark::State& st)
{
    if (!ready()) {
        st.SkipWithError(S.error.c_str());
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(S.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, camera, event_nr, start_time, end_time, diffs, minx, miny, maxx, "
                       "maxy, best_time, picture_id, movie_id FROM events WHERE camera = 1 "
                       "ORDER BY start_time DESC, id DESC LIMIT 51",
                       -1, &q, nullptr);
    long long sum = 0;
    for (auto _ : st) {
        while (sqlite3_step(q) == SQLITE_ROW)
            for (int c = 0; c < 13; c++)
                sum += sqlite3_column_int64(q, c);
        sqlite3_reset(q);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(q);
    sqlite3_close(db);
}
BENCHMARK(BM_sqlite_first_page)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The handlers a saved picture of an event runs on the camera thread: its triggering
// frame (EVENT_MOTION) and its file (EVENT_FILECREATE), with the index on (arg 1)
// against off (0). Every 1,000 pictures the clock stops while the index thread catches
// up, so that the queue never overflows (a dropped note would cost less).
void BM_camera_handlers(benchmark::State& st)
{
    const bool on = st.range(0) == 1;
    if (!ready()) {
        st.SkipWithError(S.error.c_str());
        return;
    }
    context* cam = new_context();
    cam->threadnr = 3;
    image_data frame;
    frame.timestamp = time(nullptr);
    frame.diffs = 5000;
    cam->current_image = &frame;
    S.picture = S.dir + "/picture.jpg";
    FILE* f = fopen(S.picture.c_str(), "w");
    fputs("a picture", f);
    fclose(f);
    // the index on a file of its own
    S.main->conf.event_index = on ? 1 : 0;
    free(S.main->conf.event_index_file);
    S.main->conf.event_index_file = mystrdup(S.small_db.c_str());
    index_start(S.list);
    while (on && index_status_now(nullptr, nullptr, nullptr) != INDEX_READY)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cam->events.eventtime = frame.timestamp;
    event(cam, EVENT_FIRSTMOTION, cam->current_image, nullptr, nullptr, nullptr, nullptr);
    long n = 0;
    for (auto _ : st) {
        frame.diffs = 5000 + (int)(n % 100);
        event(cam, EVENT_MOTION, cam->current_image, nullptr, nullptr, nullptr, nullptr);
        event(cam, EVENT_FILECREATE, cam->current_image, nullptr, (char*)S.picture.c_str(), (void*)(long)FILETYPE_PICTURE, nullptr);
        if (++n % 1000 == 0) {
            st.PauseTiming();
            index_flush(10000);
            st.ResumeTiming();
        }
    }
    event(cam, EVENT_ENDMOTION, cam->current_image, nullptr, nullptr, nullptr, nullptr);
    index_flush(10000);
    cam->current_image = nullptr;
    conf_free_strings(cam);
    delete cam;
}
BENCHMARK(BM_camera_handlers)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Console output as usual, plus the times kept for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> real_ms, cpu_ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                real_ms[r.benchmark_name()] = r.GetAdjustedRealTime();
                cpu_ms[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    set_log_level(EMG);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    auto have = [&](const char* n) { return rep.real_ms.count(n) > 0; };
    const char* page = "BM_api_first_page/process_time/real_time";
    const char* deep = "BM_api_deep_page/process_time/real_time";
    const char* query = "BM_sqlite_first_page/process_time/real_time";
    const char* fixed = "BM_api_static_answer/process_time/real_time";
    if (have(page)) {
        double ms = rep.real_ms[page];
        printf("first page of %d events of one camera: %.2f ms wall, %.2f ms CPU (target < %.0f ms) %s\n",
               EVENTS, ms, rep.cpu_ms[page], TARGET_MS, ms < TARGET_MS ? "ok" : "SLOWER");
        if (have(query))
            printf("  beside the plain query of the page: %.3f ms wall, %.3f ms CPU\n", rep.real_ms[query],
                   rep.cpu_ms[query]);
        if (have(fixed))
            printf("  beside the API's smallest answer: %.3f ms wall, %.3f ms CPU (ratio %.2f)\n",
                   rep.real_ms[fixed], rep.cpu_ms[fixed], ms / rep.real_ms[fixed]);
        if (have(deep))
            printf("  page 1000: %.2f ms wall (ratio to the first %.2f)\n", rep.real_ms[deep],
                   rep.real_ms[deep] / ms);
    }
    const char* off = "BM_camera_handlers/0";
    const char* on = "BM_camera_handlers/1";
    if (have(off) && have(on)) {
        // nanoseconds here
        double a = rep.cpu_ms[off], b = rep.cpu_ms[on];
        printf("camera handlers of a saved picture: %.0f ns with the index off, %.0f ns on "
               "(+%.0f ns, %.4f%% of a frame at 25 fps)\n",
               a, b, b - a, (b - a) / 40e6 * 100);
    }
    index_stop();
    webcontrol_stop();
    if (!S.dir.empty() && system(("rm -rf '" + S.dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", S.dir.c_str());
    benchmark::Shutdown();
    return 0;
}
