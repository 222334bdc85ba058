// netcam_conn: the TCP side of the HTTP client of network cameras. netcam_connect,
// netcam_recv and netcam_disconnect open, read and close the camera's socket;
// netcam_send_all sends a request within the camera's time-out, and io_deadline bounds
// one header or picture read. Called by the response header reader
// (netcam_http_request.cpp), the chunked reader (netcam_chunked.cpp) and the picture
// readers (netcam_http_pictures.cpp), on the capture thread or, during netcam_start, on
// the camera thread.
#pragma once

#include <cstddef>

#include "netcam/netcam_context.h"

// Bounds the time of one header or picture read: netcam_recv gives up at the
// deadline. A read nested in another (a reconnect inside a picture) only shortens it.
struct io_deadline {
    netcam_context* netcam;
    long long saved;
    io_deadline(netcam_context* n, int ms) : netcam(n), saved(n->io_deadline)
    {
        long long d = netcam_now_ms() + ms;
        if (!saved || d < saved)
            netcam->io_deadline = d;
    }
    ~io_deadline() { netcam->io_deadline = saved; }
    io_deadline(const io_deadline&) = delete;
    io_deadline& operator=(const io_deadline&) = delete;
};

// Sends all of text within the camera's time-out; 0 or -1.
int netcam_send_all(netcam_context* netcam, const char* text, size_t len);
// One TCP connection to connect_host:connect_port (an open socket is kept when
// keep-alive is wished); 0 or -1. With err_flag set, repeated errors are not logged.
int netcam_connect(netcam_context* netcam, int err_flag);
void netcam_disconnect(netcam_context* netcam);
// One receive of at most size bytes after waiting at most `timeout`; bytes read, 0 at
// the end of the stream, -1 on error or time-out.
int netcam_recv(netcam_context* netcam, void* buffer, size_t size);
