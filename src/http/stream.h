// stream: the per-camera live MJPEG stream server and its authentication threads.
//
// The server has no thread of its own: the camera thread offers each frame through
// stream_put (from the EVENT_STREAM handler), which accepts at most one new client,
// encodes the frame to JPEG at most once and writes to the clients without blocking.
// With stream_auth_method 1 (Basic) or 2 (Digest) each new connection is handed to a
// short-lived authentication thread (at most 10 in the process), which adds the client
// to the camera's list under stream_auth_mutex once its credentials are accepted.
// stream_init is called by the camera thread set-up, stream_stop by the EVENT_STOP
// handler at teardown.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

struct context;
struct config;

#include "http/stream_clients.h"

// Most clients per camera, and most authentication threads in the process.
constexpr int STREAM_MAX_CLIENTS = 10;
constexpr int STREAM_MAX_AUTH_THREADS = 10;

// Time-outs of the stream server, in milliseconds: a client that takes no bytes of a
// pending buffer for `client_idle` is dropped; a whole request (and, after a Digest
// refusal, the next one on the same connection) must arrive within `request`; a Digest
// nonce is accepted on any connection for `nonce_life` after it was issued. 0 keeps a
// value. For tests; the defaults are 10 s, 10 s and 120 s.
void stream_set_timeouts(int client_idle, int request, int nonce_life);
extern std::atomic<int> stream_client_idle_ms, stream_request_ms, stream_nonce_life_ms;

// Guards the authentication thread count and every change of a camera's client list
// and stream_count. Shared by all cameras; statically initialised.
extern pthread_mutex_t stream_auth_mutex;

// Opens the listening socket of cnt->conf.stream_port; the socket or -1.
int stream_init(context* cnt);
// Offers one raw frame (imgs.size bytes) to the clients. Never blocks on a client.
void stream_put(context* cnt, unsigned char* image);
// Closes the listening socket and every client, and ends this camera's running
// authentication threads (their connections are shut down); when it returns no
// authentication thread touches cnt any more.
void stream_stop(context* cnt);
// Adds a client for connected socket sc right after the list head; its first buffer is
// the response header. REQUIRES: stream_auth_mutex held when authentication threads may
// run; the caller raises stream_count.
void stream_add_client(stream* list, int sc);
