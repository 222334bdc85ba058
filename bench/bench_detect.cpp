// Speed of the detection step on luma planes of a textured scene with a moving object,
// each case beside its reference in the same run:
//   BM_bandwidth           reads two planes and writes one: the memory-traffic floor
//   BM_diff_standard(_mask), BM_update_reference(_cold, _quiet)   against BM_bandwidth
//   BM_update_reference    also against BM_bandwidth_after_detect, the same floor where
//                          the detection step before the update has left the caches
//   BM_detect              comparison, despeckle "EedDl" with labelling, location and
//                          reference update, against
//   BM_opencv_detect       the same chain in OpenCV on one thread
//   BM_detect_scene        the same chain with the scene detection (scene_filter: light
//                          model, noise per area, object filter), against BM_detect: its
//                          added work. BM_detect_scene_light has the light change at every
//                          frame, so that the reference is relit each time.
//   BM_noise_tune          the noise tuning of a quiet frame, against
//   BM_read_frame          one read of the frame's luma plane
//   BM_detect_step         the detection step as the frame loop runs it on a quiet scene,
//                          frame after frame: the sampled pre-check (and what follows
//                          when it sees change), the reference update, and the noise
//                          tuning on the first frame of every second (25 frames). Against
//                          the memory traffic it must move, at BM_bandwidth's rate: per
//                          frame the frame and the reference read and the reference
//                          written (BM_bandwidth's three planes), and once a second the
//                          tuning's read of both.
// A one-line summary of the ratios follows the run, of each case's median when it runs
// with --benchmark_repetitions (on standard error with --benchmark_format=json or csv).
// The noise level is the default 32.
// KESTAL_BENCH_NO_BLOCKS=1 runs the reference update without imgs.ref_dyn_blocks.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "alg/alg.h"
#include "alg/alg_despeckle.h"
#include "alg/alg_locate.h"
#include "alg/alg_tune.h"
#include "alg/alg_scene.h"
#include "alg_fixture.h"
#include "bench_report.h"
#include "camera/context.h"

namespace {

constexpr int SEQ = 16; // frames of the moving object, played in a loop
constexpr int STEP_RATE = 25; // frames a second of the detection step case

// A scene: a textured background with a lit gradient, sensor noise per frame with a hot
// pixel now and then, and a textured ellipse that moves across it; and the background
// alone, still, as a camera's compressed stream shows it: noise of about one level, no
// hot pixels.
struct Scene {
    int w, h, ms;
    std::vector<std::vector<unsigned char>> frames; // SEQ frames, YUV 4:2:0
    std::vector<std::vector<unsigned char>> quiet;  // SEQ frames of the background alone
    std::vector<unsigned char> mask;

    Scene(int width, int height) : w(width), h(height), ms(width * height)
    {
        std::mt19937 rng(width * 7 + height);
        std::vector<unsigned char> bg(ms);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double v = 70 + 60.0 * x / w + 25 * sin(x * 0.05) * cos(y * 0.07) +
                           10 * sin((x + 2 * y) * 0.31);
                bg[(size_t)y * w + x] = (unsigned char)std::max(0.0, std::min(255.0, v));
            }
        const double rx = w * 0.08, ry = h * 0.12;
        for (int still = 0; still < 2; still++)
            for (int f = 0; f < SEQ; f++) {
                std::vector<unsigned char> fr((size_t)ms * 3 / 2, 128);
                const double cx = w * (0.25 + 0.5 * f / SEQ), cy = h * (0.5 + 0.1 * sin(f * 0.4));
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        int v = bg[(size_t)y * w + x];
                        double ex = (x - cx) / rx, ey = (y - cy) / ry;
                        if (!still && ex * ex + ey * ey < 1.0)
                            v = 200 + (int)(20 * sin(x * 0.2) * sin(y * 0.3));
                        // sensor noise; a compressed stream smooths it to about a level
                        int n = still ? (int)(rng() % 3) - 1 : (int)(rng() % 7) - 3;
                        if (!still && rng() % 2000 == 0)
                            n += (rng() & 1) ? 60 : -60; // a hot pixel now and then
                        v += n;
                        fr[(size_t)y * w + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
                    }
                (still ? quiet : frames).push_back(std::move(fr));
            }
        mask.resize(ms);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                mask[(size_t)y * w + x] = y < h / 10 ? 0 : (x < w / 8 ? 128 : 255);
    }
};

std::map<std::pair<int, int>, std::unique_ptr<Scene>> scenes;
Scene& scene(int w, int h)
{
    auto& s = scenes[{w, h}];
    if (!s)
        s.reset(new Scene(w, h));
    return *s;
}

// A camera context with every detection buffer (the alg tests' frame), allocated once per
// case, its reference the scene's first frame.
struct Camera : AlgFrame {
    explicit Camera(Scene& s) : AlgFrame(s.w, s.h)
    {
        std::copy(s.frames[0].begin(), s.frames[0].end(), ref.begin());
        if (getenv("KESTAL_BENCH_NO_BLOCKS"))
            cnt->imgs.ref_dyn_blocks = nullptr;
        set_filter("EedDl");
        cnt->lastrate = 3;
        cnt->events.prev_event = 1;
    }
};

void set_label(benchmark::State& st, int64_t bytes)
{
    st.SetBytesProcessed(st.iterations() * bytes);
}

// ---- the memory-traffic floor: out = average of two planes ----

#if defined(__x86_64__)
__attribute__((target("avx2"))) void avg_planes_avx2(const unsigned char* a, const unsigned char* b,
                                                     unsigned char* o, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32)
        _mm256_storeu_si256((__m256i*)(o + i),
                            _mm256_avg_epu8(_mm256_loadu_si256((const __m256i*)(a + i)),
                                            _mm256_loadu_si256((const __m256i*)(b + i))));
    for (; i < n; i++)
        o[i] = (unsigned char)((a[i] + b[i] + 1) / 2);
}
#endif

void avg_planes(const unsigned char* a, const unsigned char* b, unsigned char* o, int n)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        avg_planes_avx2(a, b, o, n);
        return;
    }
#endif
    for (int i = 0; i < n; i++)
        o[i] = (unsigned char)((a[i] + b[i] + 1) / 2);
}

void BM_bandwidth(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    std::vector<unsigned char> o(s.ms);
    int f = 0;
    for (auto _ : st) {
        avg_planes(s.frames[0].data(), s.frames[(++f) % SEQ].data(), o.data(), s.ms);
        benchmark::DoNotOptimize(o.data());
        benchmark::ClobberMemory();
    }
    set_label(st, 3LL * s.ms);
}

void diff_case(benchmark::State& st, int w, int h, bool with_mask)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    if (with_mask)
        cam.cnt->imgs.mask = s.mask.data();
    int f = 0, diffs = 0;
    for (auto _ : st) {
        diffs = alg_diff_standard(cam.cnt.get(), s.frames[(++f) % SEQ].data());
        benchmark::DoNotOptimize(diffs);
    }
    set_label(st, 3LL * s.ms);
    st.counters["diffs"] = diffs;
}
void BM_diff_standard(benchmark::State& st, int w, int h) { diff_case(st, w, h, false); }
void BM_diff_standard_mask(benchmark::State& st, int w, int h) { diff_case(st, w, h, true); }

// The detection step before the reference update: comparison, despeckle and location of
// a frame; the changed pixels left.
int find_motion(context* c, unsigned char* frame, int w, int h, coord* loc)
{
    c->imgs.image_virgin = frame;
    int diffs = alg_diff_standard(c, frame);
    if (diffs > 0)
        diffs = alg_despeckle(c, diffs);
    alg_locate_center_size(&c->imgs, w, h, loc);
    return diffs;
}

// The share of 32-pixel blocks left holding counters: below one in eight the next update
// reads counters and motion image only where it needs them.
void count_held(benchmark::State& st, const Camera& cam)
{
    int held = 0;
    for (unsigned char b : cam.ref_dyn_blocks)
        held += b != 0;
    st.counters["held"] = (double)held / (double)cam.ref_dyn_blocks.size();
}

// The update as the detection step runs it: after the comparison, despeckle and location
// of the same frame (outside the timing), its counters carried from frame to frame. The
// clock's pause costs about a microsecond an iteration, counted against the update.
void BM_update_reference(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    coord loc;
    int f = 0;
    for (auto _ : st) {
        st.PauseTiming();
        find_motion(c, s.frames[(++f) % SEQ].data(), w, h, &loc);
        st.ResumeTiming();
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    }
    set_label(st, 3LL * s.ms);
    count_held(st, cam);
}

// The memory-traffic floor where the update as run finds its planes: after the
// comparison, despeckle and location of a frame, reads the reference and the frame and
// writes a plane. The camera's own update runs outside the timing, before the next
// frame's detection, so that every frame finds the reference, counters and caches as
// BM_update_reference does.
void BM_bandwidth_after_detect(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    std::vector<unsigned char> o(s.ms);
    coord loc;
    int f = 0;
    for (auto _ : st) {
        st.PauseTiming();
        if (f > 0)
            alg_update_reference_frame(c, REFERENCE_UPDATE);
        unsigned char* frame = s.frames[(++f) % SEQ].data();
        find_motion(c, frame, w, h, &loc);
        st.ResumeTiming();
        avg_planes(c->imgs.ref, frame, o.data(), s.ms);
        benchmark::DoNotOptimize(o.data());
        benchmark::ClobberMemory();
    }
    set_label(st, 3LL * s.ms);
}

void BM_update_reference_cold(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    // A harder case than the camera loop's: each frame's motion image is made once,
    // before the timing, in the order of the scene; the update then plays the scene in
    // that order, its counters carried from frame to frame, with frames and motion
    // images that are no longer in the caches.
    std::vector<std::vector<unsigned char>> outs(SEQ);
    for (int f = 0; f < SEQ; f++) {
        c->imgs.image_virgin = s.frames[f].data();
        alg_diff_standard(c, s.frames[f].data());
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        outs[f].assign(c->imgs.out, c->imgs.out + s.ms);
    }
    int f = 0;
    for (auto _ : st) {
        f = (f + 1) % SEQ;
        c->imgs.image_virgin = s.frames[f].data();
        c->imgs.out = outs[f].data();
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    }
    set_label(st, 3LL * s.ms);
    count_held(st, cam);
}

// A still scene: every pixel follows the frame at once.
void BM_update_reference_quiet(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    c->imgs.image_virgin = s.frames[0].data();
    alg_update_reference_frame(c, REFERENCE_RESET);
    for (auto _ : st) {
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    }
    set_label(st, 3LL * s.ms);
}

// ---- the noise tuning and the detection step of a quiet scene ----

#if defined(__x86_64__)
__attribute__((target("avx2"))) long long sum_plane_avx2(const unsigned char* p, int n)
{
    __m256i acc = _mm256_setzero_si256();
    int i = 0;
    for (; i + 32 <= n; i += 32)
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256((const __m256i*)(p + i)),
                                                    _mm256_setzero_si256()));
    long long s = _mm256_extract_epi64(acc, 0) + _mm256_extract_epi64(acc, 1) +
                  _mm256_extract_epi64(acc, 2) + _mm256_extract_epi64(acc, 3);
    for (; i < n; i++)
        s += p[i];
    return s;
}
#endif

// The sum of the bytes of a plane: one read of it, at the vector width the tuning has.
long long sum_plane(const unsigned char* p, int n)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return sum_plane_avx2(p, n);
#endif
    long long s = 0;
    for (int i = 0; i < n; i++)
        s += p[i];
    return s;
}

void BM_read_frame(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    int f = 0;
    long long sum = 0;
    for (auto _ : st) {
        sum += sum_plane(s.quiet[(++f) % SEQ].data(), s.ms);
        benchmark::DoNotOptimize(sum);
    }
    set_label(st, (int64_t)s.ms);
}

// The tuning of a quiet frame against its reference, with every pixel active (the
// smart mask off), as the frame loop runs it once a second.
void BM_noise_tune(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    std::copy(s.quiet[0].begin(), s.quiet[0].end(), cam.ref.begin());
    context* c = cam.cnt.get();
    int f = 0;
    for (auto _ : st) {
        c->detect.noise = 32;
        alg_noise_tune(c, s.quiet[(++f) % SEQ].data());
        benchmark::DoNotOptimize(c->detect.noise);
    }
    set_label(st, 2LL * s.ms);
    st.counters["noise"] = c->detect.noise;
}

// The detection step on a quiet scene, frame after frame, as the frame loop runs it
// with noise_tune on (the default): the pre-check, the full comparison and despeckle
// only when it sees change, the noise tuning on the first frame of each second when the
// frame shows no motion, the reference update on every frame. Each frame comes into
// imgs.image_virgin by a copy before the timing, as the frame loop takes it from the
// camera (about a microsecond an iteration for the clock's pause counts against the
// step).
void BM_detect_step(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    unsigned char* frame = cam.virgin.data();
    std::copy(s.quiet[0].begin(), s.quiet[0].end(), frame);
    alg_update_reference_frame(c, REFERENCE_RESET);
    int f = 0;
    long long tuned = 0, compared = 0, frames = 0;
    for (auto _ : st) {
        st.PauseTiming();
        memcpy(frame, s.quiet[f % SEQ].data(), (size_t)s.ms * 3 / 2);
        st.ResumeTiming();
        int diffs = alg_diff(c, frame);
        if (diffs > 0) {
            compared++;
            diffs = alg_despeckle(c, diffs);
        }
        if (f % STEP_RATE == 0 && diffs <= c->detect.threshold) {
            alg_noise_tune(c, frame);
            tuned++;
        }
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::DoNotOptimize(diffs);
        benchmark::ClobberMemory();
        f++;
        frames++;
    }
    set_label(st, 3LL * s.ms);
    st.counters["tuned"] = frames ? (double)tuned / frames : 0;
    st.counters["compared"] = frames ? (double)compared / frames : 0;
    st.counters["noise"] = c->detect.noise;
}

// ---- the whole detection step ----

void BM_detect(benchmark::State& st, int w, int h)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    coord loc;
    int f = 0;
    long long labels = 0, frames = 0;
    for (auto _ : st) {
        int diffs = find_motion(c, s.frames[(++f) % SEQ].data(), w, h, &loc);
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::DoNotOptimize(diffs);
        benchmark::DoNotOptimize(loc);
        labels += cam.img.total_labels;
        frames++;
    }
    set_label(st, (int64_t)s.ms);
    st.counters["labels"] = frames ? (double)labels / frames : 0;
}

// The chain of BM_detect with the scene options: the scene comparison in place of the
// plain one, the object filter after despeckle. With `light_steps`, every frame is a
// little brighter or darker than the one before, so that the light model relights the
// reference each time (the heaviest case).
void detect_scene_case(benchmark::State& st, int w, int h, bool light_steps)
{
    Scene& s = scene(w, h);
    Camera cam(s);
    context* c = cam.cnt.get();
    c->conf.scene_filter = 1;
    c->conf.scene_object_size = 100;
    c->conf.scene_object_frames = 3;
    c->conf.scene_hold = 40;
    c->lastrate = 10;
    const scene_parts parts = alg_scene_parts(c);
    // the scene's frames at two exposures, 12% apart
    std::vector<std::vector<unsigned char>> dim(SEQ);
    for (int f = 0; f < SEQ; f++) {
        dim[f] = s.frames[f];
        for (int i = 0; i < s.ms; i++)
            dim[f][i] = (unsigned char)(dim[f][i] * 7 / 8);
    }
    coord loc;
    int f = 0;
    long long objects = 0, frames = 0, changed = 0;
    double compare = 0; // seconds in the scene comparison
    auto now = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    };
    for (auto _ : st) {
        ++f;
        unsigned char* frame = light_steps && (f & 1) ? dim[f % SEQ].data() : s.frames[f % SEQ].data();
        c->imgs.image_virgin = frame;
        const double t0 = now();
        int diffs = alg_scene_diff(c, parts, frame);
        compare += now() - t0;
        changed += diffs;
        if (diffs > 0)
            diffs = alg_despeckle(c, diffs);
        diffs = alg_scene_objects(c, parts, diffs, true);
        alg_locate_center_size(&c->imgs, w, h, &loc);
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        benchmark::DoNotOptimize(diffs);
        benchmark::DoNotOptimize(loc);
        objects += diffs > 0;
        frames++;
    }
    set_label(st, (int64_t)s.ms);
    st.counters["objects"] = frames ? (double)objects / frames : 0;
    // the comparison's share, and what the steps after it have to work on: the changed
    // pixels a frame (more of them where the relit reference does not meet the frame's
    // light exactly)
    st.counters["compare_us"] = frames ? compare * 1e6 / frames : 0;
    st.counters["changed"] = frames ? (double)changed / frames : 0;
}
void BM_detect_scene(benchmark::State& st, int w, int h) { detect_scene_case(st, w, h, false); }
void BM_detect_scene_light(benchmark::State& st, int w, int h) { detect_scene_case(st, w, h, true); }

#ifdef HAVE_OPENCV
void BM_opencv_detect(benchmark::State& st, int w, int h)
{
    cv::setNumThreads(1);
    Scene& s = scene(w, h);
    cv::Mat ref8(h, w, CV_8U), reff(h, w, CV_32F), d(h, w, CV_8U), m(h, w, CV_8U),
        m2(h, w, CV_8U), lab(h, w, CV_32S), stats, cents;
    cv::Mat(h, w, CV_8U, s.frames[0].data()).convertTo(reff, CV_32F);
    const cv::Mat rect = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    int f = 0;
    long long labels = 0, frames = 0;
    for (auto _ : st) {
        cv::Mat cur(h, w, CV_8U, s.frames[(++f) % SEQ].data());
        reff.convertTo(ref8, CV_8U);
        cv::absdiff(cur, ref8, d);
        cv::threshold(d, m, 16, 255, cv::THRESH_BINARY);
        cv::erode(m, m2, rect);
        cv::erode(m2, m, cross);
        cv::dilate(m, m2, cross);
        cv::dilate(m2, m, rect);
        int n = cv::connectedComponentsWithStats(m, lab, stats, cents, 4, CV_32S);
        cv::Rect box = cv::boundingRect(m);
        cv::accumulateWeighted(cur, reff, 0.1);
        benchmark::DoNotOptimize(box);
        labels += n - 1;
        frames++;
    }
    set_label(st, (int64_t)s.ms);
    st.counters["labels"] = frames ? (double)labels / frames : 0;
}
#endif

// Names of the form BM_detect/<width>x<height>.
void register_all()
{
    struct {
        const char* name;
        void (*fn)(benchmark::State&, int, int);
    } cases[] = {
        {"BM_bandwidth", BM_bandwidth},
        {"BM_diff_standard", BM_diff_standard},
        {"BM_diff_standard_mask", BM_diff_standard_mask},
        {"BM_update_reference", BM_update_reference},
        {"BM_bandwidth_after_detect", BM_bandwidth_after_detect},
        {"BM_update_reference_cold", BM_update_reference_cold},
        {"BM_update_reference_quiet", BM_update_reference_quiet},
        {"BM_detect", BM_detect},
        {"BM_detect_scene", BM_detect_scene},
        {"BM_detect_scene_light", BM_detect_scene_light},
#ifdef HAVE_OPENCV
        {"BM_opencv_detect", BM_opencv_detect},
#endif
        {"BM_read_frame", BM_read_frame},
        {"BM_noise_tune", BM_noise_tune},
        {"BM_detect_step", BM_detect_step},
    };
    for (auto wh : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
        for (auto& c : cases) {
            std::string name = std::string(c.name) + "/" + std::to_string(wh.first) + "x" +
                               std::to_string(wh.second);
            benchmark::RegisterBenchmark(name.c_str(), c.fn, wh.first, wh.second)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::string line = "ratios:";
    auto time_of = [&](const std::string& name) {
        const bench::case_figures* f = rep.find(name);
        return f ? f->real : 0.0;
    };
    auto add = [&](const char* tag, const char* size, double a, double b) {
        if (a <= 0 || b <= 0)
            return;
        char buf[96];
        snprintf(buf, sizeof(buf), " %s %s %.2fx;", tag, size, a / b);
        line += buf;
    };
    auto ratio = [&](const char* a, const char* b, const char* size, const char* tag) {
        add(tag, size, time_of(std::string(a) + "/" + size), time_of(std::string(b) + "/" + size));
    };
    for (const char* size : {"640x480", "1280x720", "1920x1080"}) {
        ratio("BM_diff_standard", "BM_bandwidth", size, "diff/bw");
        ratio("BM_diff_standard_mask", "BM_bandwidth", size, "diffmask/bw");
        ratio("BM_update_reference", "BM_bandwidth", size, "update/bw");
        ratio("BM_update_reference", "BM_bandwidth_after_detect", size, "update/bw_after_detect");
        ratio("BM_update_reference_cold", "BM_bandwidth", size, "update_cold/bw");
        ratio("BM_update_reference_quiet", "BM_bandwidth", size, "update_quiet/bw");
        ratio("BM_detect", "BM_opencv_detect", size, "detect/opencv");
        ratio("BM_detect_scene", "BM_detect", size, "scene/detect");
        ratio("BM_detect_scene_light", "BM_detect", size, "scene_light/detect");
        ratio("BM_noise_tune", "BM_read_frame", size, "tune/read");
        // the traffic floor of the step: three planes a frame, and two more once a second
        const double bw = time_of(std::string("BM_bandwidth/") + size);
        add("step/traffic", size, time_of(std::string("BM_detect_step/") + size),
            bw * (1.0 + 2.0 / 3.0 / STEP_RATE));
    }
    fprintf(rep.summary(), "%s\n", line.c_str());
    return 0;
}
