// The recording thread of a camera whose movies are made by packet copy, its queue of
// requests from the camera thread and of reports back, and the event handlers.
#include "event/recorder.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "event/ffmpeg_events.h"
#include "event/movie_copy.h"
#include "event/nospace.h"
#include "event/packet_ring.h"
#include "event/segments.h"

namespace {

constexpr size_t NAME_SIZE = 4096;
// Packets written between two looks at the queue.
constexpr int BATCH = 64;
// How long the recording thread sleeps when nothing is to be done (a new packet or a
// request wakes it sooner).
constexpr int IDLE_WAIT_MS = 250;
// After a file that could not be made or written, the next try waits this long.
constexpr int64_t RETRY_US = 1000000;
// An event movie ends once the packets up to its last frame are in, or after this.
constexpr int64_t CLOSE_WAIT_US = 2000000;
// Requests the queue holds at most; the frames' requests are merged long before.
constexpr size_t QUEUE_MAX = 1024;

int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

enum request_kind { REQ_OPEN, REQ_SPAN, REQ_EXTEND, REQ_CLOSE, REQ_SEGMENT_NAME, REQ_STOP };

struct request {
    request_kind kind;
    std::string top, name; // REQ_OPEN: the movie's path without extension; REQ_SEGMENT_NAME
    int64_t at_us = 0;     // REQ_SPAN: the first frame handed on after a stretch without
    int64_t until_us = 0;  // the last frame handed on
};

enum report_kind { REP_OPENED, REP_CLOSED, REP_FAILED };

struct report {
    report_kind kind;
    std::string path;
    int filetype = FILETYPE_MOVIE;
    int err = 0; // REP_CLOSED: of a failed write; REP_FAILED: why the file was not made
};

// One chain of files written from the ring: the event's movie and its parts, or the
// continuous segments.
struct copy_chain {
    int reader = RING_READER_MOVIE;
    int filetype = FILETYPE_MOVIE;
    movie_copy* file = nullptr;
    std::string path;          // of the open file
    uint64_t generation = 0;   // of the open file's connection
    uint64_t cursor = PACKET_RING_NONE; // next packet to look at; none: not placed yet
    int64_t file_start_us = 0; // arrival of the open file's first packet
    int64_t retry_after_us = 0; // no new file before (after a failure)
    int64_t lost = 0;          // packets cut off before they were written
    int lost_logged = 0;
    // Waiting for the camera to ask for more (its next packet is past the last frame):
    // the packets it skips may go meanwhile, and after them it starts at a key frame.
    bool waiting = false;
    bool need_key = false;
};

// A stretch of frames handed on after one without: from the key frame at or before
// its first frame to its last.
struct movie_span {
    uint64_t key = PACKET_RING_NONE;
    int64_t until_us = 0;
};

// What the event's movie has been asked for (recording thread).
struct movie_wish {
    bool active = false;
    std::string top, base; // the path without part number and extension
    int parts = 0;         // files made for the event so far
    int64_t until_us = 0;  // packets up to here go in
    // The stretches that follow, taken in turn once the packets up to until_us are in:
    // a recording that lags behind the camera still writes what came before them.
    std::deque<movie_span> next;
    bool closing = false;
    int64_t close_by_us = 0;

    // The end of the last stretch asked for.
    int64_t& last_until() { return next.empty() ? until_us : next.back().until_us; }
};

} // namespace

struct recorder {
    std::shared_ptr<packet_ring> ring;
    int threadnr = 0;
    bool movies = false;     // event movies by packet copy
    bool continuous = false; // continuous segments
    int64_t segment_us = 0;

    pthread_t thread = {};
    bool thread_started = false;

    kestal_mutex lock;
    std::vector<request> requests GUARDED_BY(lock);
    std::vector<report> reports GUARDED_BY(lock);
    // The arrival time of the key frame that the next segment is to start at, whose
    // name the recording thread waits for; 0 when none is asked.
    std::atomic<int64_t> name_wanted{0};

    // camera thread
    bool event_open = false;   // the event's movie is by packet copy
    int64_t handed_until = 0;  // the last frame handed on to it
    int not_ready_logged = 0;

    // recording thread
    movie_wish wish;
    copy_chain movie, segments;
    std::string segment_top, segment_name; // the name given for the next segment
    bool name_asked = false;
    bool stopping = false;
    uint64_t stop_end = 0; // with stopping: the segments end before this packet
    std::atomic<bool> done{false}; // the recording thread has finished
};

namespace {

// ---- the recording thread ----

void add_report(recorder* rec, report_kind kind, const std::string& path, int filetype, int err)
{
    lock_hold hold(rec->lock);
    rec->reports.push_back(report{kind, path, filetype, err});
}

void close_file(recorder* rec, copy_chain& c)
{
    if (!c.file)
        return;
    int err = movie_copy_close(c.file);
    c.file = nullptr;
    add_report(rec, REP_CLOSED, c.path, c.filetype, err);
    c.path.clear();
}

// Opens a file of chain `c` named `name` (without extension) at the key frame `e`.
bool open_file(recorder* rec, copy_chain& c, const std::string& top, const std::string& name,
               const packet_entry& e)
{
    char path[NAME_SIZE];
    snprintf(path, sizeof(path), "%s", name.c_str());
    movie_copy* m = movie_copy_open(top.empty() ? nullptr : top.c_str(), path, sizeof(path), e);
    if (!m) {
        add_report(rec, REP_FAILED, path, c.filetype, errno);
        c.retry_after_us = e.arrival_us + RETRY_US;
        return false;
    }
    c.file = m;
    c.path = path;
    c.generation = e.source->generation;
    c.file_start_us = e.arrival_us;
    add_report(rec, REP_OPENED, c.path, c.filetype, 0);
    return true;
}

// Writes `e` into the chain's open file; a failed write ends the file.
void put_packet(recorder* rec, copy_chain& c, const packet_entry& e)
{
    if (movie_copy_put(c.file, e) < 0) {
        close_file(rec, c);
        c.retry_after_us = e.arrival_us + RETRY_US;
    }
}

// The chain's next packet; false when there is none yet. Packets cut off before the
// chain wrote them are skipped (counted and logged, bounded).
bool next_packet(recorder* rec, copy_chain& c, packet_entry* e)
{
    for (;;) {
        int rc = packet_ring_get(rec->ring.get(), c.cursor, e);
        if (rc == RING_GOT)
            return true;
        if (rc == RING_NOT_YET)
            return false;
        const uint64_t first = packet_ring_first(rec->ring.get());
        if (c.waiting) { // what it skips need not be kept
            c.cursor = first;
            c.need_key = true;
            continue;
        }
        c.lost += (int64_t)(first - c.cursor);
        c.cursor = first;
        if (c.lost_logged < 3 || c.lost_logged % 100 == 0)
            kestal_log(ERR, TYPE_ENC, NO_ERRNO,
                       "%s: the recording fell behind the camera and %lld packets were lost so "
                       "far: the disk may be too slow, or packet_ring_max_mb too small",
                       "recorder", (long long)c.lost);
        c.lost_logged++;
        if (c.file) {
            // What follows a gap cannot be decoded until the next key frame: the file
            // ends here and the chain goes on in a new one.
            close_file(rec, c);
        }
    }
}

std::string part_name(const movie_wish& w)
{
    if (w.parts <= 1)
        return w.base;
    return w.base + "-" + std::to_string(w.parts);
}

// The event's movie: the packets up to the last frame handed on. True when it did
// something.
bool movie_step(recorder* rec)
{
    movie_wish& w = rec->wish;
    copy_chain& c = rec->movie;
    if (!w.active || c.cursor == PACKET_RING_NONE)
        return false;
    bool done_some = false;
    bool beyond = false; // the next video packet came after the last frame
    for (int n = 0; n < BATCH; n++) {
        packet_entry e;
        if (!next_packet(rec, c, &e))
            break;
        // The video decides where the movie ends: audio comes a little ahead of it.
        if (e.arrival_us > w.until_us && e.source->streams[(size_t)e.stream].video) {
            if (!w.next.empty()) {
                // The stretch without frames is left out: on at the next one's key frame.
                const movie_span s = w.next.front();
                w.next.pop_front();
                if (s.key != PACKET_RING_NONE && s.key > c.cursor) {
                    c.cursor = s.key;
                    c.need_key = false;
                }
                if (s.until_us > w.until_us)
                    w.until_us = s.until_us;
                continue;
            }
            beyond = true;
            break;
        }
        done_some = true;
        c.cursor++;
        c.waiting = false;
        if (c.file && e.source->generation != c.generation)
            close_file(rec, c); // a reconnect: the event goes on in a new file
        if (c.need_key) {
            if (!e.key)
                continue;
            c.need_key = false;
        }
        if (!c.file) {
            if (!e.key || !e.source->accepted || e.arrival_us < c.retry_after_us)
                continue;
            w.parts++;
            if (!open_file(rec, c, w.top, part_name(w), e))
                continue;
        }
        put_packet(rec, c, e);
    }
    // The packets up to the last frame wait in the ring for the chain; those of a
    // stretch without frames (beyond it) may go, unless the camera has handed on
    // another frame meanwhile (its request then waits, and it held the packets for it).
    c.waiting = beyond;
    if (beyond) {
        lock_hold hold(rec->lock);
        packet_ring_pin(rec->ring.get(), c.reader,
                        rec->requests.empty() ? PACKET_RING_NONE : c.cursor);
    } else
        packet_ring_pin(rec->ring.get(), c.reader, c.cursor);
    if (w.closing && !done_some &&
        (rec->stopping || mono_us() >= w.close_by_us ||
         (w.next.empty() && (beyond || packet_ring_video_after(rec->ring.get(), w.until_us))))) {
        close_file(rec, c);
        w = movie_wish();
        c.cursor = PACKET_RING_NONE;
        c.retry_after_us = 0;
        packet_ring_pin(rec->ring.get(), c.reader, PACKET_RING_NONE);
        return true;
    }
    return done_some;
}

// The continuous segments: every packet, in files cut at the first key frame after
// their length. True when it did something.
bool segments_step(recorder* rec)
{
    copy_chain& c = rec->segments;
    if (!rec->continuous)
        return false;
    if (c.cursor == PACKET_RING_NONE)
        c.cursor = packet_ring_first(rec->ring.get());
    bool done_some = false;
    for (int n = 0; n < BATCH; n++) {
        if (rec->stopping && c.cursor >= rec->stop_end)
            break;
        packet_entry e;
        if (!next_packet(rec, c, &e))
            break;
        if (c.file && e.source->generation != c.generation)
            close_file(rec, c); // a reconnect: a new segment
        const bool due = c.file && segment_due(c.file_start_us, e.arrival_us, rec->segment_us);
        if ((!c.file || due) && e.key && e.source->accepted && e.arrival_us >= c.retry_after_us) {
            if (rec->segment_name.empty()) {
                // The cut waits at this key frame for the segment's name.
                if (!rec->name_asked) {
                    rec->name_wanted = e.arrival_us;
                    rec->name_asked = true;
                }
                break;
            }
            close_file(rec, c);
            std::string name;
            name.swap(rec->segment_name);
            open_file(rec, c, rec->segment_top, name, e);
        }
        c.cursor++;
        done_some = true;
        if (c.file)
            put_packet(rec, c, e);
    }
    packet_ring_pin(rec->ring.get(), c.reader, c.cursor);
    return done_some;
}

// Writes what is at hand of the event's movie up to its last frame and closes it.
void finish_movie(recorder* rec)
{
    movie_wish& w = rec->wish;
    if (!w.active)
        return;
    w.closing = true;
    w.close_by_us = 0;
    if (rec->movie.cursor == PACKET_RING_NONE)
        rec->movie.cursor = packet_ring_end(rec->ring.get());
    while (w.active)
        movie_step(rec);
}

void apply(recorder* rec, request& q)
{
    movie_wish& w = rec->wish;
    copy_chain& c = rec->movie;
    switch (q.kind) {
    case REQ_OPEN:
        finish_movie(rec); // the event before, when it is still being closed
        w = movie_wish();
        w.active = true;
        w.top = std::move(q.top);
        w.base = std::move(q.name);
        c.cursor = PACKET_RING_NONE;
        c.retry_after_us = 0;
        c.waiting = c.need_key = false;
        break;
    case REQ_SPAN: {
        if (!w.active)
            break;
        const bool placed = c.cursor != PACKET_RING_NONE;
        uint64_t k = packet_ring_key(rec->ring.get(), q.at_us, placed ? c.cursor : 0);
        if (!placed) {
            c.cursor = k != PACKET_RING_NONE ? k : packet_ring_end(rec->ring.get());
            if (q.until_us > w.until_us)
                w.until_us = q.until_us;
        }
        else // taken once the packets of the stretch before are in
            w.next.push_back(movie_span{k, q.until_us});
        break;
    }
    case REQ_EXTEND:
        if (w.active && q.until_us > w.last_until())
            w.last_until() = q.until_us;
        break;
    case REQ_CLOSE:
        if (!w.active)
            break;
        if (q.until_us > w.last_until())
            w.last_until() = q.until_us;
        w.closing = true;
        w.close_by_us = mono_us() + CLOSE_WAIT_US;
        if (c.cursor == PACKET_RING_NONE) // no frame was handed on
            c.cursor = packet_ring_end(rec->ring.get());
        break;
    case REQ_SEGMENT_NAME:
        rec->segment_top = std::move(q.top);
        rec->segment_name = std::move(q.name);
        rec->name_asked = false;
        break;
    case REQ_STOP:
        rec->stopping = true;
        rec->stop_end = packet_ring_end(rec->ring.get());
        break;
    }
}

void* recorder_main(void* arg)
{
    recorder* rec = (recorder*)arg;
    kestal_set_threadnr(rec->threadnr);
    std::vector<request> batch;
    for (;;) {
        {
            lock_hold hold(rec->lock);
            batch.swap(rec->requests);
        }
        for (request& q : batch)
            apply(rec, q);
        batch.clear();
        bool busy = movie_step(rec);
        busy = segments_step(rec) || busy;
        if (rec->stopping && !busy && !rec->name_asked) {
            finish_movie(rec); // an event the camera did not end ends here
            close_file(rec, rec->movie);
            close_file(rec, rec->segments);
            packet_ring_pin(rec->ring.get(), RING_READER_MOVIE, PACKET_RING_NONE);
            packet_ring_pin(rec->ring.get(), RING_READER_SEGMENTS, PACKET_RING_NONE);
            break;
        }
        if (!busy) {
            // A movie that has written up to its last frame waits for the camera's next
            // request, not for the packet it stopped at (which is there already).
            uint64_t next = rec->segments.cursor;
            if (!rec->movie.waiting && rec->movie.cursor < next)
                next = rec->movie.cursor;
            bool asked;
            {
                lock_hold hold(rec->lock);
                asked = !rec->requests.empty();
            }
            if (!asked)
                packet_ring_wait(rec->ring.get(), next, IDLE_WAIT_MS);
        }
    }
    rec->done = true;
    return nullptr;
}

// Queues a request for the recording thread; with `hold`, the event's movie keeps the
// packets from that number on until the thread has taken it.
void post(recorder* rec, request q, uint64_t hold = PACKET_RING_NONE)
{
    {
        lock_hold lock(rec->lock);
        if (hold != PACKET_RING_NONE)
            packet_ring_hold(rec->ring.get(), RING_READER_MOVIE, hold);
        request* last = rec->requests.empty() ? nullptr : &rec->requests.back();
        if (q.kind == REQ_EXTEND && last && (last->kind == REQ_EXTEND || last->kind == REQ_SPAN))
            last->until_us = q.until_us; // a frame's request merges into the one before it
        else if (q.kind != REQ_EXTEND || rec->requests.size() < QUEUE_MAX)
            rec->requests.push_back(std::move(q));
    }
    packet_ring_wake(rec->ring.get());
}

// ---- the sink that the camera's reader calls ----

} // namespace

// Where the sources hand their packets: the ring of the recorder that runs, if one
// does. Kept with the camera's record (context.copy_intake) for as long as a source
// may hold it.
struct packet_intake {
    kestal_mutex lock; // all below; the reading thread's
    std::shared_ptr<packet_ring> ring GUARDED_BY(lock); // none while no recorder runs
    unsigned connection GUARDED_BY(lock) = 0; // of the ring's live source; 0: none yet
    // The reason last logged, so that a reconnect does not repeat it.
    std::string refused GUARDED_BY(lock);
    std::string noted GUARDED_BY(lock);
};

namespace {

// A new connection: its video stream (the one the readers choose: the best) and its
// audio make the ring's new source, refused when a movie cannot take its video.
void intake_connected(packet_intake* in, const capture_packet* p) REQUIRES(in->lock)
{
    in->connection = p->connection;
    AVFormatContext* input = const_cast<AVFormatContext*>(p->input);
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A raw MJPEG stream's (mjpeg://) timestamps are only counted frames: the packets'
    // arrival times stand in for them.
    const bool no_timestamps = input->iformat && strcmp(input->iformat->name, "mjpeg") == 0;
    std::shared_ptr<packet_source> src =
        packet_ring_connected(in->ring.get(), input, video, no_timestamps);
    char why[256];
    const int ok = video < 0 ? -1 : movie_copy_check(*src, why, sizeof(why));
    if (video < 0)
        snprintf(why, sizeof(why), "the camera's stream holds no video");
    if (ok < 0) {
        src->accepted = false;
        if (in->refused != why)
            kestal_log(ERR, TYPE_ENC, NO_ERRNO,
                       "%s: %s - this camera's movies are encoded from its frames instead, and "
                       "continuous_movies records nothing",
                       "movie_packet_copy", why);
        in->refused = why;
        return;
    }
    in->refused.clear();
    if (ok > 0 && in->noted != why)
        kestal_log(NTC, TYPE_ENC, NO_ERRNO, "%s: %s", "movie_packet_copy", why);
    in->noted = ok > 0 ? why : "";
}

void intake_packet(void* opaque, const capture_packet* p)
{
    auto* in = (packet_intake*)opaque;
    lock_hold hold(in->lock);
    if (!in->ring || !p->input || !p->packet)
        return;
    if (p->connection != in->connection)
        intake_connected(in, p);
    packet_ring_put(in->ring.get(), p->packet, p->received_us);
}

// ---- the camera thread's side ----

const char* target_dir(const context* cnt)
{
    return is_set(cnt->conf.filepath) ? (const char*)cnt->conf.filepath : ".";
}

// rtsp:// and mjpeg:// cameras are read through the FFmpeg libraries, whose packets a
// movie can copy.
bool reads_packets(const char* url)
{
    return url && (strncmp(url, "rtsp://", 7) == 0 || strncmp(url, "mjpeg://", 8) == 0);
}

void take_reports(context* cnt, recorder* rec)
{
    std::vector<report> reps;
    {
        lock_hold hold(rec->lock);
        reps.swap(rec->reports);
    }
    char name[NAME_SIZE];
    for (const report& r : reps) {
        snprintf(name, sizeof(name), "%s", r.path.c_str());
        switch (r.kind) {
        case REP_OPENED:
            nospace_recovered(cnt, NOSPACE_MOVIE);
            event(cnt, EVENT_FILECREATE, cnt->current_image, nullptr, name, (void*)(long)r.filetype,
                  nullptr);
            break;
        case REP_CLOSED:
            if (nospace_error(r.err))
                nospace_skipped(cnt, NOSPACE_MOVIE, "recorder", name, r.err);
            event(cnt, EVENT_FILECLOSE, cnt->current_image, nullptr, name, (void*)(long)r.filetype,
                  nullptr);
            break;
        case REP_FAILED:
            if (nospace_error(r.err))
                nospace_skipped(cnt, NOSPACE_MOVIE, "recorder", name, r.err);
            break; // anything else was logged where it happened
        }
    }
}

// The time the camera's pre-captured frames span: from the oldest frame of the image
// ring to the newest, or the ring's length at the camera's rate while it fills, with a
// second to spare.
int64_t precapture_window(const context* cnt)
{
    const images& imgs = cnt->imgs;
    int64_t span = 0;
    if (imgs.image_ring && imgs.image_ring_size > 0) {
        const image_data& newest = imgs.image_ring[imgs.image_ring_in];
        const image_data& oldest = imgs.image_ring[(imgs.image_ring_in + 1) % imgs.image_ring_size];
        if (oldest.timestamp_us > 0 && newest.timestamp_us > oldest.timestamp_us)
            span = newest.timestamp_us - oldest.timestamp_us;
    }
    const int rate = cnt->lastrate > 0 ? (int)cnt->lastrate : (cnt->conf.frame_limit > 0 ? (int)cnt->conf.frame_limit : 1);
    const int64_t filling = (int64_t)(imgs.image_ring_size + 1) * 1000000 / rate;
    return (span > filling ? span : filling) + 1000000;
}

// Frames handed on further apart than this leave out what lies between them.
int64_t frame_gap_us(const context* cnt)
{
    const int rate = cnt->lastrate > 0 ? (int)cnt->lastrate : 1;
    const int64_t three = 3 * 1000000LL / rate;
    return three > 1000000 ? three : 1000000;
}

void name_segment(context* cnt, recorder* rec)
{
    const int64_t at = rec->name_wanted.exchange(0);
    if (!at)
        return;
    // The key frame's time on the wall clock.
    const time_t when = time(nullptr) - (time_t)((mono_us() - at) / 1000000);
    struct tm tm;
    localtime_r(&when, &tm);
    char path[NAME_SIZE];
    segment_path(cnt, path, sizeof(path), &tm);
    post(rec, request{REQ_SEGMENT_NAME, target_dir(cnt), path});
}

} // namespace

capture_packet_sink recorder_prepare(context* cnt)
{
    const config& conf = cnt->conf;
    const bool movies = conf.movie_packet_copy && conf.ffmpeg_output;
    const bool continuous = conf.continuous_movies;
    if (!movies && !continuous) {
        if (is_set(conf.netcam_record_url))
            kestal_log(NTC, TYPE_ENC, NO_ERRNO,
                       "%s: netcam_record_url is not used: neither movie_packet_copy (with "
                       "ffmpeg_output_movies) nor continuous_movies is on",
                       __func__);
        return capture_packet_sink();
    }
    const char* url = is_set(conf.netcam_record_url) ? (const char*)conf.netcam_record_url
                                                     : (const char*)conf.netcam_url;
    if (!reads_packets(url)) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO,
                   "%s: %s needs an rtsp:// or mjpeg:// camera (netcam_url, or "
                   "netcam_record_url): %s",
                   __func__, movies ? "movie_packet_copy" : "continuous_movies",
                   movies ? "this camera's movies are encoded from its frames"
                          : "continuous recording is off");
        return capture_packet_sink();
    }

    std::unique_ptr<recorder> rec(new recorder());
    rec->segments.reader = RING_READER_SEGMENTS;
    rec->segments.filetype = FILETYPE_SEGMENT;
    rec->threadnr = cnt->threadnr;
    rec->movies = movies;
    rec->continuous = continuous;
    rec->segment_us = (int64_t)conf.continuous_movie_time * 1000000;
    rec->ring = packet_ring_new((int64_t)conf.packet_ring_max_mb * 1024 * 1024);
    packet_ring_set_window(rec->ring.get(), precapture_window(cnt));

    // The recording thread takes no signals: they belong to the camera and main threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&rec->thread, nullptr, recorder_main, rec.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        kestal_log(ERR, TYPE_ENC, SHOW_ERRNO,
                   "%s: could not start the recording thread: movies are encoded from the "
                   "frames, continuous recording is off",
                   __func__);
        return capture_packet_sink();
    }
    rec->thread_started = true;

    if (!cnt->outputs.copy_intake)
        cnt->outputs.copy_intake = std::make_shared<packet_intake>();
    packet_intake* in = cnt->outputs.copy_intake.get();
    {
        lock_hold hold(in->lock);
        in->ring = rec->ring;
        in->connection = 0;
    }
    cnt->outputs.copy_recorder = rec.release();
    return capture_packet_sink{intake_packet, in};
}

void recorder_stop(context* cnt)
{
    recorder* rec = cnt->outputs.copy_recorder;
    if (!rec)
        return;
    if (cnt->outputs.copy_intake) { // what the sources hand from now on is dropped
        lock_hold hold(cnt->outputs.copy_intake->lock);
        cnt->outputs.copy_intake->ring.reset();
    }
    if (rec->thread_started) {
        post(rec, request{REQ_STOP});
        // The segment under way may still wait for its name.
        while (!rec->done) {
            name_segment(cnt, rec);
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        pthread_join(rec->thread, nullptr);
    }
    take_reports(cnt, rec);
    cnt->outputs.copy_recorder = nullptr;
    delete rec;
}

void recorder_poll(context* cnt)
{
    recorder* rec = cnt->outputs.copy_recorder;
    if (!rec)
        return;
    take_reports(cnt, rec);
    packet_ring_set_window(rec->ring.get(), precapture_window(cnt));
    if (rec->continuous)
        name_segment(cnt, rec);
}

bool recorder_movie_running(const context* cnt)
{
    return cnt->outputs.copy_recorder && cnt->outputs.copy_recorder->event_open;
}

void event_copy_newfile(context* cnt, motion_event, const image_data* frame, unsigned char*, char*,
                        void*, struct tm* tm)
{
    recorder* rec = cnt->outputs.copy_recorder;
    if (!rec || !rec->movies || !cnt->conf.ffmpeg_output)
        return;
    std::shared_ptr<const packet_source> src = packet_ring_source(rec->ring.get());
    // The recording stream's reader says whether it is connected; the camera's own
    // connection is, while it hands frames on.
    const bool away =
        !src || (cnt->outputs.record_stream &&
                 !metrics_camera(cnt->threadnr)->record_stream_up.load(std::memory_order_relaxed));
    if (away || !src->accepted) {
        // Nothing to copy (the recording stream is away, or its codec refused): the
        // event's movie is encoded from the frames, so that the event is recorded.
        if (rec->not_ready_logged < 3 || rec->not_ready_logged % 100 == 0)
            kestal_log(WRN, TYPE_EVT, NO_ERRNO,
                       "%s: the camera's packets are not at hand (%s): the movie of event %d "
                       "is encoded from its frames",
                       __func__, away ? "its stream is away" : "its codec cannot be copied",
                       cnt->events.event_nr);
        rec->not_ready_logged++;
        return;
    }
    struct tm now;
    if (!tm) {
        time_t t = time(nullptr);
        localtime_r(&t, &now);
        tm = &now;
    }
    char base[NAME_SIZE];
    movie_path(cnt, frame, base, cnt->conf.moviepath, "%v-%Y%m%d%H%M%S", "", tm);
    post(rec, request{REQ_OPEN, target_dir(cnt), base});
    rec->event_open = true;
    rec->handed_until = 0;
}

void event_copy_put(context* cnt, motion_event, const image_data* frame, unsigned char* img, char*,
                    void*, struct tm*)
{
    recorder* rec = cnt->outputs.copy_recorder;
    const image_data* e = frame;
    if (!rec || !rec->event_open || !e || !img || e->image != img || e->timestamp_us <= 0)
        return;
    const int64_t t = e->timestamp_us;
    if (!rec->handed_until || t - rec->handed_until > frame_gap_us(cnt)) {
        // The packets from the key frame before this frame on are kept for the movie
        // from now, before the recording thread takes the request.
        post(rec, request{REQ_SPAN, {}, {}, t, t}, packet_ring_key(rec->ring.get(), t, 0));
    } else // and those after the frame before, which it may have let go meanwhile
        post(rec, request{REQ_EXTEND, {}, {}, 0, t},
             packet_ring_after(rec->ring.get(), rec->handed_until));
    if (t > rec->handed_until)
        rec->handed_until = t;
}

void event_copy_closefile(context* cnt, motion_event, const image_data*, unsigned char*, char*,
                          void*, struct tm*)
{
    recorder* rec = cnt->outputs.copy_recorder;
    if (!rec || !rec->event_open)
        return;
    post(rec, request{REQ_CLOSE, {}, {}, 0, rec->handed_until});
    rec->event_open = false;
}
