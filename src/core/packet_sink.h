// packet_sink: where a camera source that reads compressed video through the FFmpeg
// libraries hands the packets it reads, as they came, for movies made by packet copy.
// The RTSP and mjpeg:// readers (netcam) and the recording stream's reader call it on
// their reading thread; the recording side (event/recorder) makes it. It knows no
// camera: a source holds a copy and calls the three functions on `state`, which the
// copy keeps alive, so a reading thread that outlives its camera stays safe.
#pragma once

#include <cstdint>
#include <memory>

struct AVFormatContext;
struct AVPacket;

struct packet_sink {
    std::shared_ptr<void> state;
    // A connection was opened: its streams, and which of them is the video one.
    // `no_timestamps`: the input's own timestamps mean nothing (a raw MJPEG stream), so
    // the packets' arrival times stand in for them.
    void (*connected)(void* state, const AVFormatContext* input, int video_stream,
                      bool no_timestamps) = nullptr;
    // A packet read from that connection at `arrival_us` (CLOCK_MONOTONIC, the clock of
    // the camera's frame times); the sink takes a reference of its own, the caller's
    // packet stays as it was.
    void (*packet)(void* state, const AVPacket* pkt, int64_t arrival_us) = nullptr;
    // The connection ended.
    void (*lost)(void* state) = nullptr;
};

inline void packet_sink_connected(const packet_sink* s, const AVFormatContext* input,
                                  int video_stream, bool no_timestamps)
{
    if (s && s->connected)
        s->connected(s->state.get(), input, video_stream, no_timestamps);
}
inline void packet_sink_packet(const packet_sink* s, const AVPacket* pkt, int64_t arrival_us)
{
    if (s && s->packet)
        s->packet(s->state.get(), pkt, arrival_us);
}
inline void packet_sink_lost(const packet_sink* s)
{
    if (s && s->lost)
        s->lost(s->state.get());
}
