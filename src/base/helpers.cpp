#include "base/helpers.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/logger.h"

// What runs before the process exits on a failed allocation (the daemon removes its
// pid file and closes its log); none until the daemon sets it.
static std::atomic<void (*)()> fatal_cleanup{nullptr};

void cond_init_monotonic(pthread_cond_t* c)
{
    // glibc's init and setclock fail only on arguments that are wrong here
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
}

struct timespec monotonic_after_ms(long long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long ns = t.tv_nsec + (ms % 1000) * 1000000LL;
    t.tv_sec += (time_t)(ms / 1000 + ns / 1000000000LL);
    t.tv_nsec = (long)(ns % 1000000000LL);
    return t;
}

void helpers_set_fatal_cleanup(void (*fn)()) { fatal_cleanup.store(fn); }

static void run_fatal_cleanup()
{
    if (void (*fn)() = fatal_cleanup.load())
        fn();
}

void* mymalloc(size_t n)
{
    void* p = calloc(1, n ? n : 1);
    if (!p) {
        kestal_log(EMG, TYPE_ALL, SHOW_ERRNO, "%s: Could not allocate %llu bytes of memory!",
                   __func__, (unsigned long long)n);
        run_fatal_cleanup();
        exit(1);
    }
    return p;
}

void* myrealloc(void* ptr, size_t size, const char* desc)
{
    if (size == 0) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                   "%s: Warning! Function %s tries to resize memoryblock at %p to 0 bytes!",
                   __func__, desc, ptr);
        free(ptr);
        return nullptr;
    }
    void* p = realloc(ptr, size);
    if (!p) {
        kestal_log(EMG, TYPE_ALL, NO_ERRNO,
                   "%s: Could not resize memory-block at offset %p to %llu bytes (function %s)!",
                   __func__, ptr, (unsigned long long)size, desc);
        run_fatal_cleanup();
        exit(1);
    }
    return p;
}

// The creation of create_path; `report` logs a directory that cannot be made.
static int create_path_reported(const char* path, bool report)
{
    size_t len = strlen(path);
    if (len > 4096)
        return -1;
    char buffer[4097];
    const char* deepest = nullptr;
    for (size_t i = 1; i < len; i++) {
        if (path[i] != '/')
            continue;
        memcpy(buffer, path, i);
        buffer[i] = '\0';
        if (mkdir(buffer, 0750) == -1 && errno != EEXIST) {
            if (report)
                kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Problem creating directory %s",
                           "create_path", buffer);
            return -1;
        }
        deepest = path;
    }
    if (deepest) {
        size_t cut = strrchr(path + 1, '/') - path;
        memcpy(buffer, path, cut);
        buffer[cut] = '\0';
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: creating directory %s", "create_path", buffer);
    }
    return 0;
}

int create_path(const char* path) { return create_path_reported(path, true); }

namespace {
struct MyBuffer {
    FILE* fh = nullptr;
    char* buffer = nullptr;
    size_t bufsize = 0;
};
constexpr int MYBUFCOUNT = 32;
// Shared by every camera thread's picture writers, so it is guarded.
MyBuffer buffers[MYBUFCOUNT];
pthread_mutex_t buffers_lock = PTHREAD_MUTEX_INITIALIZER;
} // namespace

namespace {

// Gives `fh` a pool buffer of `bufsize` bytes when a slot is free; ordinary buffering
// otherwise.
void pool_attach(FILE* fh, size_t bufsize)
{
    mutex_hold guard(&buffers_lock);
    for (int i = 0; i < MYBUFCOUNT; i++) {
        MyBuffer& b = buffers[i];
        if (b.fh)
            continue;
        if (!b.buffer) {
            b.buffer = (char*)mymalloc(bufsize);
            b.bufsize = bufsize;
        } else if (b.bufsize < bufsize) {
            if (i < MYBUFCOUNT - 1)
                continue;
            b.buffer = (char*)myrealloc(b.buffer, bufsize, "myfopen");
            b.bufsize = bufsize;
        }
        b.fh = fh;
        setvbuf(fh, b.buffer, _IOFBF, b.bufsize);
        return;
    }
}

// myfopen and myfopen_quiet; `report` logs a failure.
FILE* open_file(const char* path, const char* mode, size_t bufsize, bool report)
{
    FILE* fh = fopen(path, mode);
    if (!fh && errno == ENOENT) {
        if (create_path_reported(path, report) == -1)
            return nullptr;
        fh = fopen(path, mode);
    }
    if (!fh) {
        if (report)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error opening file %s with mode %s",
                       "myfopen", path, mode);
        return nullptr;
    }
    if (bufsize)
        pool_attach(fh, bufsize);
    return fh;
}

} // namespace

FILE* myfdopen(int fd, const char* mode, size_t bufsize)
{
    FILE* fh = fdopen(fd, mode);
    if (!fh) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (bufsize)
        pool_attach(fh, bufsize);
    return fh;
}

FILE* myfopen(const char* path, const char* mode, size_t bufsize)
{
    return open_file(path, mode, bufsize, true);
}

FILE* myfopen_quiet(const char* path, const char* mode, size_t bufsize)
{
    return open_file(path, mode, bufsize, false);
}

int myfclose(FILE* fh)
{
    // Close first: the slot's buffer must stay valid until the stream is flushed.
    int rval = fclose(fh);
    if (rval != 0)
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error closing file", __func__);

    mutex_hold guard(&buffers_lock);
    for (MyBuffer& b : buffers) {
        if (b.fh != fh)
            continue;
        b.fh = nullptr;
    }
    return rval;
}

void myfbuffers_free()
{
    mutex_hold guard(&buffers_lock);
    for (MyBuffer& b : buffers) {
        if (b.fh)
            continue; // a file left open by a thread that was given up on
        free(b.buffer);
        b.buffer = nullptr;
        b.bufsize = 0;
    }
}

void url_without_credentials(const char* url, char* out, size_t n)
{
    if (n == 0)
        return;
    const char* scheme_end = strstr(url, "://");
    const char* host = scheme_end ? scheme_end + 3 : url;
    // Everything up to the last "@" may be credentials (a password may itself hold "/"
    // or "@"), so all of it is left out of what is logged.
    const char* at = strrchr(host, '@');
    if (!at) {
        snprintf(out, n, "%s", url);
        return;
    }
    snprintf(out, n, "%.*s%s", (int)(host - url), url, at + 1);
}

char* mystrdup(const char* from)
{
    if (!from || !*from)
        return nullptr;
    size_t len = strnlen(from, 4096);
    char* to = (char*)mymalloc(len + 1);
    memcpy(to, from, len);
    to[len] = '\0';
    return to;
}

char* mystrcpy(char* to, const char* from)
{
    free(to);
    return mystrdup(from);
}
