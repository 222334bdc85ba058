// netcam_chunked: the HTTP client's buffered reader of one connection (struct rbuf):
// plain body bytes, or the data of a body sent with Transfer-Encoding: chunked, decoded
// as it comes so that every picture reader sees plain bytes. Called by the connection
// (netcam_conn.cpp, which empties the reader of a new connection), the header reader
// (netcam_http_request.cpp) and the picture readers (netcam_http_pictures.cpp).
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

constexpr size_t RBUF_SIZE = 4096;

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

// Empties the reader (a new connection or request).
void rbuf_initialize(netcam_context* netcam);
// Fills the reader with one receive of body bytes (chunked coding decoded); the count,
// 0 at the end of the body, -1 on error.
int rbuf_read_bufferful(netcam_context* netcam);
int rbuf_peek(netcam_context* netcam, char* store);
int rbuf_flush(netcam_context* netcam, char* where, int maxsize);
// Starts decoding chunked transfer coding for the rest of the current response: the
// unread bytes of the reader become undecoded input.
void rbuf_start_chunked(netcam_context* netcam);

// Body bytes into dst: the socket's bytes as they come, or the decoded data of a
// chunked body. The count; 0 at the end of the stream or of a chunked body; -1.
int netcam_body_recv(netcam_context* netcam, char* dst, size_t max);
