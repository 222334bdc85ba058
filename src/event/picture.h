// picture: JPEG (with EXIF, encoded by camera/frame_jpeg) and PPM pictures to files; the
// mask file (PGM) reader and the blank mask writer; the event's preview picture; debug
// overlays. Called on the camera thread: by the event handlers (files), camera set-up
// (mask) and the frame loop (overlays, preview).
#pragma once

#include <cstddef>
#include <cstdio>

struct context;
struct image_data;

// How put_picture_as names its file. Either way the file is made below target_dir
// without following a link (core/file_below.h): a link under the name, or in place of a
// folder on the way, is logged and the picture skipped.
enum picture_naming {
    PICTURE_NEW,     // a new file; when the name is taken, "_1" to "_99" is added
    PICTURE_REPLACE, // written under a name of its own, then put in place of `file`
};
// Writes `image`, the picture of `frame` (whose EXIF block it carries; may be none), to
// `file` (a buffer of `size` bytes, which then holds the name used) in the camera's
// picture type, then raises EVENT_FILECREATE about the frame with that name. 0 when
// saved; -1 when not (logged, nothing half-written left; no event raised).
int put_picture_as(context* cnt, const image_data* frame, char* file, size_t size,
                   unsigned char* image, int ftype, picture_naming how);
// put_picture_as with PICTURE_NEW, for callers that need not know the name used.
void put_picture(context* cnt, const image_data* frame, char* file, unsigned char* image,
                 int ftype);
// Writes `image` (of `frame`, may be none) to an open file in the camera's picture type.
void put_picture_fd(context* cnt, const image_data* frame, FILE* picture, unsigned char* image,
                    int quality);
// Writes a blank mask file where there is none (a link there is not followed).
void put_fixed_mask(context* cnt, const char* file);
// Reads a mask of width x height from an open PGM file; pixels (mymalloc) or none.
unsigned char* get_pgm(FILE* picture, int width, int height);
// Saves the preview picture of the ending event.
void preview_save(context* cnt);
void overlay_smartmask(context* cnt, unsigned char* out);
void overlay_fixed_mask(context* cnt, unsigned char* out);
void overlay_largest_label(context* cnt, unsigned char* out);
