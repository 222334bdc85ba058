#include "base/helpers.h"
#include "netcam_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jpeg_encode.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "video/video_common.h"

namespace nt {

static std::string compress(int width, int height, int comps, const std::vector<unsigned char>& px,
                            int sampling, bool jfif, int quality, bool ycc_in)
{
    kt::jpeg_mem_encoder e(width, height, comps, ycc_in ? JCS_YCbCr : JCS_RGB, quality);
    e.c.write_JFIF_header = jfif ? TRUE : FALSE;
    e.luma_sampling(sampling == 444 ? 1 : 2, sampling == 420 ? 2 : 1);
    std::vector<uint8_t> j =
        e.write_rows([&](int y) { return &px[(size_t)y * width * comps]; });
    return std::string(j.begin(), j.end());
}

std::string make_jpeg(int width, int height, int box_x, int box_y, int sampling, bool jfif,
                      int quality)
{
    std::vector<unsigned char> px((size_t)width * height * 3, 100);
    for (int y = box_y; y < box_y + 32 && y < height; y++)
        for (int x = box_x; x < box_x + 32 && x < width; x++)
            for (int k = 0; k < 3; k++)
                px[((size_t)y * width + x) * 3 + k] = 240;
    return compress(width, height, 3, px, sampling, jfif, quality, false);
}

std::string make_progressive_jpeg(int width, int height)
{
    std::vector<unsigned char> px((size_t)width * height * 3, 100);
    for (int y = 8; y < 40 && y < height; y++)
        for (int x = 8; x < 40 && x < width; x++)
            for (int k = 0; k < 3; k++)
                px[((size_t)y * width + x) * 3 + k] = 240;
    kt::jpeg_mem_encoder e(width, height, 3, JCS_RGB, 90);
    jpeg_simple_progression(&e.c);
    std::vector<uint8_t> j = e.write_rows([&](int y) { return &px[(size_t)y * width * 3]; });
    return std::string(j.begin(), j.end());
}

std::string claim_size(std::string jpeg, int width, int height)
{
    // Marker segments after the start of image, up to the start of frame (baseline,
    // extended or progressive): FF Cn, a length, the precision, then height and width,
    // big-endian.
    auto byte = [&](size_t i) { return (unsigned char)jpeg[i]; };
    for (size_t i = 2; i + 9 < jpeg.size() && byte(i) == 0xFF;
         i += 2 + (byte(i + 2) << 8 | byte(i + 3))) {
        unsigned char m = byte(i + 1);
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            jpeg[i + 5] = (char)(height >> 8);
            jpeg[i + 6] = (char)(height & 0xFF);
            jpeg[i + 7] = (char)(width >> 8);
            jpeg[i + 8] = (char)(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header to change";
    return jpeg;
}

std::string make_jpeg_ycc(int width, int height, const std::vector<unsigned char>& ycc)
{
    return compress(width, height, 3, ycc, 444, true, 100, true);
}

std::string mjpg_chunks(const std::string& jpeg)
{
    std::string out;
    for (size_t off = 0; off < jpeg.size(); off += 4096) {
        std::string data = jpeg.substr(off, 4096);
        unsigned char h[48] = {};
        memcpy(h, "MJPG", 4);
        for (int i = 0; i < 4; i++)
            h[4 + i] = (unsigned char)(jpeg.size() >> (8 * i));
        h[16] = (unsigned char)(data.size() & 0xff);
        h[17] = (unsigned char)(data.size() >> 8);
        out += std::string((char*)h, 48) + data;
    }
    return out;
}

Handler faulty_camera(Fault fault)
{
    auto conns = std::make_shared<std::atomic<int>>(0);
    // Large enough to need several receives.
    auto jpeg = std::make_shared<std::string>(make_jpeg(320, 240, 8, 8, 420, true, 100));
    return [fault, conns, jpeg](int fd, const std::string&, const std::atomic<bool>& stop) {
        int conn = (*conns)++;
        const std::string& j = *jpeg;
        std::string half = j.substr(0, j.size() / 2);
        auto part = [&](const std::string& body, bool length) {
            return "--camb\r\nContent-Type: image/jpeg\r\n" +
                   (length ? "Content-Length: " + std::to_string(j.size()) + "\r\n" : "") +
                   "\r\n" + body;
        };
        switch (fault) {
        case Fault::PlainFile:
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(j.size()) + "\r\n\r\n" + j);
            break;
        case Fault::EndlessHeader:
            send_all(fd, "HTTP/1.0 200 OK\r\nX-Pad: ");
            while (!stop && send_all(fd, "a"))
                usleep(20000);
            break;
        case Fault::EndlessHeaderFast: {
            send_all(fd, "HTTP/1.0 200 OK\r\nX-Pad: ");
            std::string pad(4096, 'a');
            while (!stop && send_all(fd, pad)) {
            }
            break;
        }
        case Fault::HalfSingle:
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(j.size()) + "\r\n\r\n" + (conn == 0 ? j : half));
            break;
        case Fault::HalfMultipart:
        case Fault::HalfMultipartBare: {
            bool length = fault == Fault::HalfMultipart;
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                         "boundary=camb\r\n\r\n" +
                             part(j, length) + "\r\n" + part(half, length));
            break;
        }
        case Fault::HalfMjpg: {
            std::string next = mjpg_chunks(j);
            send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             next + next.substr(0, 48 + 2048));
            break;
        }
        }
        usleep(20000); // let the client read what was sent before the close
    };
}

Handler status_camera(const std::string& status_line)
{
    return [status_line](int fd, const std::string&, const std::atomic<bool>&) {
        std::string body = "<html><body>" + status_line + "</body></html>";
        send_all(fd, "HTTP/1.1 " + status_line + "\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
}


std::string ffmpeg_camera(int port, int box, int speed, bool content_type)
{
    std::string b = std::to_string(box);
    return "while true; do ffmpeg -nostdin -loglevel error -re -f lavfi -i "
           "\"color=c=gray:s=320x240:r=10[bg];color=c=white:s=" + b + "x" + b + ":r=10[fg];"
           "[bg][fg]overlay=x='mod(t*" + std::to_string(speed) + "," + std::to_string(320 - box) +
           ")':y=100[out0]\" -q:v 5 -f mpjpeg -boundary_tag ffmpeg " +
           (content_type ? "-content_type \"multipart/x-mixed-replace;boundary=ffmpeg\" " : "") +
           "-listen 1 http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg; sleep 0.1; done";
}

std::string metrics_page(int port)
{
    std::string page;
    if (kt::run_command("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) +
                            "/metrics",
                        &page) != 0)
        return "";
    return page;
}

double metric(const std::string& page, const std::string& name)
{
    const std::string key = "\n" + name + "{camera=\"1\"} ";
    size_t at = page.find(key);
    if (at == std::string::npos)
        return -1;
    return std::stod(page.substr(at + key.size()));
}

Cam::Cam(const std::string& url, const char* keepalive)
{
    cnt = new context();
    context_init(cnt);
    cnt->threadnr = 1;
    cnt->conf.netcam_url = mystrdup(url.c_str());
    cnt->conf.netcam_keepalive = mystrdup(keepalive);
    cnt->conf.frame_limit = 10;
    cnt->conf.netcam_decoder_threads = conf_template.netcam_decoder_threads;
}

Cam::~Cam()
{
    stop();
    conf_free_strings(cnt);
    delete cnt;
}

int Cam::start()
{
    // Through the dispatch, as a camera thread starts: the registry chooses the source.
    int r = vid_start(cnt);
    cnt->video_dev = r;
    if (r < 0)
        return r;
    frame.assign(cnt->imgs.size, 0);
    return r;
}

int Cam::next() { return vid_next(cnt, frame.data()); }

int Cam::next_until(int want, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    int r = -100;
    while (std::chrono::steady_clock::now() < end) {
        r = next();
        if (r == want || r == 0)
            return r;
        usleep(20000);
    }
    return r;
}

void Cam::stop()
{
    if (cnt->capture.netcam)
        vid_close(cnt);
    cnt->video_dev = -1;
}

const char* Cam::source() const
{
    return cnt->capture.netcam ? netcam_source(cnt->capture.netcam)->name : "(none)";
}

double luma_mean(const Cam& cam, int x0, int x1)
{
    int w = cam.cnt->imgs.width, h = cam.cnt->imgs.height;
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = x0; x < x1; x++)
            sum += cam.frame[(size_t)y * w + x];
    return sum / ((double)h * (x1 - x0));
}

LogFile::LogFile(int level)
{
    set_logfile(path.c_str());
    set_log_level(level);
}

LogFile::~LogFile()
{
    if (!restore)
        return;
    set_log_level(NTC);
    set_log_mode(LOG_TO_SYSLOG);
}

size_t LogFile::count(const std::string& needle) const
{
    return kt::occurrences(text(), needle);
}

} // namespace nt
