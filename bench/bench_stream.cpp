// The live stream under load: the camera loop's frame rate at 640x480 and 25 frames a
// second (stream_maxrate 25) with no client (the reference) and with 100 clients, the
// JPEG encodes made (to be one per frame, not one per frame and client), and the bytes
// each reading client received. Clients are real TCP connections on 127.0.0.1, drained
// by one reader thread. The CPU column is the whole process's (camera loops and reader),
// as is the counter cpu_ms_per_frame.
//
// A camera admits at most 10 clients (the others wait in the listen queue), so 100
// clients on one camera means 10 served and 90 waiting; the case with 10 cameras of 10
// clients each serves all 100 from 10 camera loops at once. In the "stuck" case the
// first clients connect with a small receive buffer and never read: they must not slow
// the loop or the reading clients. BM_PicturesAndStream saves every frame as a picture
// and streams it, at one quality for both and at two.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "camera/frame_jpeg.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "event/picture.h"
#include "http/stream.h"
#include "bench_report.h"
#include "local_socket.h"

// The stream's encoder call is wrapped at link time to count the encodes.
static std::atomic<long> encodes{0};
extern "C" int __real__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(context*, const image_data*,
                                                                         unsigned char*, int,
                                                                         unsigned char*, int);
extern "C" int __wrap__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(context* cnt, const image_data* frame,
                                                                         unsigned char* dest, int size,
                                                                         unsigned char* image, int quality)
{
    encodes++;
    return __real__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(cnt, frame, dest, size, image,
                                                                  quality);
}

namespace {

constexpr int W = 640, H = 480, FPS = 25;
constexpr double SECONDS = 4.0;

std::vector<unsigned char> make_frame()
{
    std::vector<unsigned char> f((size_t)W * H * 3 / 2);
    unsigned seed = 12345;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            seed = seed * 1103515245 + 12345;
            int v = (x * 255 / W + y * 128 / H) / 2 + ((x / 40 + y / 40) % 2) * 60 +
                    (int)((seed >> 16) % 9) - 4;
            f[(size_t)y * W + x] = (unsigned char)std::clamp(v, 0, 255);
        }
    for (size_t i = (size_t)W * H; i < f.size(); i++)
        f[i] = (unsigned char)(128 + (int)(i % 97) / 8 - 6);
    return f;
}

struct camera {
    context* cnt = new context();
    std::vector<unsigned char> frame = make_frame();
    long frames = 0;
    double seconds = 0, put_max_us = 0, put_sum_us = 0;
    // Where every frame is also saved as an event picture before it is streamed (as
    // with output_pictures on during an event); none: only streamed.
    std::string pictures;
    camera()
    {
        context_init(cnt);
        cnt->conf = conf_template;
        images_set_geometry(&cnt->imgs, W, H, VIDEO_PALETTE_YUV420P);
        cnt->conf.stream_maxrate = FPS;
        cnt->conf.stream_quality = 50;
        cnt->conf.stream_localhost = 1;
        for (int i = 0; i < 5 && cnt->stream.clients.socket < 0; i++) {
            cnt->conf.stream_port = kt::free_port();
            stream_init(cnt);
        }
    }
    ~camera()
    {
        if (cnt->stream.clients.socket >= 0)
            stream_stop(cnt);
        delete cnt;
    }
    // The frame loop's pacing: one stream_put per frame time.
    void run(double secs)
    {
        auto period = std::chrono::microseconds(1000000 / FPS);
        auto t0 = std::chrono::steady_clock::now();
        auto next = t0;
        auto end = t0 + std::chrono::duration<double>(secs);
        while (std::chrono::steady_clock::now() < end) {
            auto a = std::chrono::steady_clock::now();
            if (!pictures.empty()) {
                // a band that moves, so that no frame is the one before
                for (int y = 0; y < 16; y++)
                    memset(frame.data() + (size_t)y * W + (frames * 8) % (W - 32), (int)frames * 7, 32);
                char name[4096];
                snprintf(name, sizeof name, "%s/%ld.jpg", pictures.c_str(), frames);
                put_picture(cnt, nullptr, name, frame.data(), FILETYPE_PICTURE);
            }
            stream_put(cnt, nullptr, frame.data());
            double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
            put_sum_us += us;
            put_max_us = std::max(put_max_us, us);
            frames++;
            next += period;
            std::this_thread::sleep_until(next);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// Drains every client socket and counts its bytes.
struct readers {
    std::vector<int> fds;
    std::vector<long> bytes;
    size_t stuck = 0; // the first `stuck` clients never read
    std::atomic<bool> stop{false};
    std::thread t;
    void start()
    {
        bytes.assign(fds.size(), 0);
        t = std::thread([this] {
            std::vector<pollfd> p(fds.size());
            for (size_t i = 0; i < fds.size(); i++)
                p[i] = {i < stuck ? -1 : fds[i], POLLIN, 0};
            std::vector<char> buf(1 << 16);
            while (!stop) {
                if (poll(p.data(), p.size(), 20) <= 0)
                    continue;
                for (size_t i = 0; i < p.size(); i++) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = recv(p[i].fd, buf.data(), buf.size(), 0);
                    if (n > 0)
                        bytes[i] += n;
                    else if (n == 0 || (errno != EAGAIN && errno != EINPROGRESS))
                        p[i].fd = -1; // closed or refused
                }
            }
        });
    }
    ~readers()
    {
        stop = true;
        if (t.joinable())
            t.join();
        for (int fd : fds)
            close(fd);
    }
};

void BM_StreamLoop(benchmark::State& state)
{
    set_log_level(WRN);
    const int ncameras = (int)state.range(0);
    const int clients_per_camera = (int)state.range(1);
    const int stuck = (int)state.range(2);
    for (auto _ : state) {
        std::vector<std::unique_ptr<camera>> cams;
        for (int i = 0; i < ncameras; i++)
            cams.push_back(std::make_unique<camera>());
        readers r;
        r.stuck = (size_t)stuck;
        for (auto& c : cams)
            for (int i = 0; i < clients_per_camera; i++)
                // Queued or refused later; a stuck client reads into a small window.
                r.fds.push_back(kt::connect_local(c->cnt->conf.stream_port,
                                                  r.fds.size() < (size_t)stuck ? 4096 : 0, true));
        r.start();
        long e0 = encodes;
        const double cpu0 = bench::process_cpu_seconds();
        std::vector<std::thread> loops;
        for (auto& c : cams)
            loops.emplace_back([&c] { c->run(SECONDS); });
        for (auto& t : loops)
            t.join();
        long enc = encodes - e0;
        const double cpu = bench::process_cpu_seconds() - cpu0;

        long frames = 0, served = 0;
        double secs = 0, put_sum = 0, put_max = 0;
        for (auto& c : cams) {
            frames += c->frames;
            secs = std::max(secs, c->seconds);
            put_sum += c->put_sum_us;
            put_max = std::max(put_max, c->put_max_us);
            served += c->cnt->stream.count;
        }
        // A fast client is one that was served (it received more than the header).
        std::vector<long> got;
        for (size_t i = r.stuck; i < r.bytes.size(); i++)
            if (r.bytes[i] > 1000)
                got.push_back(r.bytes[i]);
        std::sort(got.begin(), got.end());
        double fps = (double)frames / ncameras / secs;
        state.counters["fps_per_camera"] = fps;
        state.counters["loss_pct"] = 100.0 * (1.0 - fps / FPS);
        state.counters["frames"] = (double)frames;
        state.counters["encodes"] = (double)enc;
        state.counters["served_clients"] = (double)served;
        state.counters["put_us_mean"] = put_sum / (double)frames;
        state.counters["put_us_max"] = put_max;
        // the camera loops' and the readers' CPU together, per frame of all cameras
        state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / (double)frames : 0;
        if (!got.empty()) {
            state.counters["client_kB_min"] = got.front() / 1024.0;
            state.counters["client_kB_median"] = got[got.size() / 2] / 1024.0;
            state.counters["client_kB_max"] = got.back() / 1024.0;
        }
    }
}

// One camera at 25 frames a second saving every frame as a picture and streaming it to
// one client, at one quality for both (one encode a frame) or at two (two encodes).
void BM_PicturesAndStream(benchmark::State& state)
{
    set_log_level(WRN);
    const bool one_quality = state.range(0) != 0;
    for (auto _ : state) {
        char tmpl[] = "/tmp/kestal-bench-pictures-XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("no temporary folder");
            return;
        }
        camera cam;
        cam.pictures = tmpl;
        cam.cnt->conf.quality = 75;
        cam.cnt->conf.stream_quality = one_quality ? 75 : 50;
        cam.cnt->conf.filepath = mystrdup(tmpl);
        cam.cnt->outputs.new_img = 1;                            // output_pictures on
        cam.cnt->events.event_nr = cam.cnt->events.prev_event = 1;     // during an event
        readers r;
        r.fds.push_back(kt::connect_local(cam.cnt->conf.stream_port, 0, true));
        r.start();
        const long e0 = encodes;
        const double cpu0 = bench::process_cpu_seconds();
        cam.run(SECONDS);
        const double cpu = bench::process_cpu_seconds() - cpu0;
        state.counters["stream_encodes"] = (double)(encodes - e0);
        state.counters["shared_encodes"] = (double)jpeg_kept_encodes(cam.cnt);
        state.counters["frames"] = (double)cam.frames;
        state.counters["client_kB"] = r.bytes.empty() ? 0 : r.bytes[0] / 1024.0;
        state.counters["cpu_ms_per_frame"] = cam.frames ? 1000.0 * cpu / (double)cam.frames : 0;
        free(cam.cnt->conf.filepath);
        cam.cnt->conf.filepath = nullptr;
        std::string rm = std::string("rm -rf '") + tmpl + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", tmpl);
    }
}

} // namespace

BENCHMARK(BM_PicturesAndStream)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"one_quality"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// {cameras, clients per camera, clients that never read}. {1, 0, 0} is the reference.
BENCHMARK(BM_StreamLoop)
    ->Args({1, 0, 0})
    ->Args({1, 100, 0})
    ->Args({1, 100, 5})
    ->Args({10, 0, 0})
    ->Args({10, 10, 0})
    ->ArgNames({"cameras", "clients", "stuck"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
