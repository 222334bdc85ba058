// netcam_jpeg: decoding of network camera pictures (complete JPEG files in memory)
// into the camera's planar YUV 4:2:0 frame, on the camera thread. libjpeg reads from a
// memory source; a fatal library error never ends the process: it abandons the decode,
// which then returns its failure result.
// Also measures the first picture, notices size changes, applies the camera's
// rotation and cuts bytes in front of the JPEG start marker of HTTP pictures.
#pragma once

#include "netcam/netcam_context.h"

// jpeg_error bits.
enum {
    NETCAM_JPEG_FATAL = 1,   // the library gave up; decoding was abandoned
    NETCAM_JPEG_CORRUPT = 2, // the picture is corrupt (a non-sequential SOS, checked unless tolerant)
    // The header's size is not one to decode: not the camera's (a frame), or beyond the
    // bounds of a camera's picture (camera_size_check). Nothing was sized from it.
    NETCAM_JPEG_SIZE = 4,
};

// Takes the newest picture, reads its header and records width, height and
// JFIF_marker; 0, the jpeg_error bits of preparing the decompression (NETCAM_JPEG_SIZE
// for a size beyond the bounds, which is recorded all the same and not decompressed),
// or -1 after a fatal library error (NETCAM_JPEG_FATAL set, nothing measured).
int netcam_get_dimensions(netcam_context* netcam);
// Takes the newest picture and decodes it into `image` (width x height YUV 4:2:0):
// 0, NETCAM_NO_NEW_PICTURE, 2 (corrupt header), NETCAM_SIZE_CHANGED or
// NETCAM_BAD_PICTURE (also after a fatal library error, NETCAM_JPEG_FATAL set).
int netcam_proc_jpeg(netcam_context* netcam, unsigned char* image);
// Decodes the picture already in jpegbuf (the one netcam_get_dimensions measured) as
// netcam_proc_jpeg would, without taking a newer one.
int netcam_proc_held_jpeg(netcam_context* netcam, unsigned char* image);
// The next of every source whose pictures are JPEG files (CAPTURE_JPEG): asks a source
// that reads on request for the next picture, then takes the newest and decodes it into
// `image` as netcam_proc_jpeg; NETCAM_NO_NEW_PICTURE (with a warning) while no picture
// has come yet.
int netcam_next_jpeg(capture_ctx* c, context* cnt, unsigned char* image);
// Removes anything in front of the first start-of-image marker of `receiving`.
void netcam_fix_jpeg_header(netcam_context* netcam);
