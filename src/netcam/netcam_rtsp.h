// netcam_rtsp: RTSP cameras, and mjpeg:// URLs (netcam_mjpeg_url), read through the
// FFmpeg libraries: the RTSP source (netcam_rtsp_source) and what the mjpeg URL source
// shares with it.
//
// The source's open (netcam_setup_rtsp) opens the stream, the decoder and the scaler
// and reads a first frame on the camera thread. From then on its read, on the capture
// thread, decodes frames in the camera's own size and pixel format, hands each over in
// `receiving` by reference (netcam_image_buff.picture, the decoder's own buffers, never
// copied), and reopens a broken stream with a pause between attempts; every packet read
// goes to the camera's packet sink first, when it has one (capture_packet_sink). The
// camera thread takes the newest frame in netcam_next_rtsp, converting it to YUV 4:2:0
// at the configured size only when the camera sends another size or format.
//
// Ownership: the capture thread owns the demuxer, the decoder and `receiving`; the
// camera thread owns the scaler and `jpegbuf`; `latest` changes hands only under
// netcam->mutex (netcam_hand_over, netcam_take_newest). The camera thread never closes
// the demuxer: after a failed conversion it sets `reconnect`, and the capture thread
// reopens the stream. Every read is cut off after 10 seconds, and at once when the
// daemon or the camera finishes.
#pragma once

#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/ffmpeg_handles.h"
#include "camera/context.h"
#include "netcam/netcam_context.h"

struct SwsContext;
struct AVInputFormat;
struct AVDictionary;

// rtsp_context.status
enum {
    RTSP_NOTCONNECTED = 0, // never connected: failures are logged
    RTSP_CONNECTED = 1,
    RTSP_RECONNECTING = 2, // the capture thread reopens the stream; quiet
};

// Seconds a single read (or open) of the stream may take.
constexpr int RTSP_READ_TIMEOUT = 10;
// Pause between two failed reconnect attempts, in seconds.
constexpr int RTSP_RECONNECT_PAUSE = 5;

// The geometry of a decoded picture held in one of the exchange buffers.
struct rtsp_picture {
    int width = 0, height = 0;
    int pix_fmt = -1; // AVPixelFormat
};

struct rtsp_context {
    // Capture thread (and the camera thread during start, before the capture thread
    // exists).
    ffmpeg_input_ptr format_context; // the open input, none while disconnected
    ffmpeg_codec_ptr codec_context;  // decoder of the chosen stream
    ffmpeg_frame_ptr frame;          // the decoded picture
    ffmpeg_packet_ptr packet;        // reused for every packet read
    int video_stream_index = -1;
    rtsp_picture receiving_pic; // the picture the capture thread decoded last
    int decode_errors = 0;      // decoder complaints on this connection (bounded log)
    int reconnect_failures = 0; // failed reconnect attempts in a row (bounded log)
    unsigned connections = 0;   // inputs opened so far (capture_packet.connection)

    // Camera thread.
    ffmpeg_sws_ptr swsctx;   // scaler, rebuilt when the pictures change
    int swsframe_size = 0;   // bytes of one YUV 4:2:0 frame of the configured size
    int convert_errors = 0;

    std::string path;     // the URL given to the library, with the credentials
    std::string path_log; // the same without them, for the log
    char* user = nullptr; // freed, and the password wiped, with the state
    char* pass = nullptr;
    bool use_tcp = true; // rtsp_uses_tcp, as the camera started
    int decoder_threads = 1; // netcam_decoder_threads, as the camera started

    std::atomic<int> status{RTSP_NOTCONNECTED};
    std::atomic<int> reconnect{0}; // the camera thread asks the capture thread to reopen

    // The interrupt callback's state; used by whichever thread reads the stream.
    int readingframe = 0;          // the read time-out is armed
    struct timespec startreadtime = {}; // CLOCK_MONOTONIC
    int interrupted = 0;           // the callback has told the library to stop
    int timeouts = 0;              // reads cut off since the last connection (bounded log)
    netcam_context* netcam = nullptr;
};

// The sources of rtsp:// and of mjpeg:// URLs (netcam_mjpeg_url.cpp); the private state
// of both is the rtsp_context.
extern const capture_source netcam_rtsp_source;
extern const capture_source netcam_mjpeg_url_source;
// The RTSP state of a camera read through the FFmpeg libraries (the RTSP and mjpeg URL
// sources).
inline rtsp_context* rtsp_of(netcam_context* netcam)
{
    return capture_priv<rtsp_context>(&netcam->src);
}

// What the mjpeg URL source shares with the RTSP source:
// Open: fills the state from the URL (c->url, whose service the mjpeg source has made
// "http") and the options, and connects. 0 or -1 (nothing left open).
int netcam_setup_rtsp(capture_ctx* c, context* cnt);
// Read: the first frame at start, then a frame read or a reconnect attempt (pausing
// after a failed one) per call; 0 when a frame was handed over.
int netcam_rtsp_read(capture_ctx* c);
// Next: the newest frame into `image` (YUV 4:2:0 of the configured size). 0,
// NETCAM_NO_NEW_PICTURE (none yet, or reconnecting) or NETCAM_BAD_PICTURE (the
// conversion failed; the stream is reopened).
int netcam_next_rtsp(capture_ctx* c, context* cnt, unsigned char* image);
// Next and copy: as next, and the same frame into `clean` in the same pass (written
// only with 0).
int netcam_next_rtsp_and_copy(capture_ctx* c, context* cnt, unsigned char* image,
                              unsigned char* clean);
// Close: the stream (once the capture thread has ended).
void netcam_rtsp_close(capture_ctx* c);
// Ends the state: frees the credentials (the password wiped) and the libraries'
// records.
void netcam_rtsp_priv_free(void* priv);

// Opens the stream, the decoder and the scaler and reads one frame. 0 or -1.
int netcam_connect_rtsp(netcam_context* netcam);
// Reads and decodes one frame into `receiving` and exchanges it. 0 or -1 (the stream
// is then closed).
int netcam_read_rtsp_image(netcam_context* netcam);

// The URL handed to the library for a camera of `url` (parsed; an mjpeg:// one with its
// service already "http") reached at host:port: with the credentials of `userpass`
// (netcam_userpass, which is escaped) or else the URL's own, into *path; the same
// without credentials, to be logged, into *path_log.
void netcam_rtsp_path(const url_t* url, const char* host, int port, const char* userpass,
                      std::string* path, std::string* path_log);
// The library's input format and options for `path` as netcam_rtsp_path made it: the
// mjpeg demuxer for an HTTP URL, otherwise RTSP over TCP, or over UDP with a maximum
// delay of 500000 microseconds. The format, or none for RTSP.
const AVInputFormat* netcam_rtsp_input(const std::string& path, bool use_tcp, AVDictionary** opts);
