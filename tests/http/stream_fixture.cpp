/*
 * Runs the stream server inside the test process on a made-up camera and gives tests the client
 * side of it. A StreamCamera is built, started, and fed through stream_put by its own thread or by
 * put(); its destructor ends the feeding before it stops the server. Calls of the picture encoder
 * pass through a link-time wrapper that counts them. On the client side connect_viewer takes the
 * response header off the socket, the read functions collect what follows, parse_parts cuts that
 * into JPEGs and decode_jpeg checks one of them.
 */
#include "stream_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "camera/context.h"
#include "core/camera_init.h"
#include "http/stream.h"
#include "http/stream_list.h"
#include "test_util.h"

namespace kt {
// Atomic, since encoding and the test's reading of it may happen in different threads. Nothing
// here sets it back to 0, so a test should compare with an earlier value.
std::atomic<long> stream_encodes{0};
}

// ---- the wrapped encoder ----

namespace {

// mgr has to stay the first member: on_jpeg_error gets a pointer to it and casts that to the whole
// struct.
struct jpeg_fail {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg does not allow error_exit to return, and its default one ends the process. The jump goes
// back to the setjmp in decode_jpeg instead.
void on_jpeg_error(j_common_ptr c)
{
    longjmp(((jpeg_fail*)c->err)->jump, 1);
}

} // namespace

// With the linker's wrap option, calls to the mangled name land in __wrap_ and __real_ reaches the
// true encoder. The name encodes the parameter types, so a changed signature of put_picture_memory
// means changing both names here.
extern "C" int __real__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(context*, const image_data*,
                                                                         unsigned char*, int,
                                                                         unsigned char*, int);
extern "C" int __wrap__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(context* cnt, const image_data* frame,
                                                                         unsigned char* dest, int size,
                                                                         unsigned char* image, int quality)
{
    kt::stream_encodes++;
    return __real__Z18put_picture_memoryP7contextPK10image_dataPhiS4_i(cnt, frame, dest, size, image,
                                                                  quality);
}

namespace kt {

// ---- the camera ----

StreamCamera::StreamCamera(int width, int height, const std::function<void(context*)>& setup)
{
    cnt = new context();
    // Comes before the settings below, and setup runs after them, so a test can override each of
    // these values.
    context_init(cnt);
    cnt->threadnr = 1;
    images_set_geometry(&cnt->imgs, width, height, VIDEO_PALETTE_YUV420P);
    cnt->conf.width = width;
    cnt->conf.height = height;
    cnt->conf.stream_quality = 50;
    cnt->conf.stream_maxrate = 100;
    cnt->conf.stream_localhost = 1;
    cnt->conf.stream_limit = 0;
    cnt->conf.stream_auth_method = 0;
    if (setup)
        setup(cnt);
    // A mid-grey picture with a brighter band, so decoded frames can be recognised.
    frame.assign(cnt->imgs.size, 128);
    // The Y plane comes first in YUV420P, one byte a pixel, so only brightness changes and the
    // colour planes stay neutral at 128. With height 240 the band is rows 60 to 119.
    for (int y = height / 4; y < height / 2; y++)
        memset(frame.data() + y * width, 200, width);
}

bool StreamCamera::start(int fps)
{
    // Another process may take the port between free_port and the bind, so each attempt picks a
    // new one.
    for (int attempt = 0; attempt < 5; attempt++) {
        cnt->conf.stream_port = port = kt::free_port();
        if (stream_init(cnt) >= 0)
            break;
    }
    if (cnt->stream.clients.socket < 0)
        return false;
    if (fps > 0) {
        loop = std::thread([this, fps] {
            // The wake-up times are counted from the start, not from the end of each put, so
            // encoding time does not lower the rate. At fps 10 the period is 100000 microseconds;
            // a late round sleeps not at all until it has caught up.
            auto period = std::chrono::microseconds(1000000 / fps);
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
                stream_put(cnt, nullptr, frame.data());
                frames++;
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    return true;
}

void StreamCamera::put()
{
    stream_put(cnt, nullptr, frame.data());
    frames++;
}

// The count holds for the moment of the lock only; a test waiting for a number of clients has to
// ask again.
int StreamCamera::clients() const
{
    lock_hold guard(stream_auth_mutex);
    return cnt->stream.count;
}

// May be called twice, by a test and then by the destructor, as a joined or never started thread
// is not joinable. stop stays true afterwards, so a later loop would end at once.
void StreamCamera::halt()
{
    stop = true;
    if (loop.joinable())
        loop.join();
}

// The feeding thread uses cnt and must be joined before anything is torn down. The authentication
// string is released with free, so setup has to allocate it with malloc or strdup; the pointer is
// cleared so that context_destroy finds no stale one.
StreamCamera::~StreamCamera()
{
    halt();
    if (cnt->stream.clients.socket >= 0)
        stream_stop(cnt);
    free(cnt->conf.stream_authentication);
    cnt->conf.stream_authentication = nullptr;
    context_destroy(cnt);
}

// ---- clients ----

static std::string read_loop(int fd, size_t want, std::chrono::milliseconds timeout, bool* closed)
{
    std::string out;
    // One deadline for the whole read, so data trickling in does not extend it.
    auto end = std::chrono::steady_clock::now() + timeout;
    if (closed)
        *closed = false;
    char buf[65536];
    while (out.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            continue;
        // Never takes more than is still wanted; later bytes stay in the socket for the next read.
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out.size()), 0);
        // An end of stream and a receive error both count as closed; a timeout leaves the flag
        // false.
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string read_some(int fd, size_t want, std::chrono::milliseconds timeout)
{
    return read_loop(fd, want, timeout, nullptr);
}

std::string read_all(int fd, std::chrono::milliseconds timeout, bool* closed)
{
    return read_loop(fd, (size_t)-1, timeout, closed);
}

bool send_text(int fd, const std::string& text)
{
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would kill the test. A partial send is false too.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

std::string stream_response_header()
{
    return std::string("HTTP/1.0 200 OK\r\nServer: Kestal/") + KESTAL_VERSION +
           "\r\nConnection: close\r\nMax-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache, "
           "private\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace; "
           "boundary=BoundaryString\r\n\r\n";
}

std::string stream_busy_answer()
{
    return std::string("HTTP/1.0 503 Service Unavailable\r\nServer: Kestal/") + KESTAL_VERSION +
           "\r\nConnection: close\r\nRetry-After: 5\r\nContent-Type: text/plain\r\n\r\n"
           "All stream connections of this camera are in use; try again later.\n";
}

// Retries every 200 ms until the full header arrives. The caller owns the returned descriptor and
// must close it; -1 means the time ran out.
int connect_viewer(int port, std::chrono::milliseconds timeout, int* turned_away)
{
    const std::string header = stream_response_header();
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int fd = connect_local(port);
        if (fd >= 0) {
            std::string got = read_some(fd, header.size(), std::chrono::milliseconds(2000));
            if (got == header)
                return fd;
            close(fd);
            // The answer may be cut short, so it is compared over the length received. An empty
            // one would match any prefix and is left out.
            if (turned_away && got == stream_busy_answer().substr(0, got.size()) && !got.empty())
                (*turned_away)++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
}

Multipart parse_parts(const std::string& body)
{
    Multipart m;
    static const std::string head = "--BoundaryString\r\nContent-type: image/jpeg\r\nContent-Length:";
    size_t pos = 0;
    while (pos < body.size()) {
        // Too little left for a 75-byte part header: the reading stopped mid-part, which is no
        // error.
        if (body.size() - pos < 75)
            break;
        // Offsets in a part: 59 bytes of fixed text, 3 blanks, a 9-character length at 62, the
        // blank line at 71, the picture at 75. A picture of 1234 bytes puts the next part 75 +
        // 1234 + 2 = 1311 bytes on.
        if (body.compare(pos, head.size(), head) != 0 || body.compare(pos + 59, 3, "   ") != 0 ||
            body.compare(pos + 71, 4, "\r\n\r\n") != 0) {
            m.ok = false;
            m.error = "bad part header at " + std::to_string(pos);
            break;
        }
        std::string len = body.substr(pos + 62, 9);
        size_t digits = len.find_first_not_of(' ');
        // Blanks may only lead the number. Once this passes there are one to nine digits, so stoul
        // can neither throw nor overflow.
        if (digits == std::string::npos || len.find_first_not_of("0123456789", digits) != std::string::npos) {
            m.ok = false;
            m.error = "bad length field '" + len + "'";
            break;
        }
        size_t n = std::stoul(len.substr(digits));
        if (body.size() - pos < 75 + n + 2)
            break;
        if (body.compare(pos + 75 + n, 2, "\r\n") != 0) {
            m.ok = false;
            m.error = "part not followed by CRLF";
            break;
        }
        m.jpegs.push_back(body.substr(pos + 75, n));
        pos += 75 + n + 2;
    }
    return m;
}

bool decode_jpeg(const std::string& jpeg, int* width, int* height, int* y)
{
    jpeg_decompress_struct d;
    jpeg_fail err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    // Set before the first decoder call, since an error in any of them jumps back here.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char*)jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Must stand between reading the header, which sets the default, and the start of decoding.
    // Grey output is one byte a pixel, so a row of output_width is enough.
    d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    std::vector<unsigned char> row(d.output_width);
    long sum = 0;
    // For height 240 this is row 90, midway in the band of rows 60 to 119.
    unsigned int centre = d.output_height * 3 / 8; // inside the bright band
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = row.data();
        // Taken before the read, which moves output_scanline on.
        unsigned int line = d.output_scanline;
        jpeg_read_scanlines(&d, &r, 1);
        if (line == centre)
            for (unsigned char px : row)
                sum += px;
    }
    *width = (int)d.output_width;
    *height = (int)d.output_height;
    // The mean of the sampled row, near 200 for the fixture's own picture and not exactly that, as
    // JPEG is lossy.
    if (y)
        *y = (int)(sum / (long)d.output_width);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

} // namespace kt
