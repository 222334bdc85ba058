// jpeg_codec: the daemon's one glue to libjpeg, below every subsystem that reads or
// writes JPEG. An error manager that never ends the process, a memory source, a
// memory destination that never passes its buffer, and the encoder of raw frames (to
// an open file or into memory, with an EXIF block given as bytes). Each call runs with
// its own (de)compressor, so that threads may code at the same time; calls nothing but
// the logger. The camera's frames with their EXIF block: camera/frame_jpeg.h.
//
// A fatal library error runs the owner's on_fatal hook and then jumps to
// jpeg_fail::jump. The function that owns the (de)compressor arms that jump with
// setjmp itself, before its first library call, and keeps the jpeg_fail in its own
// frame; nothing between the setjmp and its return may need a destructor.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include <jpeglib.h>

// ---- error manager ----

struct jpeg_fail {
    jpeg_error_mgr pub;
    jmp_buf jump;
    // Every warning (msg_level < 0, counted in `warnings` first) and every trace
    // message (msg_level >= 0) comes here; none: dropped.
    void (*on_message)(j_common_ptr cinfo, int msg_level);
    // Logs (and notes) a fatal error before the jump; none: nothing.
    void (*on_fatal)(j_common_ptr cinfo);
    // Warnings of this (de)compressor since jpeg_fail_init; unlike pub.num_warnings
    // the library never resets it between two images.
    int warnings;
};

// Sets up `fail` with the owner's hooks; the manager for cinfo->err.
jpeg_error_mgr* jpeg_fail_init(jpeg_fail* fail, void (*on_message)(j_common_ptr, int),
                               void (*on_fatal)(j_common_ptr));
// The library's text of the message being reported.
void jpeg_fail_text(j_common_ptr cinfo, char (&text)[JMSG_LENGTH_MAX]);

// ---- memory source ----

// A complete image data[len] in memory. Reading past its end calls at_end, which
// may stop the decode with ERREXIT; with no at_end, an end-of-image marker follows
// the data instead, so that a truncated image ends rather than fails.
struct jpeg_memory_source {
    jpeg_source_mgr pub;
    void (*at_end)(j_decompress_ptr cinfo);
};
// Points `src` at data[len] and installs it as dinfo->src (after jpeg_create_decompress).
void jpeg_memory_src(j_decompress_ptr dinfo, jpeg_memory_source* src,
                     const unsigned char* data, size_t len, void (*at_end)(j_decompress_ptr));

// ---- memory destination ----

// Once the caller's buffer is full, further output goes to a small spill area that is
// overwritten again and again: the buffer is never passed and the library never
// suspends. After compression `jpegsize` is the JPEG's length, or 0 when it did not fit
// (`overflow` set, `bufsize + spilled` the length it needed).
struct jpeg_memory_destination {
    jpeg_destination_mgr pub;
    JOCTET* buf;
    size_t bufsize;
    size_t jpegsize;
    bool overflow;
    size_t spilled; // bytes beyond bufsize, known when compression ends
    JOCTET spill[4096];
};
void jpeg_memory_dest_init(jpeg_memory_destination* dest, unsigned char* buf, size_t size);

// ---- encoder of raw frames ----

// Where a picture goes: an open file or a memory destination.
struct jpeg_target {
    FILE* file = nullptr;
    jpeg_memory_destination* mem = nullptr;
};

// Encodes `image` (YUV 4:2:0 planes of width x height, or grey) with the quality given;
// `exif` (may be none) is written right after the JFIF header. 0, or -1 after a library
// error (logged).
int jpeg_encode(const jpeg_target& target, unsigned char* image, int width, int height,
                bool grey, int quality, const unsigned char* exif, size_t exif_len);

// Encodes a frame of width x height (YUV 4:2:0, or grey) that belongs to no camera,
// without EXIF, into dest[size]: for threads other than the camera's. The JPEG bytes
// written, or 0 when it did not fit (not logged) or could not be encoded (logged).
size_t jpeg_encode_memory(unsigned char* dest, size_t size, unsigned char* image, int width,
                          int height, bool grey, int quality);
