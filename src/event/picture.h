// picture: JPEG (with EXIF, encoded by core/jpeg_codec) and PPM pictures to files; the
// mask file (PGM) reader and the blank mask writer; the event's preview picture; debug
// overlays. Called on the camera thread: by the event handlers (files), camera set-up
// (mask) and the frame loop (overlays, preview).
#pragma once

#include <cstddef>
#include <cstdio>

struct context;

// Writes `image` to `file` in the camera's picture type, then raises EVENT_FILECREATE.
// A file that cannot be written is logged and removed; no event is raised for it.
void put_picture(context* cnt, char* file, unsigned char* image, int ftype);
// Writes `image` to an open file in the camera's picture type.
void put_picture_fd(context* cnt, FILE* picture, unsigned char* image, int quality);
// Writes a blank mask file.
void put_fixed_mask(context* cnt, const char* file);
// Reads a mask of width x height from an open PGM file; pixels (mymalloc) or none.
unsigned char* get_pgm(FILE* picture, int width, int height);
// Saves the preview picture of the ending event.
void preview_save(context* cnt);
void overlay_smartmask(context* cnt, unsigned char* out);
void overlay_fixed_mask(context* cnt, unsigned char* out);
void overlay_largest_label(context* cnt, unsigned char* out);
