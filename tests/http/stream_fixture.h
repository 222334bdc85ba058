// Test fixture for the stream server: a camera context whose "frame loop" is a thread
// offering synthetic frames to stream_put, real TCP clients, and a reader of the
// multipart answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct context;

namespace kt {

// JPEG encodes made by the stream server so far (all cameras of the process).
extern std::atomic<long> stream_encodes;

// A camera context with the stream on a free port, fed by a loop thread.
struct StreamCamera {
    context* cnt = nullptr;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread loop;
    std::vector<unsigned char> frame;

    // width x height YUV 4:2:0; `setup` may change the stream options before start.
    StreamCamera(int width, int height, const std::function<void(context*)>& setup = {});
    ~StreamCamera();
    // Opens the stream socket and starts offering `fps` frames a second (0: only by hand).
    bool start(int fps);
    // Stops the loop thread (stream still open).
    void halt();
    // One frame by hand (when started with fps 0).
    void put();
    // stream_count, read under the lock the camera thread changes it under.
    int clients() const;
};

// Reads from fd until `want` bytes arrived, the peer closed, or `timeout` passed.
std::string read_some(int fd, size_t want, std::chrono::milliseconds timeout);
// Reads until the peer closes or `timeout` passes; *closed tells which.
std::string read_all(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr);
// Sends all of text.
bool send_text(int fd, const std::string& text);

// The response header every stream client gets first.
std::string stream_response_header();
// The answer of a camera whose every slot is taken.
std::string stream_busy_answer();
// A viewer that tries again while it is turned away: connects until the stream's
// response header comes (read), at most `timeout`; the connection, or -1. *turned_away
// counts the busy answers it got.
int connect_viewer(int port, std::chrono::milliseconds timeout, int* turned_away = nullptr);

// A multipart stream split into its parts; `ok` is false at the first malformed part
// (a trailing incomplete part is dropped, not an error).
struct Multipart {
    bool ok = true;
    std::string error;
    std::vector<std::string> jpegs;
};
Multipart parse_parts(const std::string& body);

// Decodes a JPEG; false when it is not one. *y is the mean luma of the centre pixel row.
bool decode_jpeg(const std::string& jpeg, int* width, int* height, int* y = nullptr);

} // namespace kt
