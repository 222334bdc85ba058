/*
 * Plays a clip to one or more camera contexts in this process, under a simulated clock. For each
 * turn play_direct picks a frame, renders it, puts it through JPEG and back, and hands the same
 * YUV picture to every camera's turn(), which takes the loop steps in a fixed order and notes when
 * events start and end. Those times then go to judge() for the verdicts. A camera is built from a
 * configuration file in its own temporary folder, and its context comes from that loaded
 * configuration, so it is unusable once the configuration is dropped. Loading and dropping are
 * serialised by one process-wide lock, as cameras may be made on several threads.
 */
#include "scene_direct.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

#include <algorithm>
#include <mutex>

#include "alg/alg.h"
#include "base/helpers.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/camera_loop.h"
#include "core/event_control.h"
#include "core/image_ring.h"
#include "loaded_conf.h"
#include "test_util.h"

namespace scenes {

namespace {

// Loading a configuration uses the reader's process-wide state.
std::mutex& conf_lock()
{
    static std::mutex m;
    return m;
}

// A fixed day, so that runs do not depend on the clock.
constexpr int64_t BASE_US = 1700000000LL * 1000000;

// Turns a JPEG into planar YUV 4:2:0: libjpeg delivers full-resolution YCbCr rows, luma is copied,
// and each 2x2 block of chroma is averaged. For 640x480 that is 307200 bytes of Y, then 76800 of U
// and 76800 of V. Width and height must be even.
void decode_jpeg(const std::string& jpeg, std::vector<unsigned char>& yuv)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char*)jpeg.data(), (unsigned long)jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Must stand between reading the header, which sets the defaults, and starting the
    // decompression. The default for a colour JPEG is RGB, which would cost a conversion and put
    // the wrong values in the planes.
    d.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&d);
    const int w = (int)d.output_width, h = (int)d.output_height;
    std::vector<unsigned char> rows((size_t)w * h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = rows.data() + (size_t)d.output_scanline * w * 3;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    yuv.resize((size_t)w * h * 3 / 2);
    for (int i = 0; i < w * h; i++)
        yuv[i] = rows[(size_t)i * 3];
    unsigned char* u = yuv.data() + w * h;
    unsigned char* v = u + w * h / 4;
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            // Adding 2 before dividing by 4 rounds to nearest: 100, 101, 101, 101 sum to 403 and
            // give 101, not 100.
            int su = 0, sv = 0;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++) {
                    const size_t i = ((size_t)(2 * y + dy) * w + 2 * x + dx) * 3;
                    su += rows[i + 1];
                    sv += rows[i + 2];
                }
            u[y * (w / 2) + x] = (unsigned char)((su + 2) / 4);
            v[y * (w / 2) + x] = (unsigned char)((sv + 2) / 4);
        }
}

// Binary PGM of one byte a pixel. A YUV 4:2:0 picture can be passed as it is, since its Y plane
// comes first and only w * h bytes are read.
void write_pgm(const std::string& path, const unsigned char* luma, int w, int h)
{
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    pgm.append((const char*)luma, (size_t)w * h);
    kt::write_file(path, pgm);
}

} // namespace

void camera_picture(const Clip& clip, int frame, std::vector<unsigned char>& yuv)
{
    std::vector<unsigned char> ycc;
    render_ycc(clip, frame, ycc);
    decode_jpeg(encode_jpeg(ycc), yuv);
}

// What the camera needs kept for its lifetime. `first` holds until the first turn has set the
// reference picture.
struct DirectCamera::Loaded {
    kt::TempDir dir;
    std::unique_ptr<kt::LoadedConf> conf;
    bool first = true;
};

DirectCamera::DirectCamera(const std::string& options, double phase)
    : loaded_(new Loaded), ls_(new loop_state), phase_us_(llround(phase * 1e6))
{
    const std::string path = loaded_->dir.file("kestal.conf");
    kt::write_file(path, std::string(SET_OPTIONS) + "quiet on\ntarget_dir " +
                             loaded_->dir.file("out") + "\n" + options + "\n");
    {
        // Held for the load only, so the rest of the set-up can run at the same time on other
        // threads.
        std::lock_guard<std::mutex> g(conf_lock());
        loaded_->conf.reset(new kt::LoadedConf({"-c", path}));
    }
    cnt_ = (*loaded_->conf)[0];
    context& c = *cnt_;
    c.threadnr = 1;
    // the camera thread's set-up (kestal_init) for a 640x480 network camera
    c.currenttime_tm = zalloc<struct tm>(1);
    c.events.eventtime_tm = zalloc<struct tm>(1);
    c.detect.smartmask_speed = 0;
    // Different numbers mean that no event is under way; turn() takes equal ones as an event.
    c.events.event_nr = 1;
    c.events.prev_event = 0;
    camera_limit_options(cnt_);
    images_set_geometry(&c.imgs, WIDTH, HEIGHT, VIDEO_PALETTE_YUV420P);
    c.imgs.image_ring_in = c.imgs.image_ring_out = 0;
    image_ring_resize(cnt_, 1);
    images_alloc(&c.imgs);
    c.detect.noise = c.conf.noise;
    c.detect.threshold = c.conf.max_changes;
    c.detect.moved = 8;
    c.startup_frames = (unsigned int)(c.conf.frame_limit * 2);
    c.video_dev = 0;
    event_nr_ = c.events.event_nr;
    loop_prepare(cnt_, ls_.get());
}

// The loop state, ring and images are released while the context still exists; dropping the
// configuration comes last, under the lock the load takes. The two time structs were allocated by
// the constructor, so they are freed here and their pointers cleared.
DirectCamera::~DirectCamera()
{
    loop_release(ls_.get());
    image_ring_destroy(cnt_);
    images_free(&cnt_->imgs);
    free(cnt_->currenttime_tm);
    free(cnt_->events.eventtime_tm);
    cnt_->currenttime_tm = cnt_->events.eventtime_tm = nullptr;
    std::lock_guard<std::mutex> g(conf_lock());
    loaded_->conf.reset();
}

void DirectCamera::turn(const unsigned char* yuv, double t)
{
    context* cnt = cnt_;
    images* imgs = &cnt->imgs;
    if (loaded_->first) {
        // the first picture, before the first turn, is the reference
        memcpy(imgs->image_virgin, yuv, (size_t)imgs->size);
        alg_update_reference_frame(cnt, REFERENCE_RESET);
        loaded_->first = false;
    }
    // With phase 0.45, t = 0.5 falls at 0.95 s and t = 0.6 at 1.05 s, so a new whole second starts
    // at 0.6, 1.6 and so on. The large base keeps the sum positive for negative t, so the division
    // below still rounds down.
    const int64_t us = BASE_US + phase_us_ + llround(t * 1e6);
    loop_turn_begin(cnt, ls_.get(), (time_t)(us / 1000000), us);
    // loop_turn_begin decides whether this turn takes a picture; the outputs and the close below
    // run either way.
    if (ls_->get_image) {
        loop_frame_begin(cnt, ls_.get());
        image_data* e = cnt->current_image;
        memcpy(e->image, yuv, (size_t)imgs->size);
        memcpy(imgs->image_virgin, yuv, (size_t)imgs->size);
        detection_steps(cnt, ls_.get());
        if (cnt->process_thisframe) {
            // Noted straight after detection, before the overlay and event steps run.
            diffs.push_back({t, e->diffs, cnt->detect.noise});
            if (!dump_dir.empty() && t >= dump_from && t <= dump_to) {
                char name[64];
                // Padded to seven characters so that names sort by time within the clip: 12.3
                // gives 00012.3.
                snprintf(name, sizeof(name), "/%07.1f", t);
                write_pgm(dump_dir + name + "-frame.pgm", yuv, imgs->width, imgs->height);
                write_pgm(dump_dir + name + "-out.pgm", imgs->out, imgs->width, imgs->height);
                write_pgm(dump_dir + name + "-ref.pgm", imgs->ref, imgs->width, imgs->height);
            }
        }
        loop_frame_overlays(cnt, ls_.get());
        event_steps(cnt, ls_.get());
        loop_frame_end(cnt, ls_.get());
    }
    loop_turn_outputs(cnt, ls_.get());
    loop_turn_close(cnt, ls_.get());

    // The numbers 1 and 0 mean idle, 1 and 1 an event under way, 2 and 1 that event over. An end
    // is therefore seen by the event number moving on, a start by the two becoming equal.
    const bool in_event = cnt->events.event_nr == cnt->events.prev_event;
    if (in_event_ && cnt->events.event_nr != event_nr_)
        ends.push_back(t);
    if (in_event && !in_event_)
        starts.push_back(t);
    in_event_ = in_event;
    event_nr_ = cnt->events.event_nr;
}

std::vector<Verdict> play_direct(const Clip& clip, const std::vector<Column>& columns, double lead,
                                 double tail, double phase,
                                 std::vector<std::unique_ptr<DirectCamera>>* cameras,
                                 const std::string& dump, double dump_from, double dump_to,
                                 double jitter)
{
    std::vector<std::unique_ptr<DirectCamera>> cams;
    for (const Column& c : columns)
        cams.emplace_back(new DirectCamera(c.options, phase));
    if (!dump.empty() && !cams.empty()) {
        cams[0]->dump_dir = dump;
        cams[0]->dump_from = dump_from;
        cams[0]->dump_to = dump_to;
    }
    std::vector<unsigned char> yuv;
    const int lead_turns = (int)(lead * FPS), tail_turns = (int)(tail * FPS);
    // Lies below any frame number in use, so the first turn always renders.
    int shown = -1 << 30;
    // An FNV-1a hash of the clip's name seeds the jitter, so each run of a clip repeats the same
    // late and early turns.
    uint32_t late = 2166136261u;
    for (const char* p = clip.name; *p; p++)
        late = (late ^ (unsigned char)*p) * 16777619u;
    for (int n = -lead_turns; n < clip.frames + tail_turns; n++) {
        // Turns past the end keep showing the last frame, which makes the tail.
        int frame = std::min(n, clip.frames - 1);
        if (jitter > 0) {
            // a picture late (the turn repeats the one before) or early (the next)
            late = late * 1664525u + 1013904223u;
            // The upper 24 bits give a value from 0 up to but not including 1; the low bits of
            // such a generator repeat too soon. With jitter 0.1, values below 0.05 take the frame
            // before and those from 0.05 to 0.1 the one after.
            const double u = (late >> 8) / 16777216.0;
            if (u < jitter / 2)
                frame = std::max(-lead_turns, frame - 1);
            else if (u < jitter)
                frame = std::min(clip.frames - 1, frame + 1);
        }
        // Rendering and the JPEG round trip are done once for all cameras, and not again while the
        // frame stays the same.
        if (frame != shown) {
            camera_picture(clip, frame, yuv);
            shown = frame;
        }
        // Time follows the turn and not the frame, so a jittered picture still arrives at its
        // turn's regular time.
        for (auto& c : cams)
            c->turn(yuv.data(), n / (double)FPS);
    }
    std::vector<Verdict> v;
    for (auto& c : cams)
        v.push_back(judge(clip, c->starts, c->ends, [](int k) { return k / (double)FPS; }));
    // Moved out only after judging; without a taker the cameras are destroyed on return.
    if (cameras)
        *cameras = std::move(cams);
    return v;
}

} // namespace scenes
