// jpegutils: decoding of one JPEG image held in memory straight into planar YUV, through
// libjpeg's raw-data interface (no colour conversion, no upsampling by the library).
// The MJPEG front end of video_convert (mjpegtoyuv420p) is the caller; every decode
// uses its own decompressor, error manager and scratch rows, so camera threads may
// decode at the same time. Errors of the JPEG library are logged and become results;
// image data never ends the process.
#pragma once

#include <cstdio>

#include <jpeglib.h>

// Installs the typical Huffman tables of ITU-T T.81 Annex K.3 (luminance DC/AC as
// table 0, chrominance DC/AC as table 1) when the image defined no Huffman table at
// all, as MJPEG cameras send them. Call between jpeg_read_header and
// jpeg_start_decompress. Returns 1 when the tables were installed, 0 when the image
// has its own.
int jpegutils_add_huff_tables(j_decompress_ptr dinfo);

// Decodes the JPEG image jpeg_data[len] into the Y, Cb and Cr planes raw0, raw1, raw2
// of the requested width x height (chroma (width/2) x (height/2) for 4:2:0, or
// (width/2) x height when ctype is 4 for 4:2:2).
// itype: 0 not interlaced, 1 top field first, 2 bottom field first (then jpeg_data
// holds two images back to back, each of height/2 rows).
// An image wider than requested is decimated 2:1 or 3:2 and/or cropped around its
// centre; 4:2:2 and 4:4:4 chroma is averaged down to 4:2:0.
// Returns 0 decoded; 1 the library reported a fatal error, the image had more warnings
// than a tenth of its rows, or it has no rows; -1 the image was not accepted (component
// count, sampling factors or size), nothing useful was written.
int decode_jpeg_raw(unsigned char* jpeg_data, int len, int itype, int ctype,
                    unsigned int width, unsigned int height, unsigned char* raw0,
                    unsigned char* raw1, unsigned char* raw2);
