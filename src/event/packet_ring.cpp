// The packet ring: a deque of packets numbered in order, the numbers of its key frames,
// and the trimming that keeps it within its window and its bounds.
#include "event/packet_ring.h"

#include <string.h>

#include <algorithm>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/helpers.h"
#include "base/logger.h"

struct packet_ring {
    kestal_mutex lock;
    cond_monotonic changed; // a packet came, or a reader was woken

    int64_t max_bytes = 0; // set by packet_ring_new before the ring is shared
    int64_t window_us GUARDED_BY(lock) = 0;

    std::deque<packet_entry> entries GUARDED_BY(lock); // entries[i].seq == first + i
    std::deque<uint64_t> keys GUARDED_BY(lock); // the numbers of the video key frames held
    uint64_t first GUARDED_BY(lock) = 0;        // number of entries.front()
    int64_t bytes GUARDED_BY(lock) = 0;
    uint64_t pins[RING_READERS] GUARDED_BY(lock) = {PACKET_RING_NONE, PACKET_RING_NONE};
    uint64_t wakes GUARDED_BY(lock) = 0;
    // The packet a reader waits for in packet_ring_wait (one reader waits at a time);
    // none: puts wake nobody.
    uint64_t wanted GUARDED_BY(lock) = PACKET_RING_NONE;

    // The latest connection: its source and the ring's stream of each input stream (-1:
    // left out). None before the first.
    std::shared_ptr<packet_source> source GUARDED_BY(lock);
    std::vector<int> stream_of GUARDED_BY(lock);
    bool no_timestamps GUARDED_BY(lock) = false;
    uint64_t generations GUARDED_BY(lock) = 0;
    int64_t last_video_us GUARDED_BY(lock) = 0; // arrival of the last video packet put

    int64_t cuts GUARDED_BY(lock) = 0;
    bool cut_logged GUARDED_BY(lock) = false;
};

packet_source::~packet_source()
{
    for (packet_stream& s : streams)
        avcodec_parameters_free(&s.par);
}

namespace {

const packet_entry& entry_at(const packet_ring* r, uint64_t seq) REQUIRES(r->lock)
{
    return r->entries[(size_t)(seq - r->first)];
}

void drop_front(packet_ring* r) REQUIRES(r->lock)
{
    packet_entry& e = r->entries.front();
    r->bytes -= e.pkt ? e.pkt->size : 0;
    if (!r->keys.empty() && r->keys.front() == e.seq)
        r->keys.pop_front();
    r->entries.pop_front();
    r->first++;
}

uint64_t lowest_pin(const packet_ring* r) REQUIRES(r->lock)
{
    uint64_t pin = PACKET_RING_NONE;
    for (uint64_t p : r->pins)
        if (p < pin)
            pin = p;
    return pin;
}

// Keeps the ring within its bounds, then lets go of the groups of pictures that lie
// wholly before the window and that no reader still needs.
void trim(packet_ring* r, int64_t newest_us) REQUIRES(r->lock)
{
    const int64_t span_limit = r->window_us + PACKET_RING_MAX_GOP_US;
    bool cut = false;
    while (!r->entries.empty() &&
           (r->bytes > r->max_bytes || newest_us - r->entries.front().arrival_us > span_limit)) {
        drop_front(r);
        cut = true;
    }
    if (cut) {
        // What is left of the cut group cannot be decoded: the ring starts at a key frame.
        while (!r->entries.empty() && !r->entries.front().key)
            drop_front(r);
        r->cuts++;
        if (!r->cut_logged) {
            r->cut_logged = true;
            kestal_log(WRN, TYPE_ENC, NO_ERRNO,
                       "%s: the camera's packets since its last key frame passed the bound of "
                       "%lld MB or %lld seconds (packet_ring_max_mb): the oldest are cut, and "
                       "movies may begin after their first pre-captured frame - let the "
                       "camera send key frames more often",
                       "packet_ring_put", (long long)(r->max_bytes >> 20),
                       (long long)(span_limit / 1000000));
        }
    }
    const uint64_t pin = lowest_pin(r);
    const int64_t window_start = newest_us - r->window_us;
    while (r->keys.size() >= 2) {
        const uint64_t next_key = r->keys[1];
        if (entry_at(r, next_key).arrival_us > window_start || pin < next_key)
            break;
        while (r->first < next_key)
            drop_front(r);
    }
}

// ThreadSanitizer does not see the reference counts of the FFmpeg libraries' buffers
// (atomics in libraries built without it) and takes the last reference's release on
// one thread for a race with the reads on another: in its builds the ring hands no
// buffer from thread to thread, each reference being a copy of the data.
#if defined(__SANITIZE_THREAD__)
constexpr bool COPY_EVERY_REFERENCE = true;
#else
constexpr bool COPY_EVERY_REFERENCE = false;
#endif

// A reference of the packet for the ring: the packet's own buffer when it is about its
// size, otherwise a copy of just its data, so that the ring's memory stays close to the
// bytes it holds.
AVPacket* ring_reference(const AVPacket* pkt)
{
    AVPacket* p = av_packet_alloc();
    if (!p)
        return nullptr;
    const bool oversized =
        pkt->buf && (COPY_EVERY_REFERENCE || (size_t)pkt->buf->size > (size_t)pkt->size * 2 + 4096);
    if (av_packet_ref(p, pkt) < 0) {
        av_packet_free(&p);
        return nullptr;
    }
    if (oversized) {
        AVBufferRef* own = av_buffer_alloc(pkt->size + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!own) {
            av_packet_free(&p);
            return nullptr;
        }
        memcpy(own->data, pkt->data, (size_t)pkt->size);
        memset(own->data + pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        av_buffer_unref(&p->buf);
        p->buf = own;
        p->data = own->data;
    }
    return p;
}

} // namespace

std::shared_ptr<packet_ring> packet_ring_new(int64_t max_bytes)
{
    auto r = std::make_shared<packet_ring>();
    r->max_bytes = max_bytes > 0 ? max_bytes : 1;
    return r;
}

std::shared_ptr<packet_source> packet_ring_connected(packet_ring* r, const AVFormatContext* input,
                                                     int video_stream, bool no_timestamps)
{
    auto src = std::make_shared<packet_source>();
    std::vector<int> stream_of(input ? input->nb_streams : 0, -1);
    for (int pass = 0; pass < 2 && input; pass++) {
        for (unsigned i = 0; i < input->nb_streams; i++) {
            const AVStream* st = input->streams[i];
            const bool video = (int)i == video_stream;
            const bool audio = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
            if ((pass == 0 && !video) || (pass == 1 && (video || !audio)))
                continue;
            packet_stream s;
            s.par = avcodec_parameters_alloc();
            if (!s.par || avcodec_parameters_copy(s.par, st->codecpar) < 0) {
                avcodec_parameters_free(&s.par);
                continue;
            }
            s.video = video;
            s.num = no_timestamps ? 1 : st->time_base.num;
            s.den = no_timestamps ? 1000000 : st->time_base.den;
            if (s.num <= 0 || s.den <= 0) {
                s.num = 1;
                s.den = 90000;
            }
            stream_of[i] = (int)src->streams.size();
            src->streams.push_back(s);
        }
    }
    lock_hold hold(r->lock);
    src->generation = ++r->generations;
    r->source = src;
    r->stream_of = std::move(stream_of);
    r->no_timestamps = no_timestamps;
    r->changed.broadcast();
    return src;
}

void packet_ring_put(packet_ring* r, const AVPacket* pkt, int64_t arrival_us)
{
    lock_hold hold(r->lock);
    if (!r->source || !r->source->accepted || pkt->stream_index < 0 ||
        (size_t)pkt->stream_index >= r->stream_of.size())
        return;
    const int stream = r->stream_of[(size_t)pkt->stream_index];
    if (stream < 0 || !pkt->data || pkt->size <= 0)
        return;
    const bool video = r->source->streams[(size_t)stream].video;
    const bool key = video && (pkt->flags & AV_PKT_FLAG_KEY);
    if (video)
        r->last_video_us = arrival_us;
    if (r->entries.empty() && !key)
        return; // nothing before a key frame can be decoded
    packet_entry e;
    e.pkt.reset(ring_reference(pkt));
    if (!e.pkt)
        return;
    e.pkt->stream_index = stream;
    if (r->no_timestamps) {
        e.pkt->pts = e.pkt->dts = arrival_us;
        e.pkt->duration = 0;
    }
    e.stream = stream;
    e.arrival_us = arrival_us;
    e.key = key;
    e.seq = r->first + r->entries.size();
    const uint64_t e_seq = e.seq;
    e.source = r->source;
    r->bytes += e.pkt->size;
    if (key)
        r->keys.push_back(e.seq);
    r->entries.push_back(std::move(e));
    trim(r, arrival_us);
    if (r->wanted <= e_seq) // only a reader that waits for this packet is woken
        r->changed.broadcast();
}

void packet_ring_set_window(packet_ring* r, int64_t window_us)
{
    lock_hold hold(r->lock);
    r->window_us = window_us > 0 ? window_us : 0;
}

std::shared_ptr<const packet_source> packet_ring_source(packet_ring* r)
{
    lock_hold hold(r->lock);
    return r->source;
}

int packet_ring_get(packet_ring* r, uint64_t seq, packet_entry* out)
{
    lock_hold hold(r->lock);
    if (seq < r->first)
        return RING_GONE;
    if (seq >= r->first + r->entries.size())
        return RING_NOT_YET;
    const packet_entry& e = entry_at(r, seq);
    AVPacket* p = COPY_EVERY_REFERENCE ? ring_reference(e.pkt.get()) : av_packet_clone(e.pkt.get());
    if (!p)
        return RING_NOT_YET;
    out->pkt.reset(p);
    out->stream = e.stream;
    out->arrival_us = e.arrival_us;
    out->seq = e.seq;
    out->key = e.key;
    out->source = e.source;
    return RING_GOT;
}

uint64_t packet_ring_first(packet_ring* r)
{
    lock_hold hold(r->lock);
    return r->first;
}

uint64_t packet_ring_end(packet_ring* r)
{
    lock_hold hold(r->lock);
    return r->first + r->entries.size();
}

bool packet_ring_video_after(packet_ring* r, int64_t at_us)
{
    lock_hold hold(r->lock);
    return r->last_video_us > at_us;
}

uint64_t packet_ring_key(packet_ring* r, int64_t at_us, uint64_t from)
{
    lock_hold hold(r->lock);
    uint64_t best = PACKET_RING_NONE;
    for (uint64_t k : r->keys) {
        if (k < from)
            continue;
        if (entry_at(r, k).arrival_us <= at_us)
            best = k;
        else
            return best != PACKET_RING_NONE ? best : k;
    }
    return best;
}

uint64_t packet_ring_after(packet_ring* r, int64_t at_us)
{
    lock_hold hold(r->lock);
    // Arrivals only go forward (one monotonic clock, in the order put).
    auto it = std::upper_bound(r->entries.begin(), r->entries.end(), at_us,
                               [](int64_t t, const packet_entry& e) { return t < e.arrival_us; });
    return r->first + (uint64_t)(it - r->entries.begin());
}

void packet_ring_pin(packet_ring* r, int reader, uint64_t seq)
{
    if (reader < 0 || reader >= RING_READERS)
        return;
    lock_hold hold(r->lock);
    r->pins[reader] = seq;
}

void packet_ring_hold(packet_ring* r, int reader, uint64_t seq)
{
    if (reader < 0 || reader >= RING_READERS)
        return;
    lock_hold hold(r->lock);
    if (seq < r->pins[reader])
        r->pins[reader] = seq;
}

void packet_ring_wait(packet_ring* r, uint64_t seq, int timeout_ms)
{
    lock_hold hold(r->lock);
    const uint64_t wakes = r->wakes;
    r->wanted = seq;
    const struct timespec until = monotonic_after_ms(timeout_ms);
    while (r->wakes == wakes && seq >= r->first + r->entries.size())
        if (!r->changed.wait_until(r->lock, until))
            break;
    r->wanted = PACKET_RING_NONE;
}

void packet_ring_wake(packet_ring* r)
{
    lock_hold hold(r->lock);
    r->wakes++;
    r->changed.broadcast();
}

packet_ring_stats packet_ring_stats_of(packet_ring* r)
{
    lock_hold hold(r->lock);
    packet_ring_stats s;
    s.bytes = r->bytes;
    s.packets = (int64_t)r->entries.size();
    if (!r->entries.empty())
        s.span_us = r->entries.back().arrival_us - r->entries.front().arrival_us;
    s.cuts = r->cuts;
    return s;
}
