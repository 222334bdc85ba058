// stream_clients: the live stream of one camera: its client list and how many clients it
// has (see stream.h). The camera record holds it (context.stream).
#pragma once

#include "base/thread_safety.h"
#include "http/tls_handle.h"

// Guards the authentication thread count and every change of a camera's client list
// and stream_count. Shared by all cameras; statically initialised.
extern kestal_mutex stream_auth_mutex;

// Encoded data shared by the clients sending it.
struct stream_buffer {
    unsigned char* ptr = nullptr;
    int ref = 0;       // clients still sending this buffer
    long size = 0;     // bytes to send
    long capacity = 0; // bytes allocated at ptr
};

// Connections turned away with the busy answer while every slot was taken, each kept
// until it has read the answer and closed, or its time is up (see stream.cpp).
struct stream_busy;

// One client, and also the list head (whose socket is the listening socket, whose
// tmpbuffer keeps the last frame buffer that went out of use, for the next frame, and
// whose `busy` holds the connections turned away).
struct stream {
    int socket = -1;
    stream_buffer* tmpbuffer = nullptr;
    long filepos = 0;
    int nr = 0;
    unsigned long last = 0;
    unsigned long progress = 0; // monotonic microseconds: when the client last took bytes
                                // or was given a buffer; a client that stalls is dropped
    // Whether the client keeps up with whole frames: frames it was due for while it was
    // still sending an older buffer, and since when (monotonic microseconds; 0: it is
    // not behind). Both go back to 0 when it has taken its buffer whole.
    int skipped = 0;
    unsigned long behind_since = 0;
    // Over TLS (tls_enabled): every byte goes through it; the client owns it (freed by
    // stream_drop: the record is copied with the camera's context, so it holds no
    // owner type). Until its handshake is done (handshake_until is then 0) the client
    // gets nothing; one that has not shaken hands by handshake_until (monotonic
    // microseconds) is dropped.
    SSL* tls = nullptr;
    unsigned long handshake_until = 0;
    stream_busy* busy = nullptr; // list head only
    stream* prev = nullptr;
    stream* next = nullptr;
};

// The live stream of one camera. The camera thread writes it, and the authentication
// threads add the clients they let in: every change of the list and the count is made
// under stream_auth_mutex (stream_list.h).
struct stream_state {
    // The list head; its socket is the listening socket. Not GUARDED_BY: the camera
    // thread, its only writer of the socket, reads that without the lock; the functions
    // that walk or change the list say REQUIRES(stream_auth_mutex).
    stream clients;
    int count GUARDED_BY(stream_auth_mutex) = 0; // clients in the list
};
