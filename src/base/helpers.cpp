#include "base/helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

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
kestal_mutex buffers_lock;
MyBuffer buffers[MYBUFCOUNT] GUARDED_BY(buffers_lock);
} // namespace

namespace {

// Gives `fh` a pool buffer of `bufsize` bytes when a slot is free; ordinary buffering
// otherwise.
void pool_attach(FILE* fh, size_t bufsize)
{
    lock_hold guard(buffers_lock);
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

// The open(2) flags of an fopen mode ("r", "w", "a", each with "+", "b", "e", "x");
// false for a mode fopen refuses.
bool mode_flags(const char* mode, int* flags)
{
    int f;
    switch (mode[0]) {
    case 'r': f = 0; break;
    case 'w': f = O_CREAT | O_TRUNC; break;
    case 'a': f = O_CREAT | O_APPEND; break;
    default: return false;
    }
    const char* rest = mode + 1;
    f |= strchr(rest, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (strchr(rest, 'e'))
        f |= O_CLOEXEC;
    if (strchr(rest, 'x'))
        f |= O_EXCL;
    *flags = f;
    return true;
}

// True when the folder of `path` may be written by every user (a sticky /tmp-like
// folder among them), so that anyone could have put a link in place of the file.
bool folder_open_to_all(const char* path)
{
    const char* slash = strrchr(path, '/');
    std::string folder = !slash ? "." : slash == path ? "/" : std::string(path, slash - path);
    struct stat st;
    return stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWOTH);
}

// Opens a file to be written without going through a link that someone else may have
// put in its place: a link as the last part of the name is followed only in a folder
// that not every user may write to (where the user made it on purpose); in one that
// every user may write to (/tmp and the like) it is refused with ELOOP. The file is
// made new when it is missing (0666 less the umask, as fopen does). *refused is set
// when a link was refused so.
FILE* open_written(const char* path, const char* mode, bool* refused)
{
    int flags;
    if (!mode_flags(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, flags | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == ELOOP) {
        struct stat st;
        const bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
        if (link && folder_open_to_all(path)) {
            *refused = true;
            errno = ELOOP;
            return nullptr;
        }
        if (link)
            fd = open(path, flags, 0666);
        else
            errno = ELOOP;
    }
    if (fd < 0)
        return nullptr;
    FILE* fh = fdopen(fd, mode);
    if (!fh) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return fh;
}

// myfopen and myfopen_quiet; `report` logs a failure. Files read are opened as named;
// files written go through open_written.
FILE* open_file(const char* path, const char* mode, size_t bufsize, bool report)
{
    const bool writes = mode[0] != 'r' || strchr(mode, '+');
    bool refused = false;
    auto open_once = [&] {
        return writes ? open_written(path, mode, &refused) : fopen(path, mode);
    };
    FILE* fh = open_once();
    if (!fh && errno == ENOENT) {
        if (create_path_reported(path, report) == -1)
            return nullptr;
        fh = open_once();
    }
    if (!fh) {
        if (report && refused)
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: Not writing %s: it is a link in a folder that every user may write "
                       "to, so anyone may have put it there - name the file itself, or keep "
                       "it in a folder of its own",
                       "myfopen", path);
        else if (report)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error opening file %s with mode %s",
                       "myfopen", path, mode);
        if (refused)
            errno = ELOOP;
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

    lock_hold guard(buffers_lock);
    for (MyBuffer& b : buffers) {
        if (b.fh != fh)
            continue;
        b.fh = nullptr;
    }
    return rval;
}

void myfbuffers_free()
{
    lock_hold guard(buffers_lock);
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
