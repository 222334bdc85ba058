// stream_clients: the client list of one camera's live stream (see stream.h).
#pragma once

// Encoded data shared by the clients sending it.
struct stream_buffer {
    unsigned char* ptr = nullptr;
    int ref = 0;       // clients still sending this buffer
    long size = 0;     // bytes to send
    long capacity = 0; // bytes allocated at ptr
};

// One client, and also the list head (whose socket is the listening socket, and whose
// tmpbuffer keeps the last frame buffer that went out of use, for the next frame).
struct stream {
    int socket = -1;
    stream_buffer* tmpbuffer = nullptr;
    long filepos = 0;
    int nr = 0;
    unsigned long last = 0;
    unsigned long progress = 0; // monotonic microseconds: when the client last took bytes
                                // or was given a buffer; a client that stalls is dropped
    stream* prev = nullptr;
    stream* next = nullptr;
};
