// picture: JPEG (with EXIF) and PPM pictures to files and JPEG into memory for the
// stream; the mask file (PGM) reader and the blank mask writer; the event's preview
// picture; debug overlays. Called on the camera thread: by the event handlers (files),
// the stream (memory), camera set-up (mask) and the frame loop (overlays, preview).
#pragma once

#include <cstddef>
#include <cstdio>
#include <time.h>

struct context;
struct coord;

// Writes `image` to `file` in the camera's picture type, then raises EVENT_FILECREATE.
// A file that cannot be written is logged and removed; no event is raised for it.
void put_picture(context* cnt, char* file, unsigned char* image, int ftype);
// Writes `image` to an open file in the camera's picture type.
void put_picture_fd(context* cnt, FILE* picture, unsigned char* image, int quality);
// Encodes `image` as JPEG into dest_image[image_size]; the JPEG bytes written (never
// more than image_size), or 0 when it did not fit (logged) or could not be encoded.
int put_picture_memory(context* cnt, unsigned char* dest_image, int image_size,
                       unsigned char* image, int quality);
// Writes a blank mask file.
void put_fixed_mask(context* cnt, const char* file);
// Reads a mask of width x height from an open PGM file; pixels (mymalloc) or none.
unsigned char* get_pgm(FILE* picture, int width, int height);
// Saves the preview picture of the ending event.
void preview_save(context* cnt);
void overlay_smartmask(context* cnt, unsigned char* out);
void overlay_fixed_mask(context* cnt, unsigned char* out);
void overlay_largest_label(context* cnt, unsigned char* out);

// Builds the EXIF APP1 segment (from "Exif\0\0" on) into buf[bufsize] for a picture at
// `tm` (may be none) with the motion box `box` (may be none) and the camera's
// exif_text; its length, or 0 when there is nothing to write. A buffer of
// EXIF_SEGMENT_MAX bytes always holds the segment.
constexpr size_t EXIF_SEGMENT_MAX = 4096 + 256;
size_t put_jpeg_exif(const context* cnt, const struct tm* tm, const coord* box,
                     unsigned char* buf, size_t bufsize);
