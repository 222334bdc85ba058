// netcam_wget: the HTTP client of network cameras. One GET per connection (or per
// picture with keep-alive), a buffered reader for response headers, and three ways of
// cutting pictures out of a body: a single JPEG per response, a multipart stream split
// at its boundary, and a stream of 48-byte "MJPG" chunk headers with picture bytes.
// Bodies sent with Transfer-Encoding: chunked are decoded under the reader, so every
// mode sees plain body bytes.
//
// Runs on the camera's capture thread, except the set-up calls that netcam_start makes
// on the camera thread before the capture thread exists.
//
// Sources: requests and headers in netcam_wget.cpp, the connection in netcam_conn.cpp,
// the reader and chunked decoder in netcam_chunked.cpp, the picture readers in
// netcam_http_pictures.cpp.
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

constexpr size_t RBUF_SIZE = 4096;

// Results of header_get.
enum { HG_OK = 0, HG_ERROR = 1, HG_EOF = 2 };
// Flags of header_get.
enum header_get_flags { HG_NONE = 0, HG_NO_CONTINUATIONS = 2 };

// States of the chunked transfer decoder.
enum {
    CHUNK_SIZE = 0,  // reading the hexadecimal size
    CHUNK_EXT,       // skipping extensions up to the end of the size line
    CHUNK_DATA,      // inside a chunk's data
    CHUNK_DATA_END,  // the CR LF after a chunk's data
    CHUNK_TRAILER,   // trailer lines after the last chunk
    CHUNK_DONE,      // the body has ended
};

// The buffered reader of one connection.
struct rbuf {
    char buffer[RBUF_SIZE];
    char* buffer_pos = nullptr; // next unread byte of buffer
    size_t buffer_left = 0;     // unread bytes from buffer_pos
    int ret = 0;                // result of the last read made for a header line

    // Chunked transfer coding of the body being read. Bytes taken from the socket but
    // not yet decoded wait in `raw`.
    int chunked = 0;
    int chunk_state = CHUNK_SIZE;
    size_t chunk_left = 0;  // data bytes left in the current chunk / size digits
    int chunk_digits = 0;
    int chunk_trailer_len = 0; // characters of the trailer line being read
    char raw[2 * RBUF_SIZE];
    size_t raw_pos = 0, raw_len = 0;
};

// Builds connect_request and the reader; consumes and frees *url. 0.
int netcam_http_build_url(netcam_context* netcam, url_t* url);
// Connects and reads the first response header, up to five attempts; 0 or -1.
int netcam_http_request(netcam_context* netcam);
// One TCP connection to connect_host:connect_port (an open socket is kept when
// keep-alive is wished); 0 or -1. With err_flag set, repeated errors are not logged.
int netcam_connect(netcam_context* netcam, int err_flag);
void netcam_disconnect(netcam_context* netcam);
// One receive of at most size bytes after waiting at most `timeout`; bytes read, 0 at
// the end of the stream, -1 on error or time-out.
int netcam_recv(netcam_context* netcam, void* buffer, size_t size);

// Sends the request and reads the response header: 1 single JPEG, 2 multipart,
// 3 octet stream, the status for a status other than 200, 0 or below -1 for a bad
// header, -1 for a read failure.
int netcam_read_first_header(netcam_context* netcam);
// Reads up to and through the header of the next part of a multipart stream; 0 or -1.
int netcam_read_next_header(netcam_context* netcam);
// -1 when not a Content-type line, else 1 image/jpeg, 2 multipart, 3 octet stream, 0.
int netcam_check_content_type(char* header);
// The number of a Content-Length line, or -1.
long netcam_check_content_length(char* header);

// Reader and header helpers.
void rbuf_initialize(netcam_context* netcam);
// Fills the reader with one receive of body bytes (chunked coding decoded); the count,
// 0 at the end of the body, -1 on error.
int rbuf_read_bufferful(netcam_context* netcam);
int rbuf_peek(netcam_context* netcam, char* store);
int rbuf_flush(netcam_context* netcam, char* where, int maxsize);
// Reads one header line into a new string (*hdr, freed by the caller with free).
int header_get(netcam_context* netcam, char** hdr, header_get_flags flags);
int header_process(const char* header, const char* name,
                   int (*procfun)(const char*, void*), void* arg);
int header_extract_number(const char* p, void* closure);
int http_process_type(const char* hdr, void* arg);
char* strdupdelim(const char* beg, const char* end);
int http_result_code(const char* header);
// Starts decoding chunked transfer coding for the rest of the current response: the
// unread bytes of the reader become undecoded input.
void rbuf_start_chunked(netcam_context* netcam);
