// frame_jpeg: the JPEG encoder of camera frames, for the pictures of the outputs and the
// live stream: a frame of the camera's size and type with the EXIF block (the time and
// motion box of the frame being handed on, and the camera's exif_text) written through
// the libjpeg glue of base/jpeg_codec.h. Runs on the camera thread that owns the camera.
#pragma once

#include <cstddef>
#include <ctime>

#include "base/jpeg_codec.h"

struct context;
struct coord;
struct image_data;

// Encodes the picture `image` (YUV 4:2:0, or grey) of the camera's size with the EXIF
// block of `frame` (YUV only; none: no time and box); 0, or -1 after a library error
// (logged).
int jpeg_encode_frame(context* cnt, const image_data* frame, const jpeg_target& target,
                      unsigned char* image, int quality, bool grey);

// Encodes `image` as JPEG into dest_image[image_size]; the JPEG bytes written (never
// more than image_size), or 0 when it did not fit (logged) or could not be encoded.
// The stream's encoder; the event's pictures use it too.
int put_picture_memory(context* cnt, const image_data* frame, unsigned char* dest_image,
                       int image_size, unsigned char* image, int quality);

// ---- one encode for the picture files and the stream ----

// A camera that saves its frames as pictures and streams them at the same quality
// encodes each such frame once: whichever of the two comes first keeps the JPEG of the
// frame (in cnt->kept_jpeg), and the other finds it there. The JPEG of `image` at
// `quality` with the EXIF block of `frame`: the one kept when the frame's bytes, that
// block and the quality are those of the last encode, else encoded now and kept. Its
// length, with *jpeg pointing at it until the next call, or 0 when it could not be
// encoded (logged) or was larger than 1.5 frames.
size_t jpeg_encode_kept(context* cnt, const image_data* frame, unsigned char* image, int quality,
                        const unsigned char** jpeg);
// The frames jpeg_encode_kept has encoded for the camera (not those it found kept).
long jpeg_kept_encodes(const context* cnt);

// Builds the EXIF APP1 segment (from "Exif\0\0" on) into buf[bufsize] for a picture at
// `tm` (may be none) with the motion box `box` (may be none) and the camera's
// exif_text, expanded for `frame` (may be none); its length, or 0 when there is nothing
// to write. A buffer of EXIF_SEGMENT_MAX bytes always holds the segment.
constexpr size_t EXIF_SEGMENT_MAX = 4096 + 256;
size_t put_jpeg_exif(const context* cnt, const image_data* frame, const struct tm* tm,
                     const coord* box, unsigned char* buf, size_t bufsize);
