// metrics: counters of what every camera and the process did, and their page in the
// Prometheus text format (served as /metrics by the web control).
//
// The counters live in a process-wide registry by camera number, not in the camera
// contexts: a SIGHUP reload frees and rebuilds every context and a camera thread
// restart builds its buffers anew, yet a counter must only ever go up for a scraper
// (a drop reads as a counter reset and spoils every rate). So a camera number keeps
// its slot, with its counters, for the life of the process.
//
// The camera, stream and network camera threads update the counters with relaxed
// atomic operations, without locks and without allocating; the web control thread
// reads them when it renders the page. This module calls nothing above src/base.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Highest camera number with counters of its own; higher numbers share one slot that
// is never shown.
constexpr int METRICS_MAX_CAMERAS = 1024;

// The counters and gauges of one camera number.
struct camera_metrics {
    // counters (only ever increased)
    std::atomic<uint64_t> frames_captured{0}; // pictures taken from the camera
    std::atomic<uint64_t> frames_missed{0};   // turns without a picture from the camera
    std::atomic<uint64_t> frames_late{0};     // turns begun over half a period late
    std::atomic<uint64_t> detection_ns{0};    // time in the detection steps
    std::atomic<uint64_t> detection_frames{0}; // frames that went through them
    std::atomic<uint64_t> events_started{0};
    std::atomic<uint64_t> pictures_written{0}; // pictures and snapshots
    std::atomic<uint64_t> movies_written{0};   // movies closed
    std::atomic<uint64_t> bytes_written{0};    // of the pictures and movies above
    std::atomic<uint64_t> reconnects{0};       // attempts to connect again after a failure
    std::atomic<uint64_t> errors{0};           // capture errors and failed opens
    std::atomic<uint64_t> record_reconnects{0}; // attempts to connect the recording stream again
    // gauges
    std::atomic<int64_t> last_frame_us{0};  // wall clock of the last picture, 0: none yet
    std::atomic<int> frame_rate{0};         // frames taken in the last full second
    std::atomic<int> stream_clients{0};
    std::atomic<int> thread_running{0};     // the camera thread runs
    std::atomic<int> record_stream_up{0};   // the recording stream (netcam_record_url) is connected
};

// The counters of camera `nr`, created on first use (that call may allocate; keep the
// pointer, or call it where a lookup per frame does not matter: after the first call
// it is one atomic load). Never null; the slot lives as long as the process.
camera_metrics* metrics_camera(int nr);

// Notes the start of the process for the uptime (the first call counts).
void metrics_process_start();

// Adds `ns` of detection time for one frame.
void metrics_detection(camera_metrics* m, int64_t ns);

// Counts a file written: `picture` or movie, with the size of `path` when it can be
// read (a file that cannot be read counts without bytes).
void metrics_file_written(camera_metrics* m, const char* path, bool picture);

// Marks a camera thread running for the lifetime of the object (also when the thread
// is cancelled and unwound).
class metrics_thread_marker {
public:
    explicit metrics_thread_marker(int nr) : m_(metrics_camera(nr)) { m_->thread_running = 1; }
    ~metrics_thread_marker()
    {
        m_->thread_running = 0;
        m_->frame_rate = 0; // a camera without its thread takes no frames
    }
    metrics_thread_marker(const metrics_thread_marker&) = delete;
    metrics_thread_marker& operator=(const metrics_thread_marker&) = delete;

private:
    camera_metrics* m_;
};

// The Content-Type of the page.
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4";

// The page: HELP and TYPE lines and one sample per camera of each family, cameras in
// number order, then the process's uptime and running camera threads.
std::string metrics_render();
