// netcam: network cameras. Each has a capture thread that fetches pictures by its
// protocol and hands the newest to the camera thread, which decodes it in netcam_next.
#pragma once

struct context;
struct netcam_context;

// Results of netcam_next (passed on by vid_next).
enum {
    NETCAM_NOT_OPEN = 1,
    NETCAM_NO_NEW_PICTURE = 2,
    NETCAM_BAD_PICTURE = 3,
    NETCAM_SIZE_CHANGED = 4,
};

// Builds cnt->netcam, reads the first picture, sets the picture geometry and starts the
// capture thread; 0 or a negative value.
int netcam_start(context* cnt);
// Writes the newest picture into `image` (YUV 4:2:0 of the camera's size); 0 or a
// NETCAM_* result, negative on failure.
int netcam_next(context* cnt, unsigned char* image);
// Stops the capture thread and frees everything.
void netcam_cleanup(netcam_context* netcam, int init_retry_flag);
