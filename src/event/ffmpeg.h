// ffmpeg: movie and time-lapse encoding through the FFmpeg libraries, and the event
// handlers that open, feed and close the movies of a camera.
//
// The encoder (ffmpeg_open / ffmpeg_put_* / ffmpeg_close) takes planar YUV 4:2:0 frames
// of one size and writes one video stream into a container chosen by the codec name.
// The event table (event.cpp) calls the five handlers below on the camera thread that
// owns the movies; main() calls ffmpeg_init once. Only opening and closing a codec takes
// ffmpeg_codec_lock; encoding and writing take no lock.
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ffmpeg_handles.h"
#include "event/event.h"

struct context;
struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;

// Owner of a movie's container: its file is closed as the movie file module opened it.
// The other records' owners are in base/ffmpeg_handles.h.
struct ffmpeg_oc_deleter { void operator()(AVFormatContext* oc) const; };
using ffmpeg_oc_ptr = std::unique_ptr<AVFormatContext, ffmpeg_oc_deleter>;

// Kinds of movie (ffmpeg.tlapse).
enum {
    TIMELAPSE_NONE = 0,   // event or debug movie
    TIMELAPSE_APPEND = 1, // time-lapse appended packet by packet to one file
    TIMELAPSE_NEW = 2,    // time-lapse written as a new file
};

// One open movie, made by ffmpeg_open and released by ffmpeg_close / ffmpeg_cleanups.
struct ffmpeg {
    ffmpeg_oc_ptr oc;             // container; its format and file name
    AVStream* video_st = nullptr; // the one video stream (owned by oc)
    ffmpeg_codec_ptr c;           // the stream's codec context
    ffmpeg_frame_ptr picture;     // planes bound at open (ffmpeg_put_image)
    ffmpeg_frame_ptr other;       // reused for ffmpeg_put_other_image
    ffmpeg_packet_ptr pkt;        // reused for every encoded packet
    std::unique_ptr<uint8_t[]> video_outbuf; // width x 512, kept for non-raw containers
    int video_outbuf_size = 0;
    unsigned char* udata = nullptr; // the caller's neutral chroma for grey cameras; the
                                    // event handlers free it at close
    int vbr = 0;                    // fixed quality 1..100, 0 for constant bit rate
    char codec[20] = {};
    int tlapse = TIMELAPSE_NONE;
    // Timing, in frames of the movie's rate. In a real-time movie (the H.264 and HEVC
    // kinds) each frame is shown at its capture time, to within a frame; the other
    // kinds have a constant frame rate by their format, and their frames follow one
    // another.
    bool real_time = false;
    int64_t last_pts = -1;          // presentation time of the frame encoded last
    int64_t first_us = 0;           // capture time of the first frame with one (0: none yet)
    int64_t first_pts = 0;          // ... and its presentation time
    int late_frames = 0;            // frames left out for being over a second behind
    int file_open = 0;              // oc->pb is open and ours to close
    int write_error = 0;            // a write failed: the trailer is not attempted
    int write_errno = 0;            // why it failed (ENOSPC: the disk is full)
    std::string top;                // the folder it is made below (its target_dir)
    // Bytes at the start of the file that hold its header and whole fragments (or whole
    // packets, for containers without fragments), as far as they reached the file: a
    // movie whose write failed is cut back to them at close.
    int64_t whole_end = 0;
};

// Once at process start: logs the library builds, installs the log callback and sets
// the libraries' log level to errors.
void ffmpeg_init();
// The libraries' log callback: the message at level INF, type ENC.
void ffmpeg_avcodec_log(void* ptr, int level, const char* fmt, va_list vl);

// Whether movies can be written with `codec` (a value of ffmpeg_video_codec): 0 when
// it names a known kind whose container and encoder the libraries have; otherwise -1
// with the reason, naming the accepted values, in `reason`.
int ffmpeg_check_codec(const char* codec, char* reason, size_t n);

// The container for a codec name ("mpeg4", "msmpeg4", "swf", "flv", "ffv1", "mov",
// "ogg", "mp4", "mkv", "hevc", "tlapse"); appends the extension to `filename` (a buffer
// of 4096 bytes). Sets *codec_id to the codec the movie is encoded with. Unknown
// names (the comparison is case-sensitive) are logged and give none.
const AVOutputFormat* get_oformat(const char* codec, char* filename, int* codec_id);

// Opens a movie. REQUIRES: `filename` is a buffer of 4096 bytes holding at most 4092
// characters; the extension is appended to it. y, u, v are the planes that
// ffmpeg_put_image encodes (they must stay valid until close). The record or none
// (everything logged and released; errno then tells why, and a full disk is left to the
// caller to report). MP4 and MOV movies are written fragmented (an empty index up
// front, then a fragment at every key frame and at least every second), so that a
// movie cut short by a crash or a power cut plays up to its last fragment; `fragmented`
// false writes one index at the end instead (the benchmark's reference).
// The file is made below `top` (the camera's target_dir; none: the file's own folder)
// without following a link (event/movie_file.h): an event or debug movie under a new
// name ("_1" to "_99" added when the name is taken), a new time-lapse movie in place of
// the file of its name, an appended time-lapse movie onto its file. A link in the way
// fails with errno ELOOP, logged already, as is EEXIST when every name is taken.
// `threads` encoder threads run the movie (movie_encoder_threads); 0 lets the library
// choose.
ffmpeg* ffmpeg_open(const char* codec, char* filename, unsigned char* y, unsigned char* u,
                    unsigned char* v, int width, int height, int rate, int bps, int vbr,
                    int tlapse, bool fragmented = true, const char* top = nullptr,
                    int threads = 1);
// Encodes the planes bound at open, captured at `when_us` (monotonic microseconds; 0
// when unknown: the frame then follows the last one at the movie's rate); 0 or -1
// (write_errno tells a full disk, which is left to the caller to report).
int ffmpeg_put_image(ffmpeg* ff, int64_t when_us = 0);
// Encodes the given planes; as ffmpeg_put_image.
int ffmpeg_put_other_image(ffmpeg* ff, unsigned char* y, unsigned char* u, unsigned char* v,
                           int64_t when_us = 0);
// True when the movie's frames keep their capture times (ffmpeg.real_time).
inline bool ffmpeg_real_time(const ffmpeg* ff) { return ff && ff->real_time; }
// True when movies of `codec` (a value of ffmpeg_video_codec) keep capture times.
bool ffmpeg_codec_real_time(const char* codec);
// Finishes the file (drains the encoder, writes the trailer) and releases everything.
// After a failed write the file gets no trailer and is cut back to its last whole
// fragment instead, so that what it holds plays to the end. 0, or the errno of a failed
// write (a full disk is left to the caller to report).
int ffmpeg_close(ffmpeg* ff);
// Releases everything without finishing the file.
void ffmpeg_cleanups(ffmpeg* ff);

// Fills width x height / 4 bytes of each chroma plane with 128.
void grey2yuv420p(unsigned char* u, unsigned char* v, int width, int height);
// A regular file (not a link) of that name exists.
int timelapse_exists(const char* fname);

// Time-lapse roll-over rule of ffmpeg_timelapse_mode at the start of an hour `tm`:
// 1 roll over now, 0 not, -1 the mode is not one of "hourly", "daily",
// "weekly-sunday", "weekly-monday", "monthly", "manual" (case ignored).
int ffmpeg_timelapse_rollover(const char* mode, const struct tm* tm);

