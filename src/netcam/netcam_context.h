// netcam_context: the record of a network camera and what every kind of network source
// uses on it: URLs, the picture buffers and their hand-over, keep-alive. The framework
// (netcam.h) builds the record and runs the capture thread; the source in use
// (capture_source.h: `src`, its row and private state) fills it. This module calls
// nothing else of the network camera code.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "netcam/netcam_retry.h"
#include "video/capture_source.h"

struct context;
struct AVFrame;
struct rbuf;

// Results of netcam_next (passed on by vid_next to the frame loop).
enum {
    NETCAM_NOT_OPEN = -2,      // no network camera attached: the source is closed
    NETCAM_NO_NEW_PICTURE = 6, // nothing arrived in time: a missing frame
    NETCAM_BAD_PICTURE = 10,   // the picture could not be decoded: a missing frame
    NETCAM_SIZE_CHANGED = 18,  // the picture size changed: the camera thread restarts
};

// netcam_start's result for URLs that cannot work: the camera is not tried again.
constexpr int NETCAM_START_REFUSED = -3;

// Transfer modes of an HTTP connection (netcam_caps.streaming): what the camera's
// answer said, or MJPG for the MJPG kind, which reads its answers so whatever they say.
enum {
    NETCAM_STREAM_NONE = 0,      // one picture per request
    NETCAM_STREAM_MULTIPART = 1, // multipart stream with a boundary
    NETCAM_STREAM_MJPG = 2,      // MJPG chunk stream
};

// Largest picture a camera may send. A part or chunk sequence that runs past it is
// cut off and the reader resynchronises, so a faulty camera cannot grow a buffer
// without end.
constexpr size_t NETCAM_MAX_PICTURE = 16u * 1024u * 1024u;

// A parsed camera or proxy URL; every string is owned and freed by netcam_url_free.
struct url_t {
    char* service = nullptr;  // the scheme as written, e.g. "http"
    char* userpass = nullptr; // "user:password", or none
    char* host = nullptr;
    int port = 0;             // 0 when absent and no default applies; 65536 for any above
    char* path = nullptr;     // from the first "/" after the host; "" when none
};

// One picture buffer of the exchange.
struct netcam_image_buff {
    char* ptr = nullptr;   // storage
    size_t size = 0;       // capacity as recorded (0 until the first growth)
    size_t used = 0;       // bytes of picture data
    int content_length = 0; // length announced for the picture being received, 0: unknown
    struct timeval image_time = {}; // when the picture was completed
    // A picture decoded by the FFmpeg libraries (RTSP cameras, mjpeg URLs), held by
    // reference in the decoder's own buffers instead of being copied into `ptr`;
    // `used` is then its size in bytes. None for the JPEG readers.
    AVFrame* picture = nullptr;
};
typedef netcam_image_buff netcam_buff;
typedef netcam_buff* netcam_buff_ptr;

struct netcam_caps {
    // Written by the HTTP client as it reads an answer's header.
    std::atomic<unsigned char> streaming{NETCAM_STREAM_NONE};
    unsigned char content_length = 0; // the current response announced a length
};

struct netcam_context {
    context* cnt = nullptr;
    std::atomic<int> finish{0}; // set by netcam_cleanup under mutex; read unlocked
    int threadnr = 0;
    pthread_t thread_id = {};   // guarded by mutex
    int thread_running = 0;     // guarded by mutex: the capture thread exists
    int thread_started = 0;     // a capture thread was created (to be joined)
    pthread_mutex_t mutex;
    pthread_cond_t exiting;
    pthread_cond_t cap_cond;
    pthread_cond_t pic_ready;
    int start_capture = 0;

    char* connect_host = nullptr;
    int connect_port = 0;
    int connect_http_10 = 0;
    int connect_http_11 = 0;
    std::atomic<int> connect_keepalive{0}; // the capture thread may switch it off
    int keepalive_thisconn = 0;
    int keepalive_timeup = 0;
    char* connect_request = nullptr;
    int sock = -1;
    struct timeval timeout = {5, 0};
    // The HTTP client's reader of the connection (http, multipart and MJPG sources).
    rbuf* response = nullptr;
    // The source in use: its row and private state (netcam_source, netcam_use_source).
    capture_ctx src;
    netcam_caps caps;
    char* boundary = nullptr;
    size_t boundary_length = 0;

    netcam_buff_ptr latest = nullptr;
    netcam_buff_ptr receiving = nullptr;
    netcam_buff_ptr jpegbuf = nullptr;
    int imgcnt = 0;
    int imgcnt_last = 0;
    // When the camera thread took the newest picture for a frame (CLOCK_MONOTONIC, us),
    // after any wait for it and before its decoding: the frame loop paces from there.
    int64_t picture_taken_us = 0;
    int warning_count = 0;
    int error_count = 0;
    unsigned int width = 0, height = 0;
    int JFIF_marker = 0;
    unsigned int netcam_tolerant_check = 0;
    struct timeval last_image = {};
    float av_frame_time = 0;

    int jpeg_error = 0; // NETCAM_JPEG_* bits of the last decode

    // Teardown hand-over: set under mutex when netcam_cleanup gave up waiting; the
    // capture thread then frees the record itself as it ends.
    int orphaned = 0;
    // Set under mutex by whichever side took the capture thread out of
    // threads_running, so that it is counted out exactly once.
    int counted_out = 0;
    // The camera's thread number, copied so that a late capture thread never reads the
    // camera context for its log lines.
    int cam_threadnr = 0;

    // Set while netcam_start runs on the camera thread: reads and waits then also give
    // way when the camera thread is asked to end (netcam_finishing).
    int starting = 0;
    // netcam_now_ms() by which the header or picture being read must be complete; 0
    // when no such bound is set. A camera that trickles bytes cannot hold a reader.
    long long io_deadline = 0;
    // Repeated failures of the connection: during start the camera context's own
    // limiter (it outlives the records of failed starts), then log_capture of the
    // capture thread. log_frames belongs to the camera thread (netcam_next).
    netcam_log_limit* log = nullptr;
    netcam_log_limit log_capture;
    netcam_log_limit log_frames;
    // Pacing of the capture thread's connections after failures (netcam_retry_pause),
    // whatever the source.
    netcam_retry retry;
    // Connections opened by the MJPG reader, so that a picture is never made of the
    // bytes of two connections, and their pacing.
    int reconnects = 0;
    netcam_retry reconnect_retry;
};

// The row of the source in use (none before one is attached).
inline const capture_source* netcam_source(const netcam_context* netcam)
{
    return netcam->src.source.load();
}
// Attaches `src` to the record with fresh private state (what a source held before is
// released), as netcam_start does before the source opens.
void netcam_use_source(netcam_context* netcam, const capture_source* src);
// Hands the record to a sibling row of the source in use that keeps the same private
// state (an HTTP camera whose answer turns from single pictures to a multipart stream,
// or back): the state and the open connection stay.
void netcam_switch_source(netcam_context* netcam, const capture_source* src);

// Parses a camera or proxy URL into *url (all fields cleared first). No match leaves
// every field empty. Credentials never reach the log.
void netcam_url_parse(url_t* url, const char* text);
// Whether `text` begins with a scheme (letters, digits, "+", "-", "." up to "://"). The
// scheme as written (cut to n - 1 bytes; "" when there is none) goes into `scheme`;
// which schemes a camera may have, the capture registry says.
bool netcam_url_scheme(const char* text, char* scheme, size_t n);
// Frees the strings of *url and resets each pointer.
void netcam_url_free(url_t* url);

// A buffer of the exchange with 4096 bytes of storage (its recorded size 0, so that
// the first store grows it), and its release with the picture it holds.
netcam_buff_ptr netcam_buff_new();
void netcam_buff_free(netcam_buff_ptr buff);
// Grows buff so that numbytes more fit behind `used` (in 4096-byte steps).
void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes);

// The exchange of the three buffers between the capture thread and the camera thread:
// the only place where they change hands, always by swapping pointers under mutex,
// so that no picture is ever copied between the threads. `receiving` belongs to the
// capture thread, `jpegbuf` to the camera thread.
//
// Producer half: `receiving` holds a complete picture. Counts it, swaps `latest` and
// `receiving` and signals pic_ready.
void netcam_hand_over(netcam_context* netcam);
// Consumer half: when a picture newer than the last one taken is in `latest`, waiting
// up to wait_ms for one, swaps it into `jpegbuf`. 1 when one was taken at once, 2 when
// it came during the wait, 0 when none came (jpegbuf keeps the picture taken before).
int netcam_take_newest(netcam_context* netcam, int wait_ms);
// netcam_hand_over for the JPEG readers, which first record the frame time average.
void netcam_image_complete(netcam_context* netcam);
// Replaces the camera's netcam_keepalive option with "off" and clears the wish, unless
// the camera is being torn down (the camera context may be gone then).
void netcam_keepalive_off(netcam_context* netcam);
// The URL as it may be logged: everything between "://" and the last "@" is left out,
// so that no user name or password shows, even one holding "/" or "@".
void netcam_url_for_log(const char* url, char* out, size_t n);
