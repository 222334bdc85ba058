// Helpers of the network camera tests: JPEG pictures made with libjpeg, a small TCP
// server run on a thread of the test, child processes for real peers (ffmpeg,
// python's http.server, tinyproxy) and a camera context driven in-process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "test_server.h"
#include "test_util.h"

struct context;

namespace nt {

// A width x height JPEG: grey background with a white box at (box_x, box_y).
// sampling 420 (the usual camera layout), 444 or 422; jfif adds the JFIF marker.
std::string make_jpeg(int width, int height, int box_x = 8, int box_y = 8, int sampling = 420,
                      bool jfif = true, int quality = 90);
// A progressive JPEG of width x height (grey with the white box at 8, 8): the kind
// whose decoding holds the whole picture's coefficients in memory.
std::string make_progressive_jpeg(int width, int height);
// `jpeg` with the size in its frame header replaced: a picture whose header claims
// width x height, its data still that of the original.
std::string claim_size(std::string jpeg, int width, int height);
// A JPEG whose every pixel has the given YCbCr value per pixel (row-major, 3 bytes
// each), 4:4:4, so that the decoder's chroma choice can be checked.
std::string make_jpeg_ycc(int width, int height, const std::vector<unsigned char>& ycc);

using kt::send_all;
using kt::TestServer;

// The MJPG chunk stream of one picture: 48-byte "MJPG" headers, chunks of 4096 bytes.
std::string mjpg_chunks(const std::string& jpeg);

// Broken cameras, as handlers for TestServer. Each connection is answered as below; a
// handler returns when the client goes away or the server stops.
enum class Fault {
    PlainFile,          // a single JPEG answer, then close (a web server, not an MJPG camera)
    EndlessHeader,      // a status line, then a header line trickled forever, never ended
    EndlessHeaderFast,  // a status line, then header bytes as fast as they go, no line end
    HalfSingle,         // single JPEG: the first connection whole, later ones close half way
    HalfMultipart,      // multipart with lengths: a whole part, half of the next, close
    HalfMultipartBare,  // the same without Content-Length lines
    HalfMjpg,           // MJPG chunks: a whole picture, half a chunk of the next, close
};
using Handler = std::function<void(int fd, const std::string& request,
                                   const std::atomic<bool>& stop)>;
Handler faulty_camera(Fault fault);
// Answers every request with the given status line and a small HTML body.
Handler status_camera(const std::string& status_line);

// A shell command in its own process group, ended with the object.
using kt::Proc;

// Shell command of an ffmpeg multipart MJPEG camera on 127.0.0.1:port (path
// /cam.mjpg), restarted after each client since it serves one: a grey 320x240 picture
// at 10 frames a second with a white box of `box` pixels moving `speed` pixels a
// second from left to right. Without `content_type` ffmpeg answers with its default,
// application/octet-stream.
std::string ffmpeg_camera(int port, int box = 32, int speed = 60, bool content_type = true);

using kt::wait_listening;

// The web control's /metrics page on 127.0.0.1:port ("" when it cannot be had), and
// the value of one sample of camera 1 on it (-1 when absent).
std::string metrics_page(int port);
double metric(const std::string& page, const std::string& name);

// A camera context with a network camera URL, started and stopped in-process through
// the capture dispatch (vid_start, vid_next, vid_close), without a camera thread.
struct Cam {
    context* cnt;
    std::vector<unsigned char> frame;
    explicit Cam(const std::string& url, const char* keepalive = "off");
    ~Cam();
    int start();
    int next();
    // Calls next until it returns 0 (or `want`) or the time runs out; the last result.
    int next_until(int want, std::chrono::milliseconds timeout);
    void stop();
    // The name of the source row in use ("(none)" while stopped).
    const char* source() const;
};

// Mean luma of the frame's columns [x0, x1) over all rows.
double luma_mean(const Cam& cam, int x0, int x1);

// The log of a test, written to a file of its own at `level`. Afterwards the level is
// NTC again and the log goes to syslog, unless `restore` was cleared (a detached
// thread may still log: then both stay).
struct LogFile {
    kt::TempDir dir;
    std::string path = dir.file("kestal.log");
    bool restore = true;
    explicit LogFile(int level = INF);
    ~LogFile();
    std::string text() const { return kt::read_file(path); }
    // How many times `needle` stands in the log.
    size_t count(const std::string& needle) const;
};

} // namespace nt
