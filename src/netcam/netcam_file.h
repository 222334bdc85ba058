// netcam_file: file cameras. A file camera is a local file that another program
// rewrites: at each request of the camera thread the capture thread waits until the
// file's modification time changes and reads it whole. The file source
// (netcam_file_source) takes the file from the file:// URL.
#pragma once

#include <time.h>

#include "netcam/netcam_context.h"

// The source of file:// URLs; its private state is the file_context.
extern const capture_source netcam_file_source;

// The file source's state: the local file, the descriptor while reading, and the
// modification time (whole seconds) of the last picture taken.
struct file_context {
    char* path = nullptr;
    int control_file_desc = -1;
    time_t last_st_mtime = 0;
    // Consecutive failed pictures and the quieting of their repeated messages.
    int failures = 0;
    int quiet = 0;
};

// One picture of the file into `receiving`, handed over: 0, or -1 when the file cannot
// be read, is no complete JPEG picture, or did not change within about 5.5 seconds.
int netcam_read_file_jpeg(netcam_context* netcam);
