// netcam: the network camera framework. A camera whose netcam_url names a network
// source (a row of the capture registry with a scheme: capture_source.h) gets a
// netcam_context and a capture thread of its own (netcam_handler_loop) that calls the
// source's read over and over, each picture handed over by swapping buffers; the camera
// thread takes the newest in netcam_next through the source's next (JPEG pictures are
// decoded by netcam_jpeg). The framework does not ask which kind it runs: what differs
// is in the rows (netcam_http_jpeg, netcam_http_multipart, netcam_mjpg_blocks,
// netcam_ftp, netcam_file, netcam_rtsp, netcam_mjpeg_url). The capture dispatch
// (video_common) calls netcam_start, netcam_next and netcam_cleanup.
//
// Threads: the camera thread owns the record (start, next, cleanup); the capture
// thread only talks to the camera and hands pictures over by swapping buffer pointers
// under `mutex`. A capture thread that outlives the 8-second teardown wait takes the
// record over and frees it itself when it ends.
#pragma once

#include "netcam/netcam_context.h"

// Builds cnt->capture.netcam with the source `src` (the row of netcam_url's scheme;
// none when no row serves it), opens it, reads and measures the first picture, sets the
// camera's picture geometry and starts the capture thread. 0; -1 on failure (also for a
// picture of a size beyond the bounds of a camera's picture, which is refused before
// anything is sized from it); -2 when the picture width or height is not a multiple of
// 8; NETCAM_START_REFUSED when netcam_url (or netcam_proxy) cannot work, whatever the
// camera does: a scheme no source serves, no host. On failure the caller calls
// netcam_cleanup(cnt->capture.netcam, 1) and clears cnt->capture.netcam.
int netcam_start(context* cnt, const capture_source* src);
// Writes the newest picture into `image` (YUV 4:2:0 of the camera's size), and when
// `clean` is given the same picture into `clean` too, in the pass that fills `image`
// where the source can (capture_source.next_and_copy): 0 or one of the NETCAM_* results
// (2 for a picture found corrupt while its header was read). `clean` is written only
// with 0.
int netcam_next(context* cnt, unsigned char* image, unsigned char* clean = nullptr);
// Writes the picture that netcam_start measured into `image`, for the camera's first
// frame and reference: 0, or a result as of netcam_next. A source whose first picture
// is not kept (not CAPTURE_JPEG) gives its newest picture through netcam_next instead.
// Camera thread only, before its first netcam_next.
int netcam_first_frame(context* cnt, unsigned char* image);
// Stops the capture thread (waiting at most 8 seconds unless init_retry_flag is set)
// and frees everything. Safe on a half-built record.
void netcam_cleanup(netcam_context* netcam, int init_retry_flag);

// A zeroed record with its three buffers, lock and conditions, linked both ways with
// cnt (which may be none), without a source (netcam_use_source); freed by
// netcam_cleanup. Used by netcam_start, and by the tests and benchmarks to drive the
// readers and the decoder directly.
netcam_context* netcam_new_context(context* cnt);

// The step of netcam_start from the first picture (in `latest`) to the camera's
// picture geometry: measures the picture and refuses a size beyond the bounds of a
// camera's picture (logged through lim) before anything is sized from it. 0, -1, or -2
// for a side that is not a multiple of 8; the picture stays in jpegbuf for the first
// frame (netcam_first_frame).
int netcam_set_geometry(context* cnt, netcam_context* netcam, netcam_log_limit* lim);
// Starts the capture thread of a record whose connection and reader are set up (the
// last step of netcam_start); 0 or -1.
int netcam_start_handler(netcam_context* netcam);
