// packet_ring: a camera's compressed packets of the last seconds, for movies made by
// packet copy. The camera's reading thread puts every video and audio packet it reads
// (packet_ring_put, through the camera's capture_packet_sink); the recording thread
// (event/recorder) reads them by sequence number and writes them into movies.
//
// What it holds: at least the window the camera asks for (the time its pre-captured
// frames span) and the group of pictures before it, so that a movie can start at the
// key frame at or before its first pre-captured frame; and what a reader that pinned
// its place has still to write. Whole groups of pictures that are older go at once.
// Two bounds hold whatever else: the bytes it may take, and the window plus
// PACKET_RING_MAX_GOP_US of time. A camera whose key frames come further apart than
// that is cut at the bound (logged once): the ring then starts at its next key frame.
// The ring always begins with a video key frame (or is empty).
//
// One lock guards it; readers take references to the packets (no copy of the data) and
// write them without the lock, so that the reading thread never waits for a disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ffmpeg_handles.h" // ffmpeg_packet_ptr

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct packet_ring;

// The longest group of pictures the ring waits for beyond its window.
constexpr int64_t PACKET_RING_MAX_GOP_US = 60 * 1000000LL;
// No sequence number: no key frame found, a reader not pinned.
constexpr uint64_t PACKET_RING_NONE = ~0ull;
// Readers that may pin their place (packet_ring_pin).
enum { RING_READER_MOVIE = 0, RING_READER_SEGMENTS, RING_READERS };

// One stream of a connection as the ring keeps it.
struct packet_stream {
    AVCodecParameters* par = nullptr; // a copy of the input's, owned
    int num = 1, den = 90000;         // time base of the packets' timestamps
    bool video = false;
};

// One connection: its streams (video first, then the audio ones) in the ring's order.
// Made when the connection opens, never changed; shared by its packets.
struct packet_source {
    uint64_t generation = 0; // counts the connections of the ring, from 1
    std::vector<packet_stream> streams;
    // Cleared by the reading thread before the source's first packet when movies cannot
    // take its video: its packets are then not kept.
    std::atomic<bool> accepted{true};
    packet_source() = default;
    ~packet_source();
    packet_source(const packet_source&) = delete;
    packet_source& operator=(const packet_source&) = delete;
};

// One packet: a reference of its own to the packet's data.
struct packet_entry {
    ffmpeg_packet_ptr pkt;
    int stream = 0;          // into source->streams
    int64_t arrival_us = 0;  // when it was read (CLOCK_MONOTONIC)
    uint64_t seq = 0;
    bool key = false;        // a video key frame
    std::shared_ptr<const packet_source> source;
};

// A ring of at most `max_bytes` of packet data.
std::shared_ptr<packet_ring> packet_ring_new(int64_t max_bytes);

// A connection opened (reading thread): its video stream `video_stream` and its audio
// streams are kept from now on, other streams left out. With `no_timestamps` the
// packets are stamped with their arrival times (microseconds). The new source, which
// the caller may refuse (its `accepted`) before it puts the first packet.
std::shared_ptr<packet_source> packet_ring_connected(packet_ring* r, const AVFormatContext* input,
                                                     int video_stream, bool no_timestamps);
// A packet read at `arrival_us` (reading thread); the ring takes a reference. Packets
// that come before the connection's first key frame while the ring is empty, of
// streams not kept, or of a refused source are not kept.
void packet_ring_put(packet_ring* r, const AVPacket* pkt, int64_t arrival_us);
// The time the camera's pre-captured frames span (camera thread); 0 until set.
void packet_ring_set_window(packet_ring* r, int64_t window_us);

// The latest connection, or none before the first.
std::shared_ptr<const packet_source> packet_ring_source(packet_ring* r);

// Results of packet_ring_get.
enum { RING_GOT = 0, RING_NOT_YET = 1, RING_GONE = 2 };
// The packet of number `seq` into *out: RING_GOT, RING_NOT_YET when it has not come
// yet, RING_GONE when it was cut off (packet_ring_first then tells where the ring
// starts).
int packet_ring_get(packet_ring* r, uint64_t seq, packet_entry* out);
// The number of the oldest packet held, and of the next to come.
uint64_t packet_ring_first(packet_ring* r);
uint64_t packet_ring_end(packet_ring* r);
// Whether a video packet that came after `at_us` was put (the video up to that time
// is in: audio may come a little ahead of it).
bool packet_ring_video_after(packet_ring* r, int64_t at_us);
// The number of the last video key frame that came at or before `at_us`, at `from` or
// after; when none did, the first one after `at_us`; PACKET_RING_NONE when the ring holds
// no key frame from `from` on.
uint64_t packet_ring_key(packet_ring* r, int64_t at_us, uint64_t from);
// The number of the first packet that came after `at_us`, or of the next to come.
uint64_t packet_ring_after(packet_ring* r, int64_t at_us);
// Keeps packets from `seq` on for `reader` (within the bounds); PACKET_RING_NONE lets go.
void packet_ring_pin(packet_ring* r, int reader, uint64_t seq);
// The same, unless the reader keeps packets from an earlier one already: for another
// thread that must not let go of what the reader still has to write.
void packet_ring_hold(packet_ring* r, int reader, uint64_t seq);
// Waits until the ring holds packet `seq`, the ring is woken, or `timeout_ms` pass. One
// thread waits at a time (the recording thread).
void packet_ring_wait(packet_ring* r, uint64_t seq, int timeout_ms);
// Ends the waits of packet_ring_wait at once (a reader has new work).
void packet_ring_wake(packet_ring* r);

struct packet_ring_stats {
    int64_t bytes = 0;   // packet data held
    int64_t packets = 0;
    int64_t span_us = 0; // from the oldest to the newest packet held
    int64_t cuts = 0;    // times the bounds cut packets that were still wanted
};
packet_ring_stats packet_ring_stats_of(packet_ring* r);
