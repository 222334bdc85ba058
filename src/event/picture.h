// picture: JPEG (with EXIF) and PPM pictures to files and JPEG into memory for the
// stream; the mask file (PGM) reader and the blank mask writer; debug overlays.
#pragma once

#include <cstdio>

struct context;

// Writes `image` to `file` in the camera's picture type, then raises EVENT_FILECREATE.
void put_picture(context* cnt, char* file, unsigned char* image, int ftype);
// Writes `image` to an open file in the camera's picture type.
void put_picture_fd(context* cnt, FILE* picture, unsigned char* image, int quality);
// Encodes `image` as JPEG into dest_image[image_size]; the JPEG bytes written (never
// more than image_size), or 0 when it did not fit.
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
