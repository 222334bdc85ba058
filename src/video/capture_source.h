// capture_source: the one interface of every kind of camera source, and the camera's
// capture stage. Each kind (Video4Linux2, first-generation Video4Linux, HTTP single
// JPEG, HTTP multipart, MJPG blocks, FTP, file, RTSP, mjpeg URLs) is a const row of the
// registry (capture_registry.cpp) in a file of its own, with an open, a read (for the
// kinds that fetch on a thread of their own), a next and a close, and private state of
// the size the row gives, as FFmpeg's URLProtocol rows or GStreamer's base source.
//
// Two frameworks run the rows; neither asks which kind it runs:
// - the device registry (video_common.cpp) for local devices (rows without a scheme):
//   one open device shared by the cameras that name its path, taking turns, the rows
//   tried in registry order until one takes the device;
// - the network camera framework (netcam.cpp) for the rows with a URL scheme: a capture
//   thread of the camera's own calls read over and over, the three buffers hand each
//   picture over (netcam_hand_over / netcam_take_newest), and the camera thread's next
//   turns the newest into the frame.
// The dispatch (vid_start / vid_next / vid_close) chooses the row once, through the
// registry, and calls the framework of the row.
//
// This header holds records only (the camera record holds a capture_stage), so that
// every capture kind and the camera record may include it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "base/helpers.h"
#include "netcam/netcam_log_limit.h"

struct context;
struct netcam_context;
struct video_dev;
struct url_t;
struct AVPacket;
struct AVCodecParameters;
struct AVFormatContext;

// ---- compressed packets ----

// One compressed packet of a source that reads them (CAPTURE_PACKETS: RTSP cameras and
// mjpeg URLs), of any of the input's streams, as the demuxer gave it and before any
// decoding. Everything pointed to is valid during the sink's call only: a sink that
// keeps the packet takes a reference of its own (av_packet_ref).
struct capture_packet {
    const AVPacket* packet = nullptr;
    const AVCodecParameters* codecpar = nullptr; // the packet's stream: codec, size, extradata
    // The input it was read from, with all of its streams, the same for every packet of
    // one connection: a movie made of the packets declares its streams before their
    // first packets come.
    const AVFormatContext* input = nullptr;
    int time_base_num = 0, time_base_den = 1;    // of the packet's pts, dts and duration
    bool decoded = false;   // the stream the camera's pictures are decoded from
    // The source's connection the packet came on, counted from 1 at the first: a new
    // number means the camera was reconnected, its timestamps may start anew and its
    // streams may have changed.
    unsigned connection = 0;
    int64_t received_us = 0; // when it was read, CLOCK_MONOTONIC microseconds
};

// Where a source hands its packets. `packet` runs on the source's capture thread for
// every packet read, in the order read; it must not block or take long (the camera's
// pictures wait meanwhile): it copies what it keeps and leaves the work to a thread of
// its own. Set before the source opens (capture_stage.packets); fixed for the source's
// life, so the capture thread reads it without a lock. None: packets are not handed out.
struct capture_packet_sink {
    void (*packet)(void* opaque, const capture_packet* p) = nullptr;
    void* opaque = nullptr;
};

// ---- the row ----

struct capture_ctx;

// capture_source.flags
enum : unsigned {
    // The pictures are JPEG files: the network camera framework measures the first for
    // the camera's size (netcam_set_geometry) and the camera thread decodes them
    // (netcam_next_jpeg).
    CAPTURE_JPEG = 1,
    // One picture per request: the capture thread reads the next picture only when the
    // camera thread has taken the last (a camera that serves single pictures).
    CAPTURE_ON_REQUEST = 2,
    // The source hands the camera's compressed packets to capture_ctx.packets.
    CAPTURE_PACKETS = 4,
};

// One kind of camera source. The functions that run on the camera thread get the
// camera (its options, its log limits, its image geometry); read runs on the capture
// thread, which never touches the camera.
struct capture_source {
    const char* name;   // the kind, as the log and the tests name it ("V4L2", "RTSP", ...)
    // The URL scheme it serves, exactly as written before "://" in netcam_url; none for
    // a local device (netcam_url unset: videodevice is opened).
    const char* scheme;
    unsigned flags;     // CAPTURE_*
    // Private state of one open source, made by priv_init in priv_data_size bytes
    // (zeroed) before open, and ended by priv_free after close. Rows without state
    // give 0 and no functions.
    size_t priv_data_size;
    void (*priv_init)(void* priv);
    void (*priv_free)(void* priv);

    // Camera thread. Opens the source: for a local device, on the device already open
    // (capture_ctx.dev), setting its size and format; for a network camera, connects
    // by capture_ctx.url and reads the camera's first answer. 0, or negative when this
    // kind cannot serve (logged; anything made is released, close is not called).
    int (*open)(capture_ctx* c, context* cnt);
    // Network kinds only (none for local devices). One picture into the framework's
    // `receiving` buffer, handed over with netcam_hand_over (or netcam_image_complete):
    // 0, or negative. Called once by the start on the camera thread for the first
    // picture (netcam_context.starting set: a failure is only returned), then over and
    // over on the capture thread, where the source connects again as it needs and
    // logs and paces its failures itself (netcam_retry.h), giving way as soon as
    // netcam_finishing holds.
    int (*read)(capture_ctx* c);
    // Camera thread: one frame into map (the camera's imgs.size bytes, YUV 4:2:0 or
    // grey of the capture size): 0 a frame; positive, none this time (the NETCAM_*
    // results, or a device's transient failure); negative, the source failed and is
    // closed by the caller.
    int (*next)(capture_ctx* c, context* cnt, unsigned char* map);
    // Optional, camera thread: as next, and the same frame into `clean` too (imgs.size
    // bytes, written only with 0), for a kind that copies its frame out of a buffer of
    // its own anyway and can write both in that one pass: the camera loop keeps a copy
    // of every frame that nothing is drawn on. None: the framework copies map into
    // clean after next.
    int (*next_and_copy)(capture_ctx* c, context* cnt, unsigned char* map, unsigned char* clean);
    // Releases what open made (connections, mappings); after it priv_free ends the
    // state. Called once for every open that returned 0, on the thread that tears the
    // source down (for a network camera after its capture thread has ended).
    void (*close)(capture_ctx* c);
};

// Default priv_init / priv_free for a private state type T.
template <class T>
void capture_priv_init(void* priv)
{
    new (priv) T();
}
template <class T>
void capture_priv_free(void* priv)
{
    static_cast<T*>(priv)->~T();
}

// ---- one open source ----

// The row in use, its private state and the framework record it runs in. Lives in the
// framework's record: netcam_context.src for a network camera, video_dev.src for a
// shared device.
struct capture_ctx {
    // The row in use. Written before the source is shared with another thread, and by
    // an HTTP source whose camera's answer turns to another kind (a single picture or a
    // multipart stream) on its capture thread while the camera thread reads its flags.
    std::atomic<const capture_source*> source{nullptr};
    void* priv = nullptr;    // the row's private state
    bool opened = false;     // open returned 0: close is owed
    netcam_context* netcam = nullptr; // network kinds: the framework's record
    video_dev* dev = nullptr;         // local kinds: the shared device
    // During a network kind's open only: the camera's parsed URL, which open may
    // consume (its strings then freed and cleared).
    url_t* url = nullptr;
    capture_packet_sink packets; // from the camera's capture stage, at open
};

// Puts `src` into c with fresh private state; a source already there is released.
inline void capture_ctx_attach(capture_ctx* c, const capture_source* src);
// Closes the source when it was opened and ends its private state: c is empty again.
inline void capture_ctx_release(capture_ctx* c)
{
    const capture_source* src = c->source.load();
    if (!src)
        return;
    if (c->opened && src->close)
        src->close(c);
    c->opened = false;
    if (c->priv) {
        if (src->priv_free)
            src->priv_free(c->priv);
        free(c->priv);
        c->priv = nullptr;
    }
    c->source = nullptr;
}
inline void capture_ctx_attach(capture_ctx* c, const capture_source* src)
{
    capture_ctx_release(c);
    c->source = src;
    if (src && src->priv_data_size) {
        c->priv = mymalloc(src->priv_data_size); // zeroed
        if (src->priv_init)
            src->priv_init(c->priv);
    }
}
// The private state of c as the kind's own type.
template <class T>
T* capture_priv(const capture_ctx* c)
{
    return static_cast<T*>(c->priv);
}

// ---- the camera's capture stage ----

// What a camera keeps of its source, owned by the camera thread (the camera record's
// `capture`).
struct capture_stage {
    // The row chosen by the last vid_start (kept while the source is closed, so that the
    // frame loop's retries and vid_next know the kind); none before the first.
    const capture_source* source = nullptr;
    // A network camera's record while it is open; shared with its capture thread under
    // netcam->mutex (netcam.h).
    netcam_context* netcam = nullptr;
    // Where a source that reads compressed packets hands them (see capture_packet_sink).
    capture_packet_sink packets;
    // Repeated failures of network camera starts, kept across the records of failed
    // starts so that a camera that stays down is not logged afresh at every retry.
    netcam_log_limit start_log;
    // Repeated failures to open the camera's source, of any kind: the frame loop's
    // retries every 10 s and a local device that is missing.
    netcam_log_limit retry_log;
};
