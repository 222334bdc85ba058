#include "video/vloopback.h"

#include <unistd.h>

#include "core/logger.h"

// Loopback devices are not supported on this build yet: opening one fails.
int vid_startpipe(const char* dev_name, int, int, int)
{
    kestal_log(ERR, TYPE_VID, NO_ERRNO, "%s: Video loopback output is not supported (%s)",
               __func__, dev_name ? dev_name : "");
    return -1;
}

int vid_putpipe(int dev, unsigned char* image, int size) { return (int)write(dev, image, size); }
