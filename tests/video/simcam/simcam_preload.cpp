// libkestal_simcam.so: the simulated Video4Linux2 device for end-to-end runs of the
// unchanged daemon. Preload it (LD_PRELOAD=.../libkestal_simcam.so) and configure it
// with the KESTAL_SIMCAM_* variables described in simcam.h. Only the paths named by
// KESTAL_SIMCAM_PATHS (default /dev/video0) are simulated: opening one gives a stand-in
// descriptor on /dev/null, and ioctl, mmap, munmap, select and poll on it are answered
// by the simulation; every other call goes to the C library unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "simcam.h"

namespace {

// The next definition of a C library call. No function-local statics: their guards
// are themselves intercepted by sanitizer runtimes, which call mmap before they are
// ready.
template <class F>
F real_cached(std::atomic<void*>& slot, const char* name)
{
    void* p = slot.load(std::memory_order_acquire);
    if (!p) {
        p = dlsym(RTLD_NEXT, name);
        slot.store(p, std::memory_order_release);
    }
    return (F)p;
}
#define REAL(type, name)                                                                       \
    ([]() {                                                                                    \
        static std::atomic<void*> slot{nullptr};                                               \
        return real_cached<type>(slot, name);                                                  \
    }())

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);
using munmap_fn = int (*)(void*, size_t);
using select_fn = int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
using poll_fn = int (*)(struct pollfd*, nfds_t, int);

std::once_flag init_once;

void init()
{
    std::call_once(init_once, [] {
        simcam_config cfg;
        if (!simcam_config_from_env(&cfg))
            fprintf(stderr, "simcam: some KESTAL_SIMCAM_* values were ignored\n");
        simcam_configure(cfg);
    });
}

int sim_open(const char* path, int flags, mode_t mode, bool* handled)
{
    *handled = false;
    // only device paths, or the configured ones, wake the simulation up
    const bool custom_paths = getenv("KESTAL_SIMCAM_PATHS") != nullptr;
    if (!custom_paths && strncmp(path, "/dev/video", 10) != 0)
        return -1;
    init();
    *handled = simcam_path(path);
    if (!*handled)
        return -1;
    open_fn ropen = REAL(open_fn, "open");
    int fd = ropen("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    if (simcam_attach(path, fd) < 0) {
        int e = errno;
        close_fn rclose = REAL(close_fn, "close");
        rclose(fd);
        errno = e;
        return -1;
    }
    return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

// An open of `path`: the simulated device's when it is one, else the real call that
// real() resolves (each wrapper resolves its own symbol once).
template <class Real> int open_through(Real real, const char* path, int flags, mode_t mode)
{
    bool handled;
    int fd = sim_open(path, flags, mode, &handled);
    if (handled)
        return fd;
    return real()(path, flags, mode);
}

// The same for the *at calls: only absolute paths can name the simulated device.
template <class Real>
int openat_through(Real real, int dirfd, const char* path, int flags, mode_t mode)
{
    bool handled = false;
    if (path[0] == '/') {
        int fd = sim_open(path, flags, mode, &handled);
        if (handled)
            return fd;
    }
    return real()(dirfd, path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_through([] { return REAL(open_fn, "open"); }, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_through([] { return REAL(open_fn, "open64"); }, path, flags, mode);
}

int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat_through([] { return REAL(openat_fn, "openat"); }, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat_through([] { return REAL(openat_fn, "openat64"); }, dirfd, path, flags, mode);
}

int close(int fd)
{
    if (simcam_is_fd(fd))
        simcam_detach(fd);
    close_fn r = REAL(close_fn, "close");
    return r(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (simcam_is_fd(fd))
        return simcam_ioctl(fd, request, arg);
    ioctl_fn r = REAL(ioctl_fn, "ioctl");
    return r(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (fd >= 0 && simcam_is_fd(fd))
        return simcam_mmap(length, fd, offset);
    mmap_fn r = REAL(mmap_fn, "mmap");
    return r(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length)
{
    int s = simcam_munmap(addr, length);
    if (s != 1)
        return s;
    munmap_fn r = REAL(munmap_fn, "munmap");
    return r(addr, length);
}

// A simulated descriptor is readable when its next frame is due; the others are asked
// without waiting once the simulated ones have been waited for.
int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv)
{
    select_fn r = REAL(select_fn, "select");
    int sim_fd = -1;
    if (rd)
        for (int fd = 0; fd < nfds; fd++)
            if (FD_ISSET(fd, rd) && simcam_is_fd(fd)) {
                sim_fd = fd;
                break;
            }
    if (sim_fd < 0)
        return r(nfds, rd, wr, ex, tv);
    long timeout = tv ? tv->tv_sec * 1000000L + tv->tv_usec : -1;
    bool ready = simcam_wait_frame(sim_fd, timeout);
    FD_CLR(sim_fd, rd);
    struct timeval zero = {0, 0};
    int n = r(nfds, rd, wr, ex, &zero);
    if (n < 0)
        return n;
    if (ready) {
        FD_SET(sim_fd, rd);
        n++;
    }
    return n;
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms)
{
    poll_fn r = REAL(poll_fn, "poll");
    int sim_index = -1;
    for (nfds_t i = 0; i < nfds; i++)
        if (fds[i].fd >= 0 && simcam_is_fd(fds[i].fd) && (fds[i].events & POLLIN)) {
            sim_index = (int)i;
            break;
        }
    if (sim_index < 0)
        return r(fds, nfds, timeout_ms);
    bool ready = simcam_wait_frame(fds[sim_index].fd, timeout_ms < 0 ? -1 : timeout_ms * 1000L);
    int saved = fds[sim_index].fd;
    fds[sim_index].fd = -1; // poll ignores negative descriptors
    int n = r(fds, nfds, 0);
    fds[sim_index].fd = saved;
    fds[sim_index].revents = ready ? POLLIN : 0;
    if (n < 0)
        return n;
    return n + (ready ? 1 : 0);
}

} // extern "C"
