// Per-frame conversion cost: packed YUYV to planar 4:2:0 beside libswscale, and MJPEG
// frames to 4:2:0 beside TurboJPEG's tjDecompressToYUV2, at 640x480 and 1920x1080.
// After the run one line per case gives our time divided by the reference's.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "jpeg_encode.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#if defined(HAVE_TURBOJPEG)
#include <turbojpeg.h>
#endif

#include "netcam/netcam_log_limit.h"
#include "video/video_convert.h"

namespace {

// A camera-like picture: smooth shading, edges and some noise, as three-byte RGB.
std::vector<uint8_t> scene_rgb(int w, int h)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    // The fixed seed makes the picture the same for the same size, so both sides of a ratio
    // convert identical input.
    uint32_t seed = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise runs from -8 to 7; one value is shared
            // by the three channels of a pixel.
            int noise = (int)(seed >> 28) - 8;
            double fx = (double)x / w, fy = (double)y / h;
            int r = (int)(128 + 100 * std::sin(fx * 9) * std::cos(fy * 5)) + noise;
            int g = (int)(120 + 90 * std::sin(fx * 3 + fy * 7)) + noise;
            // A checkerboard of 40-pixel squares gives the hard edges: x=40, y=0 sums to 1 and
            // gives 200, x=40, y=40 sums to 2 and gives 60.
            int b = ((x / 40 + y / 40) & 1) ? 200 : 60;
            b += noise;
            uint8_t* p = &rgb[((size_t)y * w + x) * 3];
            // With the amplitudes above the channels stay within 20 to 235, so the clamps take
            // effect only if those are raised.
            p[0] = (uint8_t)std::min(255, std::max(0, r));
            p[1] = (uint8_t)std::min(255, std::max(0, g));
            p[2] = (uint8_t)std::min(255, std::max(0, b));
        }
    return rgb;
}

// The scene as a JPEG at quality 85 with luma sampling 2 x vsf (vsf 2: 4:2:0, 1: 4:2:2).
std::vector<uint8_t> scene_jpeg(int w, int h, int vsf)
{
    std::vector<uint8_t> rgb = scene_rgb(w, h);
    return kt::jpeg_encode_packed(rgb.data(), w, h, 3, JCS_RGB, 85, 2, vsf);
}

// Rearranges the RGB scene into the YUYV byte layout without any colour conversion: green serves
// as luma, and the red and blue of the first pixel of each pair as the two chroma bytes.
std::vector<uint8_t> scene_yuyv(int w, int h)
{
    std::vector<uint8_t> rgb = scene_rgb(w, h);
    std::vector<uint8_t> yuyv((size_t)w * h * 2);
    // Each step takes two pixels and writes four bytes, so w * h must be even. For i = 2 it fills
    // bytes 4 to 7 from pixels 2 and 3.
    for (size_t i = 0; i < (size_t)w * h; i += 2) {
        yuyv[2 * i] = rgb[3 * i + 1];
        yuyv[2 * i + 1] = rgb[3 * i];
        yuyv[2 * i + 2] = rgb[3 * i + 4];
        yuyv[2 * i + 3] = rgb[3 * i + 2];
    }
    return yuyv;
}

// Counts one byte per pixel whatever the format, so the bytes-per-second column reads as pixels
// per second and compares across cases. Call it after the timing loop, when the iteration count is
// final.
void set_pixels(benchmark::State& state, int w, int h)
{
    state.SetBytesProcessed((int64_t)state.iterations() * w * h);
}

void BM_yuyv_kestal(benchmark::State& state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    std::vector<uint8_t> src = scene_yuyv(w, h);
    // Full luma plus two quarter-size chroma planes: 640x480 needs 307200 + 2 * 76800 = 460800
    // bytes.
    std::vector<uint8_t> dst((size_t)w * h * 3 / 2);
    for (auto _ : state) {
        conv_yuv422to420p(dst.data(), src.data(), w, h);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the written planes as observed, so it can't drop the stores.
        benchmark::ClobberMemory();
    }
    set_pixels(state, w, h);
}

void BM_yuyv_swscale(benchmark::State& state)
{
    const int w = (int)state.range(0), h = (int)state.range(1);
    std::vector<uint8_t> src = scene_yuyv(w, h);
    std::vector<uint8_t> dst((size_t)w * h * 3 / 2);
    // Source and destination have the same size, so only the format changes. The context is made
    // before the loop and its setup is not timed.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const uint8_t* sp[1] = {src.data()};
    int ss[1] = {2 * w};
    // The planes lie back to back: for 640x480 the chroma planes start at 307200 and 384000.
    uint8_t* dp[3] = {dst.data(), dst.data() + (size_t)w * h, dst.data() + (size_t)w * h * 5 / 4};
    int ds[3] = {w, w / 2, w / 2};
    for (auto _ : state) {
        sws_scale(sws, sp, ss, 0, h, dp, ds);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
    set_pixels(state, w, h);
}

void BM_mjpeg_kestal(benchmark::State& state)
{
    const int w = (int)state.range(0), h = (int)state.range(1), vsf = (int)state.range(2);
    const std::vector<uint8_t> jpeg = scene_jpeg(w, h, vsf);
    std::vector<uint8_t> src = jpeg;
    std::vector<uint8_t> dst((size_t)w * h * 3 / 2);
    netcam_log_limit corrupt_log;
    for (auto _ : state) {
        // The frame starts with its marker, so the source is not moved.
        int r = mjpegtoyuv420p(dst.data(), src.data(), w, h, (unsigned int)src.size(),
                               &corrupt_log);
        // A failed decode marks the run as an error, which ratio_reporter leaves out, so no ratio
        // is printed from it.
        if (r != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    set_pixels(state, w, h);
}

#if defined(HAVE_TURBOJPEG)
// Takes the decoder flags as a fourth argument. A 4:2:2 frame keeps its full chroma height here,
// where the case above writes 4:2:0.
void BM_mjpeg_turbo(benchmark::State& state)
{
    const int w = (int)state.range(0), h = (int)state.range(1), vsf = (int)state.range(2);
    const int flags = (int)state.range(3);
    std::vector<uint8_t> jpeg = scene_jpeg(w, h, vsf);
    tjhandle tj = tjInitDecompress();
    // 4:2:2 frames come out as 4:2:2 planes: the buffer is sized for that.
    std::vector<uint8_t> dst(tjBufSizeYUV2(w, 1, h, vsf == 2 ? TJSAMP_420 : TJSAMP_422));
    for (auto _ : state) {
        // The row padding of 1 must match the one given to tjBufSizeYUV2, or the planes would not
        // fit the buffer's size.
        if (tjDecompressToYUV2(tj, jpeg.data(), (unsigned long)jpeg.size(), dst.data(), w, 1, h,
                               flags) != 0) {
            // The message is fetched while the handle still exists; the break then leads to
            // tjDestroy below.
            state.SkipWithError(tjGetErrorStr2(tj));
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    tjDestroy(tj);
    set_pixels(state, w, h);
}
#endif

void sizes(benchmark::internal::Benchmark* b)
{
    // The arguments become part of the case name, as in BM_yuyv_kestal/640/480, and main looks the
    // times up by that name.
    b->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

void jpeg_sizes(benchmark::internal::Benchmark* b)
{
    for (int vsf : {2, 1})
        b->Args({640, 480, vsf})->Args({1920, 1080, vsf});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_yuyv_kestal)->Apply(sizes);
BENCHMARK(BM_yuyv_swscale)->Apply(sizes);
BENCHMARK(BM_mjpeg_kestal)->Apply(jpeg_sizes);
#if defined(HAVE_TURBOJPEG)
// Flags 0: TurboJPEG's default (accurate integer DCT); 2048 (TJFLAG_FASTDCT): the fast
// integer DCT that our decoder uses.
void turbo_sizes(benchmark::internal::Benchmark* b)
{
    // The flags come last in the name, so main's lookups end in /0 or /2048.
    for (int flags : {0, TJFLAG_FASTDCT})
        for (int vsf : {2, 1})
            b->Args({640, 480, vsf, flags})->Args({1920, 1080, vsf, flags});
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_mjpeg_turbo)->Apply(turbo_sizes);
#endif

// Console output as usual, plus the times kept for the summary.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates and failed runs are skipped. When a case is repeated under one name, the last
        // repetition stays.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        // The base class still has to print the table.
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratio(const ratio_reporter& rep, const std::string& what, const std::string& ours,
                 const std::string& ref, double target)
{
    auto a = rep.times.find(ours), b = rep.times.find(ref);
    // A case that was filtered out, failed or was not built has no entry, and its line is silently
    // left out.
    if (a == rep.times.end() || b == rep.times.end() || b->second <= 0)
        return;
    // Both times are in microseconds, so the unit cancels: 230 against 200 gives 1.15. A miss only
    // prints SLOWER; the exit code stays 0.
    double ratio = a->second / b->second;
    printf("ratio %-28s kestal/reference = %.2f (target <= %.2f) %s\n", what.c_str(), ratio,
           target, ratio <= target ? "ok" : "SLOWER");
}

} // namespace

int main(int argc, char** argv)
{
    // Removes the library's own flags from argv, so whatever remains is reported as unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n");
    // These strings must match the sizes registered above, since they are pasted into the case
    // names.
    for (const char* sz : {"640/480", "1920/1080"}) {
        std::string s = sz;
        std::string label = s;
        // Only the printed label gets the x; s keeps the slash for the lookup.
        label[label.find('/')] = 'x';
        print_ratio(rep, "YUYV " + label + " vs swscale", "BM_yuyv_kestal/" + s,
                    "BM_yuyv_swscale/" + s, 1.0);
        for (int vsf : {2, 1}) {
            std::string v = std::to_string(vsf);
            std::string samp = vsf == 2 ? "4:2:0" : "4:2:2";
            print_ratio(rep, "MJPEG " + samp + " " + label + " vs tj", "BM_mjpeg_kestal/" + s + "/" + v,
                        "BM_mjpeg_turbo/" + s + "/" + v + "/0", 1.15);
            // The same time of ours is set against the second reference, the fast DCT.
            print_ratio(rep, "MJPEG " + samp + " " + label + " vs tj fast", "BM_mjpeg_kestal/" + s + "/" + v,
                        "BM_mjpeg_turbo/" + s + "/" + v + "/2048", 1.15);
        }
    }
    benchmark::Shutdown();
    return 0;
}
