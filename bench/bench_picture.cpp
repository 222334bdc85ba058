// Picture encoding: put_picture_memory (the stream's and the pictures' encoder) beside
// TurboJPEG's tjCompressFromYUV on the same YUV 4:2:0 frame at the same quality.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "camera/context.h"
#include "camera/frame_jpeg.h"
#include "conf/conf.h"
#include "core/camera_init.h"

#ifdef HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int QUALITY = 75;

// A frame with smooth areas, edges and some sensor noise.
std::vector<unsigned char> make_frame(int w, int h)
{
    // Planar 4:2:0: w*h luma bytes, then half as many for both chroma planes, which takes even
    // dimensions.
    std::vector<unsigned char> f((size_t)w * h * 3 / 2);
    unsigned seed = 12345;
    auto noise = [&] {
        seed = seed * 1103515245 + 12345;
        // The remainder 0 to 8 becomes noise of -4 to 4.
        return (int)((seed >> 16) % 9) - 4;
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The gradient reaches (254 + 127) / 2 = 190 at 640x480; alternate 40-pixel tiles add
            // 60 to make the edges. With noise the range is -4 to 254, so the clamp below matters
            // at the dark end.
            int v = (x * 255 / w + y * 128 / h) / 2 + ((x / 40 + y / 40) % 2) * 60 + noise();
            f[(size_t)y * w + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    // Nearly flat chroma: (i % 97) / 8 runs from 0 to 12, giving values from 122 to 134.
    for (size_t i = (size_t)w * h; i < f.size(); i++)
        f[i] = (unsigned char)(128 + (int)(i % 97) / 8 - 6);
    return f;
}

// The least camera state the encoder call needs. It owns the context and lends it `frame`, so a
// copy would delete the same context twice.
struct camera {
    context* cnt = new context();
    image_data frame;
    camera(int w, int h)
    {
        context_init(cnt);
        cnt->conf = conf_template;
        images_set_geometry(&cnt->imgs, w, h, VIDEO_PALETTE_YUV420P);
        // A fixed time keeps the input equal from run to run, though the broken-down fields follow
        // the machine's time zone.
        frame.timestamp = 1367673255;
        localtime_r(&frame.timestamp, &frame.timestamp_tm);
        frame.location.x = w / 2;
        frame.location.y = h / 2;
        frame.location.width = 40;
        frame.location.height = 30;
        cnt->current_image = &frame;
    }
    ~camera()
    {
        // `frame` is a member here, not the context's own, so the pointer is dropped before the
        // context goes.
        cnt->current_image = nullptr;
        delete cnt;
    }
};

void BM_put_picture_memory(benchmark::State& state)
{
    int w = (int)state.range(0), h = (int)state.range(1);
    camera cam(w, h);
    auto frame = make_frame(w, h);
    // imgs.size was set by images_set_geometry in the constructor, so the camera must exist first.
    std::vector<unsigned char> out(cam.cnt->imgs.size);
    int n = 0;
    for (auto _ : state) {
        n = put_picture_memory(cam.cnt, &cam.frame, out.data(), (int)out.size(), frame.data(), QUALITY);
        benchmark::DoNotOptimize(n);
    }
    // n holds the last pass's result; every pass encodes the same frame.
    if (n <= 0)
        state.SkipWithError("encoding failed");
    state.counters["jpeg_bytes"] = n;
}
BENCHMARK(BM_put_picture_memory)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

#ifdef HAVE_TURBOJPEG
void tj_bench(benchmark::State& state, int flags)
{
    int w = (int)state.range(0), h = (int)state.range(1);
    auto frame = make_frame(w, h);
    tjhandle tj = tjInitCompress();
    unsigned long bufsize = tjBufSize(w, h, TJSAMP_420);
    unsigned char* out = tjAlloc((int)bufsize);
    unsigned long size = 0;
    for (auto _ : state) {
        // `size` is the buffer's capacity going in and the JPEG's length coming out, so it is set
        // again before each call.
        size = bufsize;
        // tjBufSize gives the worst case for these dimensions, which lets TJFLAG_NOREALLOC keep
        // allocation out of the timing.
        int rc = tjCompressFromYUV(tj, frame.data(), w, 1, h, TJSAMP_420, &out, &size, QUALITY,
                                   flags | TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(rc);
    }
    state.counters["jpeg_bytes"] = (double)size;
    tjFree(out);
    tjDestroy(tj);
}
// The same DCT as put_picture_memory (fast integer), and TurboJPEG's default.
void BM_tjCompressFromYUV_fastdct(benchmark::State& state) { tj_bench(state, TJFLAG_FASTDCT); }
void BM_tjCompressFromYUV_default(benchmark::State& state) { tj_bench(state, 0); }
// The same sizes as for put_picture_memory, so that the rows can be compared directly.
BENCHMARK(BM_tjCompressFromYUV_fastdct)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tjCompressFromYUV_default)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
