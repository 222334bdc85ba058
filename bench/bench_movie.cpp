// Movie encoding: ffmpeg_open / ffmpeg_put_other_image / ffmpeg_close on 640x480 frames
// beside the ffmpeg command encoding the same raw frames with the same settings (its
// whole run timed, start-up included), and the encoder on one thread (the default)
// beside the threads the library chooses, at 640x480 and 1920x1080. Every case reports
// wall time and CPU time: the CPU column is the whole process's (the encoder's threads
// included), and the counter cpu_ms_per_frame is that of our process or, for the
// command, of the ffmpeg process. After the run a summary gives per-frame wall and CPU
// cost, their ratios and the file sizes, of each case's median when it runs with
// --benchmark_repetitions.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "bench_report.h"
#include "event/ffmpeg.h"

namespace {

constexpr int RATE = 25, BPS = 400000;

// Frames with a moving gradient, edges and sensor noise, so that motion search and
// residual coding have work to do; the 640x480 ones also as a raw file for the command.
struct frames {
    int w, h, count;
    size_t frame_size;
    std::vector<unsigned char> data;
    std::string dir, raw;
    frames(int width, int height, int n)
        : w(width), h(height), count(n), frame_size((size_t)width * height * 3 / 2)
    {
        data.resize(frame_size * count);
        unsigned seed = 12345;
        for (int k = 0; k < count; k++) {
            unsigned char* f = data.data() + frame_size * k;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    int v = ((x + 2 * k) * 255 / w + y * 128 / h) / 2 +
                            (((x + 3 * k) / 40 + y / 40) % 2) * 60 + (int)(rand_r(&seed) % 9) - 4;
                    f[(size_t)y * w + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            for (size_t i = (size_t)w * h; i < frame_size; i++)
                f[i] = (unsigned char)(128 + (int)((i + k) % 97) / 8 - 6);
        }
        char tmpl[] = "/tmp/kestal-bench-movie-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        raw = dir + "/frames.yuv";
        FILE* fh = width == 640 ? fopen(raw.c_str(), "wb") : nullptr;
        if (fh) {
            fwrite(data.data(), 1, data.size(), fh);
            fclose(fh);
        }
    }
    ~frames()
    {
        unlink(raw.c_str());
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

// 150 frames at 640x480 (6 seconds), 25 at 1920x1080.
frames& shared_frames(int w)
{
    static std::map<int, std::unique_ptr<frames>> all;
    auto& f = all[w];
    if (!f)
        f.reset(w == 640 ? new frames(640, 480, 150) : new frames(1920, 1080, 25));
    return *f;
}

constexpr int FRAMES_640 = 150;

// `threads` as movie_encoder_threads: 1 the default, 0 the library's choice.
void encode_kestal(benchmark::State& state, const char* codec, int w, int threads,
                   bool fragmented = true)
{
    frames& f = shared_frames(w);
    set_log_level(ERR);
    ffmpeg_init();
    double cpu = 0;
    for (auto _ : state) {
        char name[4096];
        snprintf(name, sizeof(name), "%s/kestal-%s-%d-%d%s", f.dir.c_str(), codec, w, threads,
                 fragmented ? "" : "-whole");
        const double cpu0 = bench::process_cpu_seconds();
        unsigned char* y = f.data.data();
        const int wh = f.w * f.h;
        ffmpeg* ff = ffmpeg_open(codec, name, y, y + wh, y + wh * 5 / 4, f.w, f.h, RATE, BPS, 0,
                                 TIMELAPSE_NONE, fragmented, nullptr, threads);
        if (!ff) {
            state.SkipWithError("ffmpeg_open failed");
            return;
        }
        for (int n = 0; n < f.count; n++) {
            unsigned char* p = f.data.data() + f.frame_size * n;
            ffmpeg_put_other_image(ff, p, p + wh, p + wh * 5 / 4);
        }
        ffmpeg_close(ff);
        cpu += bench::process_cpu_seconds() - cpu0;
        struct stat st;
        if (stat(name, &st) == 0)
            state.counters["file_bytes"] = (double)st.st_size;
        unlink(name); // a movie never replaces a file: the next round needs the name free
    }
    state.SetItemsProcessed(state.iterations() * f.count);
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / ((double)state.iterations() * f.count);
}

// `frames_out` limits the frames encoded; with 1 the run is mostly the command's start-up.
void encode_command(benchmark::State& state, const std::string& codec_args, const char* ext,
                    int frames_out = FRAMES_640)
{
    frames& f = shared_frames(640);
    std::string cmd = "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 640x480 -r " +
                      std::to_string(RATE) + " -i '" + f.raw + "' -frames:v " +
                      std::to_string(frames_out) + " " + codec_args +
                      " -g 12 -bf 0 -b:v " + std::to_string(BPS) + " -y '" + f.dir +
                      "/command" + ext + "'";
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = bench::children_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        int rc = system(cmd.c_str());
        auto end = std::chrono::steady_clock::now();
        cpu += bench::children_cpu_seconds() - cpu0;
        if (rc != 0) {
            state.SkipWithError("the ffmpeg command failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    struct stat st;
    if (stat((f.dir + "/command" + ext).c_str(), &st) == 0)
        state.counters["file_bytes"] = (double)st.st_size;
    state.SetItemsProcessed(state.iterations() * frames_out);
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / ((double)state.iterations() * frames_out);
}

const char* const MP4_ARGS = "-c:v libx264 -preset ultrafast -tune zerolatency -crf 18";
const char* const AVI_ARGS = "-c:v mpeg4";

void BM_movie_mp4_kestal(benchmark::State& state) { encode_kestal(state, "mp4", 640, 1); }
// The same movie on the encoder threads the library chooses (movie_encoder_threads 0).
void BM_movie_mp4_kestal_library_threads(benchmark::State& state)
{
    encode_kestal(state, "mp4", 640, 0);
}
// The same movie with one index at the end: what fragmenting costs in time and bytes.
void BM_movie_mp4_kestal_unfragmented(benchmark::State& state)
{
    encode_kestal(state, "mp4", 640, 1, false);
}
void BM_movie_mp4_ffmpeg_command(benchmark::State& state)
{
    encode_command(state, MP4_ARGS, ".mp4");
}
void BM_movie_mp4_ffmpeg_command_1frame(benchmark::State& state)
{
    encode_command(state, MP4_ARGS, ".mp4", 1);
}
void BM_movie_avi_kestal(benchmark::State& state) { encode_kestal(state, "mpeg4", 640, 1); }
void BM_movie_avi_kestal_library_threads(benchmark::State& state)
{
    encode_kestal(state, "mpeg4", 640, 0);
}
void BM_movie_avi_ffmpeg_command(benchmark::State& state)
{
    encode_command(state, AVI_ARGS, ".avi");
}
void BM_movie_avi_ffmpeg_command_1frame(benchmark::State& state)
{
    encode_command(state, AVI_ARGS, ".avi", 1);
}
void BM_movie_mp4_1080p_kestal(benchmark::State& state) { encode_kestal(state, "mp4", 1920, 1); }
void BM_movie_mp4_1080p_kestal_library_threads(benchmark::State& state)
{
    encode_kestal(state, "mp4", 1920, 0);
}

#define KESTAL_CASE(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0)
#define COMMAND_CASE(fn, t) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(t)

KESTAL_CASE(BM_movie_mp4_kestal);
KESTAL_CASE(BM_movie_mp4_kestal_library_threads);
KESTAL_CASE(BM_movie_mp4_kestal_unfragmented);
COMMAND_CASE(BM_movie_mp4_ffmpeg_command, 2.0);
COMMAND_CASE(BM_movie_mp4_ffmpeg_command_1frame, 1.0);
KESTAL_CASE(BM_movie_avi_kestal);
KESTAL_CASE(BM_movie_avi_kestal_library_threads);
COMMAND_CASE(BM_movie_avi_ffmpeg_command, 2.0);
COMMAND_CASE(BM_movie_avi_ffmpeg_command_1frame, 1.0);
KESTAL_CASE(BM_movie_mp4_1080p_kestal);
KESTAL_CASE(BM_movie_mp4_1080p_kestal_library_threads);

// The summary: per frame wall and CPU time of our encoder beside the command's, one
// encoder thread beside the library's choice, and what fragmenting costs.
void summary(const bench::collector& rep)
{
    FILE* out = rep.summary();
    auto get = [&](const std::string& name) { return rep.find(name); };
    auto counter = [](const bench::case_figures* f, const char* k) {
        auto it = f->counters.find(k);
        return it == f->counters.end() ? 0.0 : it->second;
    };
    const auto* frag = get("BM_movie_mp4_kestal");
    const auto* whole = get("BM_movie_mp4_kestal_unfragmented");
    if (frag && whole && counter(whole, "file_bytes") > 0)
        fprintf(out, "mp4 fragmented: time ratio %.3f, file size ratio %.4f (%+.0f bytes)\n",
                frag->real / whole->real, counter(frag, "file_bytes") / counter(whole, "file_bytes"),
                counter(frag, "file_bytes") - counter(whole, "file_bytes"));
    for (const char* kind : {"mp4", "avi"}) {
        const std::string k = std::string("BM_movie_") + kind + "_kestal";
        const std::string c = std::string("BM_movie_") + kind + "_ffmpeg_command";
        const auto* ours = get(k);
        const auto* theirs = get(c);
        const auto* start = get(c + "_1frame");
        if (ours && theirs) {
            double w = ours->real / FRAMES_640, wc = theirs->real / FRAMES_640;
            double u = counter(ours, "cpu_ms_per_frame"), uc = counter(theirs, "cpu_ms_per_frame");
            fprintf(out,
                    "%s: %.3f ms wall and %.3f ms CPU per frame, ffmpeg command %.3f ms wall and "
                    "%.3f ms CPU per frame: ratios %.2f wall, %.2f CPU\n",
                    kind, w, u, wc, uc, w / wc, uc > 0 ? u / uc : 0.0);
            if (start) { // the command's start-up and one frame taken out
                double bare = (theirs->real - start->real) / (FRAMES_640 - 1);
                double bare_cpu = (uc * FRAMES_640 - counter(start, "cpu_ms_per_frame")) /
                                  (FRAMES_640 - 1);
                if (bare > 0 && bare_cpu > 0)
                    fprintf(out,
                            "%s: ffmpeg command without start-up %.3f ms wall and %.3f ms CPU "
                            "per frame: ratios %.2f wall, %.2f CPU\n",
                            kind, bare, bare_cpu, w / bare, u / bare_cpu);
                else
                    fprintf(out, "%s: ffmpeg command without start-up: not measurable, its "
                                 "start-up took as long as the whole run\n", kind);
            }
        }
    }
    for (const char* kind : {"mp4", "avi", "mp4_1080p"}) {
        const std::string k = std::string("BM_movie_") + kind + "_kestal";
        const auto* one = get(k);
        const auto* lib = get(k + "_library_threads");
        if (!one || !lib || counter(lib, "cpu_ms_per_frame") <= 0 || counter(lib, "file_bytes") <= 0)
            continue;
        fprintf(out,
                "%s: one encoder thread against the library's choice: CPU %.2fx, wall %.2fx, "
                "file size %.2fx\n",
                kind, counter(one, "cpu_ms_per_frame") / counter(lib, "cpu_ms_per_frame"),
                one->real / lib->real, counter(one, "file_bytes") / counter(lib, "file_bytes"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary(reporter);
    return 0;
}
