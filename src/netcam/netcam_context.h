// netcam_context: the record of a network camera and what every protocol uses on it:
// URLs, the picture buffers and their hand-over, keep-alive. The framework (netcam.h)
// builds the record and runs the capture thread; the protocol readers
// (netcam_http_request, netcam_ftp, netcam_rtsp and the files under them) fill it. This
// module calls nothing else of the network camera code.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "netcam/netcam_retry.h"

struct context;
struct rbuf;
struct ftp_context;
struct rtsp_context;

// Results of netcam_next (passed on by vid_next to the frame loop).
enum {
    NETCAM_NOT_OPEN = -2,      // no network camera attached: the source is closed
    NETCAM_NO_NEW_PICTURE = 6, // nothing arrived in time: a missing frame
    NETCAM_BAD_PICTURE = 10,   // the picture could not be decoded: a missing frame
    NETCAM_SIZE_CHANGED = 18,  // the picture size changed: the camera thread restarts
};

// netcam_start's result for URLs that cannot work: the camera is not tried again.
constexpr int NETCAM_START_REFUSED = -3;

// Transfer modes of a connection (netcam_caps.streaming).
enum {
    NETCAM_STREAM_NONE = 0,      // one picture per request: HTTP single JPEG, FTP, file
    NETCAM_STREAM_MULTIPART = 1, // HTTP multipart stream with a boundary
    NETCAM_STREAM_MJPG = 2,      // MJPG chunk stream over HTTP
    NETCAM_STREAM_RTSP = 3,      // RTSP and mjpeg URLs, through the FFmpeg libraries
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
};
typedef netcam_image_buff netcam_buff;
typedef netcam_buff* netcam_buff_ptr;

struct netcam_caps {
    // Read by the camera thread in netcam_next while the capture thread reads headers.
    std::atomic<unsigned char> streaming{NETCAM_STREAM_NONE};
    unsigned char content_length = 0; // the current response announced a length
};

// File cameras (netcam_ftp): the local file, the descriptor while reading, and the
// modification time (whole seconds) of the last picture taken.
struct file_context {
    char* path = nullptr;
    int control_file_desc = -1;
    time_t last_st_mtime = 0;
    // Consecutive failed pictures and the quieting of their repeated messages.
    int failures = 0;
    int quiet = 0;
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
    rbuf* response = nullptr;
    ftp_context* ftp = nullptr;
    file_context* file = nullptr;
    rtsp_context* rtsp = nullptr;
    int (*get_image)(netcam_context*) = nullptr;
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
    // Connections opened by the MJPG reader, so that a picture is never made of the
    // bytes of two connections, and their pacing.
    int reconnects = 0;
    netcam_retry reconnect_retry;
};

// Parses a camera or proxy URL into *url (all fields cleared first). No match leaves
// every field empty. Credentials never reach the log.
void netcam_url_parse(url_t* url, const char* text);
// Whether `text` begins with a scheme a camera URL may have, exactly as written
// ("http", "ftp", "file", "mjpg", "mjpeg", "rtsp"), followed by "://". The scheme as
// written (what comes before "://", cut to n - 1 bytes; "" when there is none) goes
// into `scheme`.
bool netcam_url_scheme_known(const char* text, char* scheme, size_t n);
// Frees the strings of *url and resets each pointer.
void netcam_url_free(url_t* url);

file_context* file_new_context();
void file_free_context(file_context* ctxt);

// Grows buff so that numbytes more fit behind `used` (in 4096-byte steps).
void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes);
// Producer half of the exchange, called by every JPEG reader when `receiving` holds a
// complete picture: records the frame time average, then under mutex counts the
// picture, swaps `latest` and `receiving` and signals pic_ready.
void netcam_image_complete(netcam_context* netcam);
// Replaces the camera's netcam_keepalive option with "off" and clears the wish, unless
// the camera is being torn down (the camera context may be gone then).
void netcam_keepalive_off(netcam_context* netcam);
// The URL as it may be logged: everything between "://" and the last "@" is left out,
// so that no user name or password shows, even one holding "/" or "@".
void netcam_url_for_log(const char* url, char* out, size_t n);
