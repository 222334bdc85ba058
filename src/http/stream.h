// stream: the per-camera live MJPEG stream server. It has no thread of its own: the
// camera thread offers each frame through stream_put, which accepts at most one new
// client, encodes the frame once and writes without blocking.
#pragma once

struct context;

// Encoded data shared by the clients sending it.
struct stream_buffer {
    unsigned char* ptr = nullptr;
    int ref = 0;   // clients still sending this buffer
    long size = 0; // bytes to send
};

// One client, and also the list head (whose socket is the listening socket).
struct stream {
    int socket = -1;
    stream_buffer* tmpbuffer = nullptr;
    long filepos = 0;
    int nr = 0;
    unsigned long last = 0;
    stream* prev = nullptr;
    stream* next = nullptr;
};

// Opens the listening socket of cnt->conf.stream_port; the socket or -1.
int stream_init(context* cnt);
// Offers one raw frame (imgs.size bytes) to the clients.
void stream_put(context* cnt, unsigned char* image);
// Closes the listening socket and every client.
void stream_stop(context* cnt);
