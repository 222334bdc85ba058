// Per-frame cost of a 640x480 network camera picture on the camera thread: the
// netcam_next decode path (exchange, JPEG decode into YUV 4:2:0) beside TurboJPEG's
// tjDecompressToYUV2 on the same pictures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_encode.h"

#include <algorithm>
#include <string>
#include <vector>

#ifdef HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

#include "base/logger.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "netcam/netcam_http_pictures.h"

namespace {

// The moving box starts at x = 40 + 60n, so with eight pictures the last spans 460 to 523 and
// stays inside W; from a tenth picture on it would be cut at the right edge.
constexpr int W = 640, H = 480, PICTURES = 8;

// Camera-like pictures: gradients, fine texture and a box that moves between them.
std::string make_picture(int n)
{
    std::vector<unsigned char> px((size_t)W * H * 3);
    // The seed depends only on n, so the texture differs between pictures yet is the same in every
    // run.
    unsigned seed = 12345u + n;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            seed = seed * 1103515245u + 12345u;
            // Four bits give 0 to 15, shifted to -8 to 7.
            int noise = (int)((seed >> 16) & 15) - 8;
            unsigned char* p = &px[((size_t)y * W + x) * 3];
            p[0] = (unsigned char)std::clamp(x * 255 / W + noise, 0, 255);
            p[1] = (unsigned char)std::clamp(y * 255 / H + noise, 0, 255);
            p[2] = (unsigned char)std::clamp(((x ^ y) & 63) * 3 + noise, 0, 255);
            int bx = 40 + n * 60;
            if (x >= bx && x < bx + 64 && y >= 200 && y < 264)
                p[0] = p[1] = p[2] = 250;
        }
    std::vector<uint8_t> j = kt::jpeg_encode_packed(px.data(), W, H, 3, JCS_RGB, 80);
    // Built from a range, not a C string, because JPEG data holds zero bytes.
    return std::string(j.begin(), j.end());
}

const std::vector<std::string>& pictures()
{
    // Built on the first call only; both benchmarks call this before their timed loop, so encoding
    // is never measured.
    static std::vector<std::string> p = [] {
        std::vector<std::string> v;
        for (int i = 0; i < PICTURES; i++)
            v.push_back(make_picture(i));
        return v;
    }();
    return p;
}

void BM_netcam_next(benchmark::State& state)
{
    set_log_level(NTC);
    const auto& pics = pictures();
    context cnt;
    context_init(&cnt);
    netcam_context* n = netcam_new_context(&cnt);
    netcam_use_source(n, &netcam_http_multipart_source); // the camera thread only decodes
    n->width = W;
    n->height = H;
    // The capture thread's side is replayed by pointing `latest` at a prepared buffer,
    // as the exchange would: no picture bytes are copied on the camera thread.
    std::vector<netcam_image_buff> ready(pics.size());
    // These buffers only borrow the bytes of the static strings, so nothing may free or grow them.
    for (size_t i = 0; i < pics.size(); i++) {
        ready[i].ptr = const_cast<char*>(pics[i].data());
        ready[i].used = ready[i].size = pics[i].size();
    }
    // The decode path exchanges buffers, so both original pointers are kept here and put back
    // before netcam_cleanup, which would otherwise be handed elements of `ready`.
    netcam_buff_ptr own_latest = n->latest, own_jpegbuf = n->jpegbuf;
    std::vector<unsigned char> frame((size_t)W * H * 3 / 2);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        n->latest = &ready[i % ready.size()];
        n->imgcnt++;
        int r = netcam_next(&cnt, frame.data());
        // Leaves the loop rather than the function, so that the pointers are still restored and
        // the context cleaned up.
        if (r != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        // Read from `ready`, since n->latest may point elsewhere after the exchange. This counts
        // compressed bytes, not YUV output.
        bytes += ready[i % ready.size()].used;
        i++;
        benchmark::DoNotOptimize(frame.data());
    }
    n->latest = own_latest;
    n->jpegbuf = own_jpegbuf;
    netcam_cleanup(n, 1);
    state.SetBytesProcessed((int64_t)bytes);
    // kIsRate divides the count by the measured time: 2000 pictures in 4 s show as 500.
    state.counters["fps"] = benchmark::Counter((double)i, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_netcam_next)->Unit(benchmark::kMicrosecond);

#ifdef HAVE_TURBOJPEG
void BM_tjDecompressToYUV2(benchmark::State& state)
{
    const auto& pics = pictures();
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> frame((size_t)W * H * 3 / 2);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& p = pics[i % pics.size()];
        // A pad of 1 leaves the rows unpadded, so 4:2:0 needs 640*480*3/2 = 460800 bytes, the size
        // of `frame`. TurboJPEG keeps the JPEG's own subsampling, so pictures with fuller chroma
        // would not fit.
        if (tjDecompressToYUV2(tj, (const unsigned char*)p.data(), p.size(), frame.data(), W, 1, H,
                               0) != 0) {
            state.SkipWithError(tjGetErrorStr2(tj));
            break;
        }
        bytes += p.size();
        i++;
        benchmark::DoNotOptimize(frame.data());
    }
    tjDestroy(tj);
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["fps"] = benchmark::Counter((double)i, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_tjDecompressToYUV2)->Unit(benchmark::kMicrosecond);
#endif

} // namespace

BENCHMARK_MAIN();
