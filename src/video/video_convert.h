// video_convert: conversion of the capture palettes to planar YUV 4:2:0, called once per
// frame by the capture code (v4l2_next, v4l_next). The result layout is the camera's
// frame: a luma plane of width x height bytes, then the Cb plane and the Cr plane of
// (width x height) / 4 bytes each, one chroma sample per 2 x 2 block of pixels.
// All converters write into a caller-owned buffer and allocate nothing (the MJPEG path
// lets the JPEG decoder allocate for 4:4:4 images only). Sizes are even (multiples of 8).
// Three-byte pixels (bayer2rgb24 out, conv_rgb24toyuv420p in) are blue, green, red.
#pragma once

#include <cstddef>

struct netcam_log_limit;

// One entry of the Sonix code table, indexed by the next 8 bits of the stream.
struct code_table_t {
    int is_abs; // 1 when the code carries an absolute value
    int len;    // code length in bits
    int val;    // the value, or the difference to the prediction
};

// Sonix SN9C10x / SPCA561 compressed Bayer stream into an 8-bit Bayer mosaic of
// width x height bytes. REQUIRES: inp holds at least width x height bytes (the most
// any frame can take, every code being at most 8 bits); no byte beyond that is read.
// Always 0.
int sonix_decompress(unsigned char* outp, unsigned char* inp, int width, int height);
// The same for a stream of exactly `insize` bytes (for example the bytes the driver
// reported): nothing beyond inp[insize - 1] is read. 0 decoded; 1 the stream ended
// before the picture (logged; the missing pixels repeat their prediction).
int sonix_decompress_n(unsigned char* outp, const unsigned char* inp, size_t insize,
                       int width, int height);

// 8-bit Bayer mosaic (B G / G R, blue at even rows and columns) into width x height
// three-byte pixels. REQUIRES: src holds width x height bytes.
void bayer2rgb24(unsigned char* dst, unsigned char* src, long width, long height);
// The same with the mosaic's byte count checked first: 0 converted; 1 the mosaic is
// shorter than width x height (logged, dst untouched; the frame counts as missing).
int bayer2rgb24_n(unsigned char* dst, const unsigned char* src, size_t size, long width,
                  long height);

// Bayer layouts, named by the colours of row 0 and row 1 (V4L2 SBGGR8, SGBRG8, SGRBG8,
// SRGGB8).
enum { BAYER_BGGR = 0, BAYER_GBRG = 1, BAYER_GRBG = 2, BAYER_RGGB = 3 };
// An 8-bit mosaic of any of the four layouts into three-byte pixels, like bayer2rgb24
// (which it is for BAYER_BGGR); at the frame's edges the missing neighbours are those
// of the same colour mirrored inside. REQUIRES: src holds width x height bytes.
void bayer2rgb24_order(unsigned char* dst, const unsigned char* src, long width, long height,
                       int order);

// Packed Y0 U Y1 V (YUYV), 2 bytes per pixel, into 4:2:0; chroma is the mean of the two
// rows of each row pair.
void conv_yuv422to420p(unsigned char* map, unsigned char* cap_map, int width, int height);
// Packed U Y0 V Y1 (UYVY) into 4:2:0, the same result as for YUYV.
void conv_uyvyto420p(unsigned char* map, unsigned char* cap_map, unsigned int width,
                     unsigned int height);
// Planar 4:2:2 (Y plane, then Cb and Cr planes of (width / 2) x height) into 4:2:0, the
// mean of each pair of chroma rows.
void conv_yuv422pto420p(unsigned char* map, unsigned char* cap_map, int width, int height);
// Three-byte pixels (blue, green, red) into 4:2:0 with integer weights; chroma is the
// mean of each 2 x 2 block, limited to 0..255.
void conv_rgb24toyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height);
// The same for three-byte pixels in the Video4Linux2 RGB3 order (red, green, blue).
void conv_rgb3toyuv420p(unsigned char* map, const unsigned char* cap_map, int width, int height);
// A mosaic of 16-bit little-endian samples (BYR2) into 8-bit samples, their top 8 bits.
// dst may be the start of src's own buffer.
void bayer16to8(unsigned char* dst, const unsigned char* src, size_t pixels);
// One MJPEG/JPEG frame of `size` bytes into 4:2:0: 0 decoded, 2 corrupt, -1 refused.
// Decoding starts at the last start-of-image marker; the frame is moved to the start
// of cap_map first, so cap_map is modified. A corrupt frame is logged within the bounds
// of `corrupt_log` (the device's), since a camera may send nothing else for hours.
int mjpegtoyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height,
                   unsigned int size, netcam_log_limit* corrupt_log);
