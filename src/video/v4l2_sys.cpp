#include "video/v4l2_sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

static int sys_open(const char* path, int flags) { return ::open(path, flags); }
static int sys_close(int fd) { return ::close(fd); }
static int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
static void* sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, length, prot, flags, fd, offset);
}
static int sys_munmap(void* addr, size_t length) { return ::munmap(addr, length); }
static int sys_select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout)
{
    return ::select(nfds, rd, wr, ex, timeout);
}

static const v4l2_sys_ops real_ops = {sys_open, sys_close, sys_ioctl, sys_mmap, sys_munmap,
                                      sys_select};
static std::atomic<const v4l2_sys_ops*> current_ops{&real_ops};

const v4l2_sys_ops* v4l2_sys() { return current_ops.load(std::memory_order_acquire); }

void v4l2_sys_set(const v4l2_sys_ops* ops)
{
    current_ops.store(ops ? ops : &real_ops, std::memory_order_release);
}
