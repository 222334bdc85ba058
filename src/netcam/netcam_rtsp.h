// netcam_rtsp: RTSP cameras, and mjpeg:// URLs, read through the FFmpeg libraries.
//
// netcam_start (netcam.cpp) calls netcam_setup_rtsp, which opens the stream, the
// decoder and the scaler and reads a first frame on the camera thread. From then on
// the capture thread (netcam_handler_loop) calls netcam_rtsp_handler_pass over and
// over: it decodes frames into `receiving` in the camera's own size and pixel format
// and exchanges them, and reopens a broken stream with a pause between attempts.
// The camera thread takes the newest frame in netcam_next_rtsp, converting it to YUV
// 4:2:0 at the configured size only when the camera sends another size or format.
//
// Ownership: the capture thread owns the demuxer, the decoder and `receiving`; the
// camera thread owns the scaler and `jpegbuf`; `latest` and the geometry of the
// picture in it change hands only under netcam->mutex. The camera thread never closes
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

struct netcam_context;
struct url_t;
struct SwsContext;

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
    rtsp_picture receiving_pic; // what the capture thread laid out into `receiving`
    int decode_errors = 0;      // decoder complaints on this connection (bounded log)
    int reconnect_failures = 0; // failed reconnect attempts in a row (bounded log)

    // Guarded by netcam->mutex: the picture in `latest`.
    rtsp_picture latest_pic;

    // Camera thread.
    ffmpeg_sws_ptr swsctx;   // scaler, built for `sws_from`
    rtsp_picture sws_from;
    rtsp_picture taken_pic;  // the picture in `jpegbuf`
    int swsframe_size = 0;   // bytes of one YUV 4:2:0 frame of the configured size
    int convert_errors = 0;

    std::string path;     // the URL given to the library, with the credentials
    std::string path_log; // the same without them, for the log
    char* user = nullptr;
    char* pass = nullptr;
    bool use_tcp = true; // rtsp_uses_tcp, as the camera started

    std::atomic<int> status{RTSP_NOTCONNECTED};
    std::atomic<int> reconnect{0}; // the camera thread asks the capture thread to reopen

    // The interrupt callback's state; used by whichever thread reads the stream.
    int readingframe = 0;          // the read time-out is armed
    struct timespec startreadtime = {}; // CLOCK_MONOTONIC
    int interrupted = 0;           // the callback has told the library to stop
    int timeouts = 0;              // reads cut off since the last connection (bounded log)
    netcam_context* netcam = nullptr;
    // The camera's own finish flag while the camera thread reads (start-up).
    std::atomic<const sync_word<unsigned int>*> cam_finish{nullptr};
};

// From netcam_start: builds the context and the URL, connects and installs the reader
// as get_image. 0 or -1; the caller frees what was built through netcam_cleanup.
int netcam_setup_rtsp(netcam_context* netcam, url_t* url);
// Opens the stream, the decoder and the scaler and reads one frame. 0 or -1.
int netcam_connect_rtsp(netcam_context* netcam);
// Reads and decodes one frame into `receiving` and exchanges it. 0 or -1 (the stream
// is then closed).
int netcam_read_rtsp_image(netcam_context* netcam);
// One pass of the capture thread's loop for an RTSP camera: a frame read, or a
// reconnect attempt (pausing after a failed one).
void netcam_rtsp_handler_pass(netcam_context* netcam);
// netcam_next for an RTSP camera: the newest frame into `image` (YUV 4:2:0 of the
// configured size). 0, NETCAM_NO_NEW_PICTURE (none yet, or reconnecting) or
// NETCAM_BAD_PICTURE (the conversion failed; the stream is reopened).
int netcam_next_rtsp(unsigned char* image, netcam_context* netcam);
// Frees the RTSP side once the capture thread has ended (from the netcam teardown).
void netcam_shutdown_rtsp(netcam_context* netcam);
// The first picture failed at start: the camera counts as never connected.
void netcam_rtsp_start_failed(netcam_context* netcam);
// The camera thread hands the stream to the capture thread (just before it starts).
void netcam_rtsp_handover(netcam_context* netcam);

rtsp_context* rtsp_new_context();
