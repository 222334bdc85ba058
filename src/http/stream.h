// stream: the per-camera live MJPEG stream server and its authentication threads.
//
// The server has no thread of its own: the camera thread offers each frame through
// stream_put (from the EVENT_STREAM handler), which accepts every waiting connection
// (into a free slot, or turned away with a busy answer when all are taken), encodes the
// frame to JPEG at most once and writes to the clients without blocking. A client that
// does not keep up with whole frames, or takes no data, loses its slot.
// With stream_auth_method 1 (Basic) or 2 (Digest) each new connection is handed to a
// short-lived authentication thread (at most 10 in the process), which adds the client
// to the camera's list under stream_auth_mutex once its credentials are accepted.
// stream_init is called by the camera thread set-up, stream_stop by the EVENT_STOP
// handler at teardown.
#pragma once

#include <cstddef>

struct context;
struct config;

#include "http/stream_clients.h"

struct image_data;

// Opens the listening socket of cnt->conf.stream_port; the socket or -1.
int stream_init(context* cnt);
// Offers one raw picture (imgs.size bytes) of `frame` (whose EXIF block it carries; may
// be none) to the clients. Never blocks on a client.
void stream_put(context* cnt, const image_data* frame, unsigned char* image);
// Closes the listening socket and every client, and ends this camera's running
// authentication threads (their connections are shut down); when it returns no
// authentication thread touches cnt any more.
void stream_stop(context* cnt);
