// scene_peer: a network camera that plays the clips of the scene set as MJPEG streams
// over HTTP on 127.0.0.1, every clip from pictures encoded before it starts, paced at
// 10 frames a second on one clock for all clients, and that notes when each frame of
// each clip was first sent.
//
// A client asks for GET /<clip name> and gets a multipart stream. Until start() the
// clip's first frame is sent over and over (the daemon connects and settles on it);
// from the start time on, frame k goes out at start + k / FPS, and after the last frame
// the last one repeats until the peer stops. Before the start the peer plays LEAD_FRAMES
// frames of the clip's first scene (frames -LEAD_FRAMES .. -1) over and over. Every client of a clip thus sees the same
// frame at the same time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scene_clips.h"

namespace scenes {

constexpr int LEAD_FRAMES = 100;

struct EncodedClip {
    const Clip* clip;
    std::vector<std::string> jpegs; // one a frame
    std::vector<std::string> lead;  // LEAD_FRAMES frames before the clip
};

// Renders and encodes the clips on `threads` threads.
std::vector<EncodedClip> encode_clips(const std::vector<const Clip*>& which, int threads);

class ScenePeer {
public:
    explicit ScenePeer(std::vector<EncodedClip> clips);
    ~ScenePeer();
    ScenePeer(const ScenePeer&) = delete;
    ScenePeer& operator=(const ScenePeer&) = delete;

    int port() const { return port_; }
    // Streams of this clip open now.
    int clients(const std::string& clip) const;
    // Every clip starts at the wall-clock time `at` (seconds since the epoch; rounded to
    // the next frame tick).
    void start(double at);
    double start_time() const { return start_.load(); }
    // Wall-clock time at which frame k of the clip was first sent, or 0.
    double served(const std::string& clip, int frame) const;
    // Frames that went out more than one frame period after their time.
    int late_frames() const { return late_.load(); }
    void stop();

private:
    struct Played {
        EncodedClip enc;
        std::unique_ptr<std::atomic<double>[]> first_sent;
        std::atomic<int> clients{0};
    };
    void accept_loop();
    void serve(int fd);
    Played* find(const std::string& name) const;

    std::vector<std::unique_ptr<Played>> played_;
    int listen_fd_ = -1, port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<double> start_{0};
    std::atomic<int> late_{0};
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace scenes
