// netcam_http_pictures: the picture readers of the HTTP client of network cameras
// (netcam_http_pictures.cpp), installed as get_image by netcam.cpp and called on the
// capture thread: one picture per response or per part of a multipart stream, or a
// picture gathered from the chunks of an MJPG stream.
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

// The MJPG chunk header, 48 bytes on the wire, little-endian.
struct mjpg_header {
    char mh_magic[4];
    unsigned int mh_framesize;
    unsigned short mh_framewidth;
    unsigned short mh_frameheight;
    unsigned int mh_frameoffset;
    unsigned short mh_chunksize;
    char mh_reserved[30];
};
constexpr size_t MJPG_HEADER_SIZE = 48;

// Decodes the 48 wire bytes at p (little-endian, no alignment needed).
void mjpg_header_decode(const unsigned char* p, mjpg_header* h);

// Picture readers installed as get_image; 0 or -1.
int netcam_read_html_jpeg(netcam_context* netcam);
int netcam_read_mjpg_jpeg(netcam_context* netcam);
// Bytes available in the reader after refilling it (reconnecting when needed), or -1.
int netcam_mjpg_buffer_refill(netcam_context* netcam);
