// Movie encoding: ffmpeg_open / ffmpeg_put_other_image / ffmpeg_close on 640x480 frames
// beside the ffmpeg command encoding the same raw frames with the same settings (its
// whole run timed, start-up included). Per-frame cost is the time over the frames.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/logger.h"
#include "event/ffmpeg.h"

namespace {

constexpr int W = 640, H = 480, FRAMES = 150, RATE = 25, BPS = 400000;
constexpr size_t FRAME_SIZE = (size_t)W * H * 3 / 2;

// Frames with a moving gradient, edges and sensor noise, so that motion search and
// residual coding have work to do.
struct frames {
    std::vector<unsigned char> data;
    std::string dir, raw;
    frames()
    {
        data.resize(FRAME_SIZE * FRAMES);
        unsigned seed = 12345;
        for (int n = 0; n < FRAMES; n++) {
            unsigned char* f = data.data() + FRAME_SIZE * n;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    int v = ((x + 2 * n) * 255 / W + y * 128 / H) / 2 +
                            (((x + 3 * n) / 40 + y / 40) % 2) * 60 + (int)(rand_r(&seed) % 9) - 4;
                    f[y * W + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            for (size_t i = (size_t)W * H; i < FRAME_SIZE; i++)
                f[i] = (unsigned char)(128 + (int)((i + n) % 97) / 8 - 6);
        }
        char tmpl[] = "/tmp/kestal-bench-movie-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        raw = dir + "/frames.yuv";
        FILE* fh = fopen(raw.c_str(), "wb");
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

frames& shared_frames()
{
    static frames f;
    return f;
}

void encode_kestal(benchmark::State& state, const char* codec, bool fragmented = true)
{
    frames& f = shared_frames();
    set_log_level(ERR);
    ffmpeg_init();
    for (auto _ : state) {
        char name[4096];
        snprintf(name, sizeof(name), "%s/kestal-%s%s", f.dir.c_str(), codec,
                 fragmented ? "" : "-whole");
        unsigned char* y = f.data.data();
        ffmpeg* ff = ffmpeg_open(codec, name, y, y + W * H, y + W * H * 5 / 4, W, H, RATE, BPS,
                                 0, TIMELAPSE_NONE, fragmented);
        if (!ff) {
            state.SkipWithError("ffmpeg_open failed");
            return;
        }
        for (int n = 0; n < FRAMES; n++) {
            unsigned char* p = f.data.data() + FRAME_SIZE * n;
            ffmpeg_put_other_image(ff, p, p + W * H, p + W * H * 5 / 4);
        }
        ffmpeg_close(ff);
        struct stat st;
        if (stat(name, &st) == 0)
            state.counters["file_bytes"] = (double)st.st_size;
        unlink(name); // a movie never replaces a file: the next round needs the name free
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}

// `frames_out` limits the frames encoded; with 1 the run is mostly the command's start-up.
void encode_command(benchmark::State& state, const std::string& codec_args, const char* ext,
                    int frames_out = FRAMES)
{
    frames& f = shared_frames();
    std::string cmd = "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 640x480 -r " +
                      std::to_string(RATE) + " -i '" + f.raw + "' -frames:v " +
                      std::to_string(frames_out) + " " + codec_args +
                      " -g 12 -bf 0 -b:v " + std::to_string(BPS) + " -y '" + f.dir +
                      "/command" + ext + "'";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int rc = system(cmd.c_str());
        auto end = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("the ffmpeg command failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * frames_out);
}

const char* const MP4_ARGS = "-c:v libx264 -preset ultrafast -tune zerolatency -crf 18";
const char* const AVI_ARGS = "-c:v mpeg4";

void BM_movie_mp4_kestal(benchmark::State& state) { encode_kestal(state, "mp4"); }
// The same movie with one index at the end: what fragmenting costs in time and bytes.
void BM_movie_mp4_kestal_unfragmented(benchmark::State& state)
{
    encode_kestal(state, "mp4", false);
}
void BM_movie_mp4_ffmpeg_command(benchmark::State& state)
{
    encode_command(state, MP4_ARGS, ".mp4");
}
void BM_movie_mp4_ffmpeg_command_1frame(benchmark::State& state)
{
    encode_command(state, MP4_ARGS, ".mp4", 1);
}
void BM_movie_avi_kestal(benchmark::State& state) { encode_kestal(state, "mpeg4"); }
void BM_movie_avi_ffmpeg_command(benchmark::State& state)
{
    encode_command(state, AVI_ARGS, ".avi");
}
void BM_movie_avi_ffmpeg_command_1frame(benchmark::State& state)
{
    encode_command(state, AVI_ARGS, ".avi", 1);
}

BENCHMARK(BM_movie_mp4_kestal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_movie_mp4_kestal_unfragmented)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_movie_mp4_ffmpeg_command)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_movie_mp4_ffmpeg_command_1frame)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_movie_avi_kestal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_movie_avi_ffmpeg_command)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Prints each case as usual, then the per-frame cost of the encoder over the command's.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> run_ms;
    ratio_reporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_None) {}
    std::map<std::string, double> file_bytes;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            run_ms[name] = r.GetAdjustedRealTime(); // in ms (the unit)
            auto it = r.counters.find("file_bytes");
            if (it != r.counters.end())
                file_bytes[name] = it->second;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::string frag = "BM_movie_mp4_kestal", whole = "BM_movie_mp4_kestal_unfragmented";
        if (run_ms.count(frag) && run_ms.count(whole) && file_bytes.count(frag) &&
            file_bytes.count(whole))
            printf("mp4 fragmented: time ratio %.3f, file size ratio %.4f (%+.0f bytes)\n",
                   run_ms[frag] / run_ms[whole], file_bytes[frag] / file_bytes[whole],
                   file_bytes[frag] - file_bytes[whole]);
        for (const char* kind : {"mp4", "avi"}) {
            std::string k = std::string("BM_movie_") + kind + "_kestal";
            std::string c = std::string("BM_movie_") + kind + "_ffmpeg_command";
            std::string c1 = c + "_1frame";
            if (!run_ms.count(k) || !run_ms.count(c))
                continue;
            double ours = run_ms[k] / FRAMES, theirs = run_ms[c] / FRAMES;
            printf("%s: %.3f ms per frame, ffmpeg command %.3f ms per frame, ratio %.2f\n", kind,
                   ours, theirs, ours / theirs);
            if (run_ms.count(c1)) { // the command's start-up and one frame taken out
                double bare = (run_ms[c] - run_ms[c1]) / (FRAMES - 1);
                printf("%s: ffmpeg command without start-up %.3f ms per frame, ratio %.2f\n",
                       kind, bare, ours / bare);
            }
        }
    }
};

BENCHMARK(BM_movie_avi_ffmpeg_command_1frame)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
