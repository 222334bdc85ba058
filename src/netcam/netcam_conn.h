// netcam_conn: the TCP side of the HTTP client of network cameras. netcam_connect,
// netcam_recv and netcam_disconnect (declared in netcam_wget.h for the rest of the
// program) open, read and close the camera's socket; this header adds what only the
// HTTP client itself uses: sending a request within the camera's time-out, and the
// deadline that bounds one header or picture read. Called by the response header
// reader (netcam_wget.cpp), the chunked reader (netcam_chunked.cpp) and the picture
// readers (netcam_http_pictures.cpp), on the capture thread or, during netcam_start,
// on the camera thread.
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
