// stream_list: the operations on a camera's stream clients (stream_clients.h) that
// both the stream server (stream.cpp) and the authentication threads (stream_auth.cpp)
// use: the lock over the client lists, adding a client, the frame buffers the clients
// share, and the time-outs of the stream server.
#pragma once

#include <pthread.h>

#include <atomic>

#include "http/stream_clients.h"

// Most clients per camera, and most authentication threads in the process.
constexpr int STREAM_MAX_CLIENTS = 10;
constexpr int STREAM_MAX_AUTH_THREADS = 10;

// Time-outs of the stream server, in milliseconds: a client that takes no bytes of a
// pending buffer for `client_idle` is dropped; a whole request (and, after a Digest
// refusal, the next one on the same connection) must arrive within `request`; a Digest
// nonce is accepted on any connection for `nonce_life` after it was issued; a client
// that is still sending one frame while STREAM_BEHIND_FRAMES newer ones it was due for
// were ready, and has been behind for `behind`, is dropped. 0 keeps a value. For tests;
// the defaults are 10 s, 10 s, 120 s and 5 s.
void stream_set_timeouts(int client_idle, int request, int nonce_life, int behind = 0);
extern std::atomic<int> stream_client_idle_ms, stream_request_ms, stream_nonce_life_ms,
    stream_client_behind_ms;
constexpr int STREAM_BEHIND_FRAMES = 3;

// A buffer of `capacity` bytes with no reference, and its release.
stream_buffer* stream_buffer_new(long capacity);
void stream_buffer_free(stream_buffer* b);
// A buffer out of use: kept in the list head for the next frame when it is a frame
// buffer and the head has none, so that frames are not allocated one by one; freed
// otherwise.
void stream_buffer_retire(stream* list, stream_buffer* b) REQUIRES(stream_auth_mutex);
// Drops one reference; the buffer goes with its last one (at once for a private one).
void stream_buffer_release(stream* list, stream_buffer* b) REQUIRES(stream_auth_mutex);
// A frame buffer of `capacity` bytes: the one kept in the head, or a new one.
stream_buffer* stream_buffer_take(stream* list, long capacity) REQUIRES(stream_auth_mutex);
// The monotonic clock in microseconds, on which a client's progress is measured.
unsigned long stream_mono_usec();

// Adds a client for connected socket sc right after the list head; its first buffer is
// the response header. Over TLS the client owns `tls`; with `handshake_until` (monotonic
// microseconds) its handshake is still to be made (stream_put steps it). REQUIRES:
// stream_auth_mutex held when authentication threads may run; the caller raises
// stream_count.
void stream_add_client(stream* list, int sc, tls_ptr tls = nullptr, unsigned long handshake_until = 0);
