// vivid_probe: drives the capture code against a real Video4Linux2 driver (the kernel's
// vivid test driver, inside the qemu guest of vivid_test.sh) and prints one result
// line per check; the exit status is the number of failed checks.
//
//   vivid_probe DEVICE LOGFILE formats INPUT      capture in YUYV, UYVY, YU12 and 422P
//   vivid_probe DEVICE LOGFILE share INPUT INPUT  two cameras on two inputs in turn
//   vivid_probe DEVICE LOGFILE match INPUT PALETTE NAME REF.yuv YMAX CMAX
//                        capture with palette index PALETTE and compare the frame with
//                        REF.yuv, another program's 640x480 YUV 4:2:0 conversion of the
//                        same picture: the mean differences of luma and of each chroma
//                        plane must stay below YMAX and CMAX
//   vivid_probe - LOGFILE compare NAME A.yuv B.yuv YMAX CMAX ROWS
//                        the same comparison of two 640x480 YUV 4:2:0 files, over their
//                        top ROWS rows
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "video/video_common.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, const char* detail = "")
{
    printf("%s %s %s\n", ok ? "PASS" : "FAIL", what, detail);
    fflush(stdout);
    if (!ok)
        failures++;
}

struct camera {
    std::unique_ptr<context> cnt = std::make_unique<context>();
    std::vector<unsigned char> frame, common;
};

camera make_camera(const char* device, int threadnr, int input, int palette)
{
    camera c;
    context* cnt = c.cnt.get();
    cnt->threadnr = threadnr;
    cnt->conf.video_device = const_cast<char*>(device);
    cnt->conf.width = 640;
    cnt->conf.height = 480;
    cnt->conf.input = input;
    cnt->conf.v4l2_palette = palette;
    cnt->conf.roundrobin_frames = 1;
    cnt->conf.roundrobin_skip = 1;
    cnt->conf.power_line_frequency = -1;
    cnt->conf.frame_limit = 10;
    cnt->video_dev = vid_start(cnt);
    if (cnt->video_dev >= 0) {
        c.frame.assign(cnt->imgs.size, 0);
        c.common.assign((size_t)cnt->imgs.width * cnt->imgs.height * 3, 0);
        cnt->imgs.image_virgin = c.frame.data();
        cnt->imgs.common_buffer = c.common.data();
        cnt->rotate_data.cap_width = cnt->imgs.width;
        cnt->rotate_data.cap_height = cnt->imgs.height;
    }
    return c;
}

// Distinct luma values in the frame: the vivid test pattern has many, a frame the
// conversion left alone has one.
int distinct_luma(const camera& c)
{
    bool seen[256] = {};
    int n = 0;
    for (int i = 0; i < c.cnt->imgs.motionsize; i++)
        if (!seen[c.frame[i]]) {
            seen[c.frame[i]] = true;
            n++;
        }
    return n;
}

void formats(const char* device, int input)
{
    const struct {
        int palette;
        const char* name;
    } palettes[] = {{15, "YUYV"}, {14, "UYVY"}, {17, "YU12"}, {16, "422P"}};
    for (auto& p : palettes) {
        camera c = make_camera(device, 1, input, p.palette);
        char what[64], detail[128];
        snprintf(what, sizeof what, "start-%s", p.name);
        check(c.cnt->video_dev >= 0, what);
        if (c.cnt->video_dev < 0)
            continue;
        int good = 0;
        for (int i = 0; i < 5; i++)
            good += vid_next(c.cnt.get(), c.frame.data()) == 0;
        snprintf(what, sizeof what, "capture-%s", p.name);
        snprintf(detail, sizeof detail, "%d/5 frames, %dx%d, %d luma values", good,
                 c.cnt->imgs.width, c.cnt->imgs.height, distinct_luma(c));
        // the test pattern has bars of several levels; one level means no conversion
        check(good == 5 && distinct_luma(c) >= 4, what, detail);
        vid_close(c.cnt.get());
    }
}

void share(const char* device, int in1, int in2)
{
    camera a = make_camera(device, 1, in1, 15);
    camera b = make_camera(device, 2, in2, 15);
    check(a.cnt->video_dev >= 0 && b.cnt->video_dev == a.cnt->video_dev, "share-one-device");
    if (a.cnt->video_dev < 0 || b.cnt->video_dev < 0)
        return;
    std::mutex m;
    std::vector<int> order;
    int bad = 0;
    auto run = [&](camera* c) {
        for (int i = 0; i < 8; i++) {
            int r = vid_next(c->cnt.get(), c->frame.data());
            std::lock_guard<std::mutex> lk(m);
            order.push_back(c->cnt->threadnr);
            bad += r != 0;
            usleep(5000);
        }
    };
    std::thread ta(run, &a), tb(run, &b);
    ta.join();
    tb.join();
    int alternations = 0;
    for (size_t i = 1; i < order.size(); i++)
        alternations += order[i] != order[i - 1];
    char detail[64];
    snprintf(detail, sizeof detail, "%zu captures, %d failed, %d alternations", order.size(), bad,
             alternations);
    check(bad == 0 && alternations >= 4, "share-turns", detail);
    check(a.cnt->conf.input == in1 && b.cnt->conf.input == in2, "share-inputs-kept");
    vid_close(a.cnt.get());
    vid_close(b.cnt.get());
}

bool read_file(const char* path, std::vector<unsigned char>* out)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// Mean absolute difference of `n` bytes.
double mean_diff(const unsigned char* a, const unsigned char* b, size_t n)
{
    unsigned long sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += (unsigned long)abs((int)a[i] - (int)b[i]);
    return n ? (double)sum / n : 0;
}

void match(const char* device, int input, int palette, const char* name, const char* ref_path,
           double ymax, double cmax)
{
    char what[64], detail[160];
    snprintf(what, sizeof what, "match-%s", name);
    std::vector<unsigned char> ref;
    if (!read_file(ref_path, &ref) || ref.size() != 640 * 480 * 3 / 2) {
        check(false, what, "no reference frame");
        return;
    }
    camera c = make_camera(device, 1, input, palette);
    if (c.cnt->video_dev < 0) {
        check(false, what, "the device did not start");
        return;
    }
    // the first frames of a stream may still be the driver's start-up ones
    int good = 0;
    for (int i = 0; i < 4; i++)
        good += vid_next(c.cnt.get(), c.frame.data()) == 0;
    const size_t ny = 640 * 480, nc = ny / 4;
    // kept beside the log, for a look at what differs
    std::string got = std::string(ref_path) + ".got";
    if (FILE* f = fopen(got.c_str(), "wb")) {
        fwrite(c.frame.data(), 1, ny + 2 * nc, f);
        fclose(f);
    }
    double dy = mean_diff(c.frame.data(), ref.data(), ny);
    double du = mean_diff(c.frame.data() + ny, ref.data() + ny, nc);
    double dv = mean_diff(c.frame.data() + ny + nc, ref.data() + ny + nc, nc);
    snprintf(detail, sizeof detail, "%d/4 frames, mean difference Y %.2f Cb %.2f Cr %.2f", good,
             dy, du, dv);
    check(good == 4 && dy < ymax && du < cmax && dv < cmax, what, detail);
    vid_close(c.cnt.get());
}

void compare(const char* name, const char* a_path, const char* b_path, double ymax,
             double cmax, int rows)
{
    char what[64], detail[160];
    snprintf(what, sizeof what, "compare-%s", name);
    std::vector<unsigned char> a, b;
    const size_t ny = 640 * 480, nc = ny / 4;
    if (!read_file(a_path, &a) || !read_file(b_path, &b) || a.size() < ny + 2 * nc ||
        b.size() < ny + 2 * nc || rows <= 0 || rows > 480) {
        check(false, what, "a frame is missing or short");
        return;
    }
    // the last frame of each file
    const unsigned char* fa = a.data() + a.size() - (ny + 2 * nc);
    const unsigned char* fb = b.data() + b.size() - (ny + 2 * nc);
    const size_t ry = (size_t)rows * 640, rc = (size_t)(rows / 2) * 320;
    double dy = mean_diff(fa, fb, ry);
    double du = mean_diff(fa + ny, fb + ny, rc);
    double dv = mean_diff(fa + ny + nc, fb + ny + nc, rc);
    snprintf(detail, sizeof detail, "mean difference Y %.2f Cb %.2f Cr %.2f", dy, du, dv);
    check(dy < ymax && du < cmax && dv < cmax, what, detail);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr,
                "usage: %s DEVICE LOGFILE formats INPUT | share INPUT INPUT | "
                "match INPUT PALETTE NAME REF YMAX CMAX | compare NAME A B YMAX CMAX ROWS\n",
                argv[0]);
        return 100;
    }
    set_logfile(argv[2]);
    set_log_level(INF);
    vid_init();
    if (strcmp(argv[3], "formats") == 0)
        formats(argv[1], atoi(argv[4]));
    else if (strcmp(argv[3], "share") == 0 && argc >= 6)
        share(argv[1], atoi(argv[4]), atoi(argv[5]));
    else if (strcmp(argv[3], "compare") == 0 && argc >= 10)
        compare(argv[4], argv[5], argv[6], atof(argv[7]), atof(argv[8]), atoi(argv[9]));
    else if (strcmp(argv[3], "match") == 0 && argc >= 10)
        match(argv[1], atoi(argv[4]), atoi(argv[5]), argv[6], argv[7], atof(argv[8]),
              atof(argv[9]));
    else
        return 100;
    vid_cleanup();
    return failures;
}
