// MQTT publishing as the camera thread sees it: the event handlers' time for one whole
// event (its start, ten frames with motion, its picture file and its end, dispatched
// through the event table as the frame loop does) with the MQTT client off, the
// reference, and on: with picture files (the client reads the file) and without (the
// handler copies the triggering 640x480 frame, the client encodes it). The client talks
// to a mosquitto broker started here when there is one (else to a port where nobody
// listens: then its queue fills and drops). CPU time is the calling thread's, the
// camera thread's; the client's own thread is not in it. A summary line follows with
// what MQTT adds per event and how much of one frame period at 10 frames a second that is.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "local_socket.h"
#include "mqtt/mqtt.h"

extern char** environ;

namespace {

constexpr int W = 640, H = 480;
constexpr int MOTION_FRAMES = 10;

// A private broker for the run, or none when mosquitto is not installed.
struct broker {
    pid_t pid = -1;
    int port = kt::free_port();
    std::string dir;
    broker()
    {
        char tmpl[] = "/tmp/kestal-bench-mqtt-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        std::string conf = dir + "/m.conf";
        if (FILE* f = fopen(conf.c_str(), "w")) {
            fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       "user root\nlog_dest none\n", port);
            fclose(f);
        }
        const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid, "mosquitto", &quiet, nullptr, (char* const*)argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (rc != 0) {
            pid = -1;
            return;
        }
        for (int i = 0; i < 100; i++) {
            int fd = kt::connect_local(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(20000);
        }
    }
    ~broker()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/m.conf").c_str());
            rmdir(dir.c_str());
        }
    }
    bool running() const { return pid > 0; }
};

broker& the_broker()
{
    static broker b;
    return b;
}

enum mode { MQTT_OFF, MQTT_FILE, MQTT_FRAME };

struct camera {
    context* cnt = new context();
    context* list[2] = {cnt, nullptr};
    std::vector<unsigned char> frame;
    image_data entry;
    std::string picture = "/tmp/kestal-bench-mqtt-picture.jpg";

    explicit camera(mode m)
    {
        context_init(cnt);
        cnt->conf = conf_template;
        cnt->threadnr = 1;
        images_set_geometry(&cnt->imgs, W, H, VIDEO_PALETTE_YUV420P);
        frame.assign((size_t)cnt->imgs.size, 100);
        entry.image = frame.data();
        entry.diffs = 5000;
        entry.flags = FRAME_MOTION | FRAME_TRIGGER | FRAME_SAVE;
        entry.location.x = 320;
        entry.location.y = 240;
        entry.location.minx = 280;
        entry.location.miny = 200;
        entry.location.width = 80;
        entry.location.height = 80;
        entry.timestamp = time(nullptr);
        localtime_r(&entry.timestamp, &entry.timestamp_tm);
        cnt->current_image = &entry;
        cnt->outputs.new_img = m == MQTT_FRAME ? 0 : 1; // output_pictures off, or on
        // A small JPEG-sized file for the picture's file event.
        if (FILE* f = fopen(picture.c_str(), "w")) {
            std::vector<char> bytes(40000, 'j');
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        if (m != MQTT_OFF) {
            cnt->conf.mqtt_host = (char*)"127.0.0.1";
            cnt->conf.mqtt_port = the_broker().port;
            mqtt_start(list);
        }
    }
    ~camera()
    {
        mqtt_stop(false);
        cnt->current_image = nullptr;
        cnt->conf.mqtt_host = nullptr;
        delete cnt;
        unlink(picture.c_str());
    }

    // One whole event through the event table, as the camera thread raises it.
    void one_event()
    {
        cnt->events.event_nr++;
        cnt->events.prev_event = cnt->events.event_nr;
        struct tm* tm = &entry.timestamp_tm;
        event(cnt, EVENT_FIRSTMOTION, &entry, entry.image, nullptr, nullptr, tm);
        for (int i = 0; i < MOTION_FRAMES; i++)
            event(cnt, EVENT_MOTION, &entry, nullptr, nullptr, nullptr, tm);
        event(cnt, EVENT_FILECREATE, &entry, nullptr, (char*)picture.c_str(),
              (void*)(long)FILETYPE_PICTURE, nullptr);
        event(cnt, EVENT_ENDMOTION, &entry, nullptr, nullptr, nullptr, tm);
    }
};

void BM_event(benchmark::State& state)
{
    set_log_level(ERR); // the handlers' notices are not what is measured
    const mode m = (mode)state.range(0);
    camera cam(m);
    if (m != MQTT_OFF) // the client is connected (or has given up) before timing starts
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto _ : state)
        cam.one_event();
    state.SetLabel(m == MQTT_OFF     ? "mqtt off"
                   : !the_broker().running() ? "mqtt on, no broker"
                   : m == MQTT_FILE  ? "mqtt on, picture file"
                                     : "mqtt on, frame encoded by the client");
}
BENCHMARK(BM_event)->ArgName("mode")->Arg(MQTT_OFF)->Arg(MQTT_FILE)->Arg(MQTT_FRAME)
    ->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Keeps the time per event of every case for the summary.
struct SummaryReporter : benchmark::ConsoleReporter {
    std::map<std::string, std::pair<double, double>> times; // name -> real, cpu (us)
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.run_name.str();
            name = name.substr(0, name.find("/min_time"));
            times[name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto off = rep.times.find("BM_event/mode:0");
    if (off == rep.times.end())
        return 0;
    std::string line = "mqtt per event (cpu):";
    const std::pair<const char*, const char*> cases[] = {{"BM_event/mode:1", "file"},
                                                          {"BM_event/mode:2", "frame"}};
    for (const auto& [name, tag] : cases) {
        auto on = rep.times.find(name);
        if (on == rep.times.end())
            continue;
        const double added = on->second.second - off->second.second;
        char buf[160];
        snprintf(buf, sizeof buf, " %s +%.1f us (%.3f%% of a 100 ms frame period, %.2fx the "
                 "handlers without mqtt);", tag, added, added / 1000.0, on->second.second /
                 off->second.second);
        line += buf;
    }
    printf("%s\n", line.c_str());
    return 0;
}
