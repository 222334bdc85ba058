// kestal-scenes: runs the scene set against the built daemon and prints, per clip and in
// total, the false events and the late or missed events of each configuration.
//
//   kestal-scenes [--clips a,b,...] [--columns defaults,tuned,scene]
//                 [--column 'name=option value;option value'] [--markdown] [--keep DIR]
//                 [--threads N] [--direct | --trace] [--phase P] [--jitter J]
//                 [--dump DIR FROM TO]
//   kestal-scenes list
//   kestal-scenes render CLIP FRAME OUT.jpg
//
// --column adds a configuration of its own (and --columns names the ones to run); --keep
// leaves the configuration, the log and the event times in DIR. --direct plays the clips
// straight into the detection in this process (scene_direct.h) rather than through the
// daemon, in a fraction of the time, the camera's seconds starting at --phase of the
// clip's (0 to 1), a share J of the turns taking the picture before or after its own
// (as a network camera's pictures come late or early); --trace does so and also prints the change count and noise level of
// every processed frame, and --dump writes the first configuration's frames, motion
// images and references between FROM and TO seconds to DIR as PGM pictures.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "scene_clips.h"
#include "scene_direct.h"
#include "scene_report.h"
#include "scene_set.h"
#include "test_util.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> v;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        if (!part.empty())
            v.push_back(part);
    return v;
}

int usage()
{
    fprintf(stderr,
            "usage: kestal-scenes [--clips a,b,...] [--columns defaults,tuned,scene]\n"
            "                     [--column 'name=option value;option value'] [--markdown]\n"
            "                     [--keep DIR] [--threads N] [--direct | --trace]\n"
            "                     [--phase P] [--jitter J] [--dump DIR FROM TO]\n"
            "       kestal-scenes list\n"
            "       kestal-scenes render CLIP FRAME OUT.jpg\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace scenes;
    if (argc >= 2 && strcmp(argv[1], "list") == 0) {
        for (const Clip& c : clips())
            printf("%-16s %4.0f s  %s%s\n", c.name, c.frames / (double)FPS, c.what,
                   c.event ? "  (event)" : "");
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "render") == 0) {
        if (argc != 5)
            return usage();
        const Clip* c = find_clip(argv[2]);
        const int k = atoi(argv[3]);
        if (!c || k < 0 || k >= c->frames) {
            fprintf(stderr, "kestal-scenes: no frame %s of a clip '%s'\n", argv[3], argv[2]);
            return 2;
        }
        std::vector<unsigned char> ycc;
        render_ycc(*c, k, ycc);
        kt::write_file(argv[4], encode_jpeg(ycc, 92));
        return 0;
    }

    RunRequest rq;
    std::vector<std::string> clip_names, column_names;
    std::vector<Column> extra;
    bool markdown = false, direct = false, trace = false;
    std::string dump;
    double dump_from = 0, dump_to = 0, phase = 0.45, jitter = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--clips")
            clip_names = split(value(), ',');
        else if (a == "--columns")
            column_names = split(value(), ',');
        else if (a == "--column") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage();
            std::string opts = v.substr(eq + 1);
            for (char& ch : opts)
                if (ch == ';')
                    ch = '\n';
            extra.push_back({v.substr(0, eq), opts + "\n"});
            column_names.push_back(v.substr(0, eq));
        } else if (a == "--markdown")
            markdown = true;
        else if (a == "--keep")
            rq.keep = value();
        else if (a == "--threads")
            rq.threads = atoi(value().c_str());
        else if (a == "--direct")
            direct = true;
        else if (a == "--phase")
            phase = atof(value().c_str());
        else if (a == "--jitter")
            jitter = atof(value().c_str());
        else if (a == "--trace")
            trace = true;
        else if (a == "--dump") {
            dump = value();
            dump_from = atof(value().c_str());
            dump_to = atof(value().c_str());
        }
        else
            return usage();
    }
    if (clip_names.empty())
        for (const Clip& c : clips())
            clip_names.push_back(c.name);
    for (const std::string& n : clip_names) {
        const Clip* c = find_clip(n);
        if (!c) {
            fprintf(stderr, "kestal-scenes: no clip '%s' (kestal-scenes list)\n", n.c_str());
            return 2;
        }
        rq.clips.push_back(c);
    }
    if (column_names.empty())
        for (const Column& c : builtin_columns())
            column_names.push_back(c.name);
    for (const std::string& n : column_names) {
        const Column* found = nullptr;
        for (const Column& c : extra)
            if (c.name == n)
                found = &c;
        for (const Column& c : builtin_columns())
            if (!found && c.name == n)
                found = &c;
        if (!found) {
            fprintf(stderr, "kestal-scenes: no configuration '%s'\n", n.c_str());
            return 2;
        }
        rq.columns.push_back(*found);
    }

    std::vector<std::vector<Verdict>> cells;
    if (direct || trace) {
        set_log_level(trace ? INF : ERR);
        cells.resize(rq.clips.size());
        std::vector<std::vector<std::unique_ptr<DirectCamera>>> cams(rq.clips.size());
        std::vector<std::thread> pool;
        std::atomic<size_t> next{0};
        const int threads = rq.threads > 0 ? rq.threads : 6;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                for (size_t r; (r = next++) < rq.clips.size();)
                    cells[r] = play_direct(*rq.clips[r], rq.columns, LEAD, 12, phase, &cams[r],
                                           dump, dump_from, dump_to, jitter);
            });
        for (std::thread& t : pool)
            t.join();
        if (trace) {
            // the change counts of every processed frame, a line a frame
            for (size_t r = 0; r < rq.clips.size(); r++)
                for (size_t k = 0; k < rq.columns.size(); k++) {
                    const DirectCamera& c = *cams[r][k];
                    printf("# %s %s: starts", rq.clips[r]->name, rq.columns[k].name.c_str());
                    for (double s : c.starts)
                        printf(" %.1f", s);
                    printf("  ends");
                    for (double e : c.ends)
                        printf(" %.1f", e);
                    printf("\n");
                    for (const auto& p : c.diffs)
                        printf("%s %s %.1f %d %d\n", rq.clips[r]->name, rq.columns[k].name.c_str(),
                               p.t, p.diffs, p.noise);
                }
        }
    } else if (run_set(rq, &cells, nullptr) != 0) {
        return 1;
    }
    std::vector<std::string> names;
    for (const Column& c : rq.columns)
        names.push_back(c.name);
    fputs(table(rq.clips, names, cells, markdown).c_str(), stdout);
    return 0;
}
