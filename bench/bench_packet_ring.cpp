// The packet ring of movies by packet copy: what it costs in memory beside the bytes it
// holds. A 1920x1080 H.264 recording at 4 Mbit/s (made by ffmpeg, a key frame every
// 2 s) is read packet by packet and put into a ring whose window is a pre_capture of
// 2 s, at the times a camera would send them, until the ring holds its steady amount
// (the window and the group of pictures before it). The process's anonymous resident
// memory (RssAnon of /proc/self/status) grown since before the ring was made is set
// against the packet bytes the ring holds at the end (goal: at most 1.5x); the time
// column is the CPU time of putting one packet.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench_report.h"
#include "event/packet_ring.h"

namespace {

constexpr int SECONDS = 30;
constexpr int RATE = 25;

// RssAnon of this process in bytes, 0 when it cannot be read.
long long rss_anon()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long long kb = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "RssAnon: %lld kB", &kb) == 1)
            break;
    fclose(f);
    return kb * 1024;
}

// The recording, made once per run in a scratch folder.
struct recording {
    std::string dir, path;
    recording()
    {
        char tmpl[] = "/tmp/bench_ring_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/1080p_4M.mkv";
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=" +
                          std::to_string(RATE) + " -t " + std::to_string(SECONDS) +
                          " -c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 8M -g " +
                          std::to_string(2 * RATE) + " '" + path + "'";
        if (system(cmd.c_str()) != 0)
            path.clear();
    }
    ~recording()
    {
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

void BM_packet_ring_1080p_4M_precapture_2s(benchmark::State& state)
{
    recording rec;
    if (rec.path.empty()) {
        state.SkipWithError("ffmpeg could not make the recording");
        return;
    }
    for (auto _ : state) {
        AVFormatContext* fc = nullptr;
        if (avformat_open_input(&fc, rec.path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fc, nullptr) < 0) {
            state.SkipWithError("cannot read the recording");
            return;
        }
        const int video = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        const AVRational tb = fc->streams[video]->time_base;
        // Free heap memory left from the set-up goes back first, so that the ring cannot
        // take it unseen; at the end nothing is given back.
        malloc_trim(0);
        const long long before = rss_anon();
        long long packets = 0, bytes_read = 0;
        {
            std::shared_ptr<packet_ring> ring = packet_ring_new(64LL << 20);
            packet_ring_set_window(ring.get(), 2 * 1000000LL);
            packet_ring_connected(ring.get(), fc, video, false);
            const double cpu0 = bench::process_cpu_seconds();
            while (av_read_frame(fc, pkt) >= 0) {
                const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
                const int64_t arrival = 1000000 + av_rescale_q(ts, tb, AVRational{1, 1000000});
                bytes_read += pkt->size;
                packet_ring_put(ring.get(), pkt, arrival);
                av_packet_unref(pkt);
                packets++;
            }
            const double cpu = bench::process_cpu_seconds() - cpu0;
            const packet_ring_stats st = packet_ring_stats_of(ring.get());
            const long long grown = rss_anon() - before;
            state.SetIterationTime(packets ? cpu / (double)packets : 0);
            state.counters["held_kB"] = (double)st.bytes / 1024.0;
            state.counters["held_s"] = (double)st.span_us / 1e6;
            state.counters["RssAnon_kB"] = (double)grown / 1024.0;
            state.counters["rss_per_held"] = st.bytes ? (double)grown / (double)st.bytes : 0;
            state.counters["Mbit_s"] = (double)bytes_read * 8 / SECONDS / 1e6;
        }
        av_packet_free(&pkt);
        avformat_close_input(&fc);
    }
}

void summary(const bench::collector& rep)
{
    const bench::case_figures* f = rep.find("BM_packet_ring_1080p_4M_precapture_2s");
    if (!f)
        return;
    auto c = [&](const char* k) {
        auto it = f->counters.find(k);
        return it == f->counters.end() ? 0.0 : it->second;
    };
    fprintf(rep.summary(),
            "packet ring, 1080p at %.1f Mbit/s, pre_capture 2 s: holds %.0f kB over %.1f s, "
            "RssAnon grew %.0f kB: %.2fx (goal 1.5x)\n",
            c("Mbit_s"), c("held_kB"), c("held_s"), c("RssAnon_kB"), c("rss_per_held"));
}

} // namespace

BENCHMARK(BM_packet_ring_1080p_4M_precapture_2s)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench::collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary(reporter);
    return 0;
}
