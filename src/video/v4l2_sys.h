// v4l2_sys: the system calls through which the capture code talks to a local video
// device (open, close, ioctl, mmap, munmap, select). The capture code never calls them
// directly, so that a test can put a simulated device underneath the unchanged code by
// installing its own table; the daemon always runs on the real calls.
#pragma once

#include <stddef.h>
#include <sys/select.h>
#include <sys/types.h>

struct v4l2_sys_ops {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*select)(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout);
};

// The table in use (the real system calls unless a test installed another one).
const v4l2_sys_ops* v4l2_sys();
// Installs `ops` (none: back to the real calls). Only while no camera thread runs.
void v4l2_sys_set(const v4l2_sys_ops* ops);
