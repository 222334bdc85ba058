// The scene set run against the built daemon (see scene_set.h).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scene_clips.h"
#include "scene_peer.h"
#include "scene_report.h"
#include "scene_set.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace scenes {

const char* const SET_OPTIONS =
    "framerate 10\nevent_gap 10\noutput_pictures off\nffmpeg_output_movies off\n";

const std::vector<Column>& builtin_columns()
{
    static const std::vector<Column> v = {
        {"defaults", ""},
        // The best settings found for the detection without the scene options (a search
        // over threshold, noise level and tuning, despeckle filters, light switch, smart
        // mask, minimum motion frames and switch filter): the despeckle filter takes out
        // rain, snow and noise, the light switch filter the lamp, the smart mask part of
        // the branch.
        {"tuned", "despeckle_filter EeDl\nthreshold 400\nlightswitch 40\nlightswitch_frames 5\n"
                  "smart_mask_speed 5\n"},
        // The scene options, with a threshold low enough for the small far person.
        {"scene", "scene_filter on\nthreshold 150\n"},
    };
    return v;
}

namespace {

double wall_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::vector<double> read_times(const std::string& path)
{
    std::vector<double> v;
    std::istringstream in(kt::read_file(path));
    for (double t; in >> t;)
        v.push_back(t);
    return v;
}

} // namespace

int run_set(const RunRequest& rq, std::vector<std::vector<Verdict>>* cells, std::string* log)
{
    const int cameras = (int)(rq.clips.size() * rq.columns.size());
    if (cameras == 0)
        return -1;
    kt::TempDir tmp;
    const std::string dir = rq.keep.empty() ? tmp.path : rq.keep;
    if (!rq.keep.empty())
        kt::run_command("mkdir -p '" + dir + "'");

    fprintf(stderr, "scenes: drawing %zu clips\n", rq.clips.size());
    const unsigned hw = std::thread::hardware_concurrency();
    ScenePeer peer(encode_clips(rq.clips, rq.threads > 0 ? rq.threads : (int)std::min(6u, hw ? hw : 2)));

    // bash tells the time without starting another program
    kt::write_file(dir + "/stamp.sh", "echo $EPOCHREALTIME >> \"$1\"\n");
    std::string main_conf = std::string(SET_OPTIONS) + "log_level 6\n";
    int cam = 0;
    for (const Clip* c : rq.clips)
        for (const Column& col : rq.columns) {
            const std::string base = dir + "/cam" + std::to_string(++cam);
            kt::write_file(base + ".conf",
                           "netcam_url http://127.0.0.1:" + std::to_string(peer.port()) + "/" +
                               c->name + "\n" + "target_dir " + dir + "/out\n" +
                               "on_event_start bash " + dir + "/stamp.sh " + base + ".start\n" +
                               "on_event_end bash " + dir + "/stamp.sh " + base + ".end\n" +
                               col.options);
            main_conf += "thread " + base + ".conf\n";
        }
    kt::write_file(dir + "/kestal.conf", main_conf);

    kt::Daemon d;
    const std::string log_path = dir + "/kestal.log";
    if (!d.start(dir, {"-n", "-c", dir + "/kestal.conf", "-l", log_path})) {
        fprintf(stderr, "scenes: the daemon did not start\n");
        return -1;
    }
    // Every camera connected, then a few seconds on the first frame, past the cameras'
    // start-up frames and while the noise level settles.
    const bool connected = kt::wait_for(
        [&] {
            for (const Clip* c : rq.clips)
                if (peer.clients(c->name) < (int)rq.columns.size())
                    return false;
            return true;
        },
        60s);
    if (!connected || !d.running()) {
        fprintf(stderr, "scenes: not every camera connected\n%s\n", kt::read_file(log_path).c_str());
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds((int)(rq.settle * 1000)));
    peer.start(wall_now() + 0.5);
    int longest = 0;
    for (const Clip* c : rq.clips)
        longest = std::max(longest, c->frames);
    fprintf(stderr, "scenes: playing %d cameras for %.0f s\n", cameras, longest / (double)FPS);
    // The clips, then long enough for an event that began at their end to end.
    const double until = peer.start_time() + longest / (double)FPS + 10 + 2;
    while (wall_now() < until && d.running())
        std::this_thread::sleep_for(200ms);
    const bool survived = d.running();
    d.signal(SIGTERM);
    d.wait_exit(30s);
    peer.stop();
    if (log)
        *log = kt::read_file(log_path);
    if (!survived) {
        fprintf(stderr, "scenes: the daemon ended during the run\n");
        return -1;
    }
    if (peer.late_frames())
        fprintf(stderr, "scenes: %d frames went out late (a busy machine)\n", peer.late_frames());

    cells->assign(rq.clips.size(), std::vector<Verdict>(rq.columns.size()));
    cam = 0;
    for (size_t r = 0; r < rq.clips.size(); r++) {
        const Clip* c = rq.clips[r];
        const double t0 = peer.start_time();
        auto frame_time = [&](int k) {
            const double s = peer.served(c->name, k);
            return s > 0 ? s : t0 + k / (double)FPS;
        };
        for (size_t k = 0; k < rq.columns.size(); k++) {
            const std::string base = dir + "/cam" + std::to_string(++cam);
            std::vector<double> starts = read_times(base + ".start"), ends = read_times(base + ".end");
            (*cells)[r][k] = judge(*c, starts, ends, frame_time);
        }
    }
    return 0;
}

} // namespace scenes

