// netcam_http_pictures: the picture readers of the HTTP client of network cameras
// (netcam_http_pictures.cpp), called by the HTTP sources' reads on the capture thread:
// one picture per response or per part of a multipart stream, or a picture gathered
// from the chunks of an MJPG stream. Also what the two sources of http:// URLs share
// (netcam_http_jpeg.cpp, netcam_http_multipart.cpp): their open, their private state,
// and the row that the camera's answer calls for.
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

// The sources of http:// URLs: one picture per request (the HTTP JPEG row) or a
// multipart stream (the HTTP multipart row). The camera's answer decides, at open and
// at every answer after: the rows switch into each other (netcam_http_follow_answer).
extern const capture_source netcam_http_jpeg_source;
extern const capture_source netcam_http_multipart_source;
// The source of mjpg:// URLs: MJPG blocks over HTTP (netcam_mjpg_blocks.cpp).
extern const capture_source netcam_mjpg_blocks_source;

// The private state of both http:// sources.
struct http_source_state {
    // A reconnect failed: further failures are retried without new messages until a
    // connection succeeds ("camera re-connected").
    int open_error = 0;
};

// Open of both http:// sources: builds the request, connects and reads the first
// answer's header (and, for a multipart stream, the first part's), then follows the
// answer to its row. 0 or -1.
int netcam_http_open(capture_ctx* c, context* cnt);
// Close of the HTTP sources: the connection.
void netcam_http_close(capture_ctx* c);
// Puts the row for what the last answer's header said (a single picture or a multipart
// stream) in use.
void netcam_http_follow_answer(netcam_context* netcam);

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

// Picture readers of the HTTP sources; 0 or -1.
int netcam_read_html_jpeg(netcam_context* netcam);
int netcam_read_mjpg_jpeg(netcam_context* netcam);
// Bytes available in the reader after refilling it (reconnecting when needed), or -1.
int netcam_mjpg_buffer_refill(netcam_context* netcam);
