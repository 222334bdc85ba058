// The registry of camera counters and the Prometheus text page.
#include "base/metrics.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

#include "base/thread_safety.h"

namespace {

// Slots are made once and never freed: a reader on another thread may hold one at any
// time, and a camera number keeps its counters across reloads and restarts.
std::atomic<camera_metrics*> slots[METRICS_MAX_CAMERAS];
camera_metrics overflow_slot; // numbers out of range: counted, never shown
// Serialises making a slot. The slots themselves are atomic and read without it, so
// they carry no GUARDED_BY: the lock only keeps two threads from making the same one.
kestal_mutex slots_lock;

std::atomic<int64_t> start_ms{0};

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One family of per-camera samples: its name, type, help and how to read a slot.
struct family {
    const char* name;
    const char* type;
    const char* help;
    void (*sample)(std::string& out, const char* name, const char* label,
                   const camera_metrics& m);
};

void put_line(std::string& out, const char* name, const char* suffix, const char* label,
              const char* value)
{
    out += name;
    out += suffix;
    out += label;
    out += ' ';
    out += value;
    out += '\n';
}

void put_u64(std::string& out, const char* name, const char* label, uint64_t v)
{
    char num[32];
    snprintf(num, sizeof(num), "%" PRIu64, v);
    put_line(out, name, "", label, num);
}

#define COUNTER_SAMPLE(field)                                                              \
    [](std::string& out, const char* name, const char* label, const camera_metrics& m) {  \
        put_u64(out, name, label, m.field.load(std::memory_order_relaxed));                \
    }

#define GAUGE_SAMPLE(field)                                                                \
    [](std::string& out, const char* name, const char* label, const camera_metrics& m) {  \
        int64_t v = m.field.load(std::memory_order_relaxed);                               \
        put_u64(out, name, label, v < 0 ? 0 : (uint64_t)v);                                \
    }

void last_frame_sample(std::string& out, const char* name, const char* label,
                       const camera_metrics& m)
{
    int64_t us = m.last_frame_us.load(std::memory_order_relaxed);
    if (us < 0)
        us = 0;
    char num[48];
    snprintf(num, sizeof(num), "%" PRId64 ".%06" PRId64, us / 1000000, us % 1000000);
    put_line(out, name, "", label, num);
}

void detection_sample(std::string& out, const char* name, const char* label,
                      const camera_metrics& m)
{
    // The count first: a frame counted between the two loads adds to the sum only, which
    // leaves the mean a little high for one scrape rather than the count ahead of it.
    uint64_t count = m.detection_frames.load(std::memory_order_relaxed);
    uint64_t ns = m.detection_ns.load(std::memory_order_relaxed);
    char num[48];
    snprintf(num, sizeof(num), "%" PRIu64 ".%09" PRIu64, ns / 1000000000, ns % 1000000000);
    put_line(out, name, "_sum", label, num);
    snprintf(num, sizeof(num), "%" PRIu64, count);
    put_line(out, name, "_count", label, num);
}

const family families[] = {
    {"kestal_frames_captured_total", "counter", "Frames taken from the camera.",
     COUNTER_SAMPLE(frames_captured)},
    {"kestal_frames_missed_total", "counter",
     "Frame turns without a picture from the camera.", COUNTER_SAMPLE(frames_missed)},
    {"kestal_frames_late_total", "counter",
     "Frame turns that began more than half a frame period late.", COUNTER_SAMPLE(frames_late)},
    {"kestal_frame_rate", "gauge", "Frames taken from the camera in the last full second.",
     GAUGE_SAMPLE(frame_rate)},
    {"kestal_last_frame_time_seconds", "gauge",
     "Unix time of the last frame taken from the camera (0: none yet).", last_frame_sample},
    {"kestal_detection_seconds", "summary", "Time spent detecting motion per frame.",
     detection_sample},
    {"kestal_events_started_total", "counter", "Motion events started.",
     COUNTER_SAMPLE(events_started)},
    {"kestal_pictures_written_total", "counter", "Pictures and snapshots written.",
     COUNTER_SAMPLE(pictures_written)},
    {"kestal_movies_written_total", "counter", "Movies written and closed.",
     COUNTER_SAMPLE(movies_written)},
    {"kestal_written_bytes_total", "counter", "Bytes of the pictures and movies written.",
     COUNTER_SAMPLE(bytes_written)},
    {"kestal_stream_clients", "gauge", "Clients of the camera's live stream.",
     GAUGE_SAMPLE(stream_clients)},
    {"kestal_camera_reconnects_total", "counter",
     "Attempts to connect to the camera again after a failure.", COUNTER_SAMPLE(reconnects)},
    {"kestal_camera_errors_total", "counter",
     "Capture errors and failed attempts to open the camera.", COUNTER_SAMPLE(errors)},
    {"kestal_recording_stream_up", "gauge",
     "1 while the camera's recording stream (netcam_record_url) is connected.",
     GAUGE_SAMPLE(record_stream_up)},
    {"kestal_recording_stream_reconnects_total", "counter",
     "Attempts to connect to the camera's recording stream again after a failure.",
     COUNTER_SAMPLE(record_reconnects)},
};

void put_header(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

} // namespace

camera_metrics* metrics_camera(int nr)
{
    if (nr < 0 || nr >= METRICS_MAX_CAMERAS)
        return &overflow_slot;
    camera_metrics* m = slots[nr].load(std::memory_order_acquire);
    if (m)
        return m;
    lock_hold guard(slots_lock);
    m = slots[nr].load(std::memory_order_relaxed);
    if (!m) {
        m = new camera_metrics;
        slots[nr].store(m, std::memory_order_release);
    }
    return m;
}

void metrics_process_start()
{
    int64_t none = 0;
    start_ms.compare_exchange_strong(none, monotonic_ms());
}

void metrics_detection(camera_metrics* m, int64_t ns)
{
    if (ns < 0)
        ns = 0;
    m->detection_ns.fetch_add((uint64_t)ns, std::memory_order_relaxed);
    m->detection_frames.fetch_add(1, std::memory_order_relaxed);
}

void metrics_file_written(camera_metrics* m, const char* path, bool picture)
{
    (picture ? m->pictures_written : m->movies_written).fetch_add(1, std::memory_order_relaxed);
    struct stat st;
    if (path && stat(path, &st) == 0 && S_ISREG(st.st_mode))
        m->bytes_written.fetch_add((uint64_t)st.st_size, std::memory_order_relaxed);
}

std::string metrics_render()
{
    metrics_process_start();
    struct shown {
        camera_metrics* m;
        char label[24];
    };
    std::vector<shown> cams;
    for (int nr = 0; nr < METRICS_MAX_CAMERAS; nr++) {
        camera_metrics* m = slots[nr].load(std::memory_order_acquire);
        if (!m)
            continue;
        shown s;
        s.m = m;
        snprintf(s.label, sizeof(s.label), "{camera=\"%d\"}", nr);
        cams.push_back(s);
    }

    std::string out;
    out.reserve(2048 + cams.size() * 1024);
    for (const family& f : families) {
        put_header(out, f.name, f.type, f.help);
        for (const shown& c : cams)
            f.sample(out, f.name, c.label, *c.m);
    }

    char num[48];
    put_header(out, "kestal_uptime_seconds", "gauge", "Seconds since the process started.");
    int64_t ms = monotonic_ms() - start_ms.load(std::memory_order_relaxed);
    if (ms < 0)
        ms = 0;
    snprintf(num, sizeof(num), "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
    put_line(out, "kestal_uptime_seconds", "", "", num);

    int running = 0;
    for (const shown& c : cams)
        running += c.m->thread_running.load(std::memory_order_relaxed) ? 1 : 0;
    put_header(out, "kestal_camera_threads", "gauge", "Camera threads running.");
    snprintf(num, sizeof(num), "%d", running);
    put_line(out, "kestal_camera_threads", "", "", num);
    return out;
}
