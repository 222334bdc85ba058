// netcam_record: the recording stream of a network camera (netcam_record_url): a second
// connection to the camera, rtsp:// or mjpeg://, whose packets are handed to the
// camera's packet sink (video/capture_source.h) as they come and never decoded. The camera's own connection
// (netcam_url) goes on being decoded for detection, pictures and the live stream.
//
// The stream is read by a thread of its own that connects, reads, and connects again
// after a failure (at once after a connection that lasted, every RTSP_RECONNECT_PAUSE
// seconds while the camera stays away), its failures logged a bounded number of times
// and shown in the camera's metrics (kestal_recording_stream_up,
// kestal_recording_stream_reconnects_total). The camera never waits for it: a lost
// recording stream leaves the camera detecting. Every read is cut off after
// RTSP_READ_TIMEOUT seconds, and at once when the daemon or the camera stops.
// Started and stopped by the camera thread (camera set-up and teardown).
#pragma once

#include "video/capture_source.h"

struct context;
struct netcam_record;

// Starts reading netcam_record_url for `sink`, which must stay valid until the stop.
// Its packets come with decoded false and the connection counted from 1. None when the
// URL cannot work (an unknown scheme, no host: logged), the camera then records
// without it.
netcam_record* netcam_record_start(context* cnt, capture_packet_sink sink);
// Stops the thread, closes the connection and frees everything; safe with none.
void netcam_record_stop(netcam_record* rec);
