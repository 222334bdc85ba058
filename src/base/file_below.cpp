#include "base/file_below.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/logger.h"

namespace {

constexpr int NAME_LIMIT = 255;   // longest name of one folder or file
constexpr int LOG_BURST = 5;      // complaints of one kind logged in full
constexpr long LOG_QUIET_S = 60;  // then at most one a minute

// Bounded logging of one kind of complaint, shared by every camera thread.
struct log_bound {
    std::atomic<int> told{0};
    std::atomic<long long> last{0}; // monotonic second of the last line after the burst
    std::atomic<int> held{0};
};

log_bound link_log, clash_log, taken_log, climb_log;

long long now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec;
}

// True when a line may go out now; *held is then the count held back since the last.
bool log_take(log_bound& b, int* held)
{
    *held = 0;
    if (b.told.fetch_add(1) < LOG_BURST)
        return true;
    long long now = now_s();
    long long last = b.last.load();
    if (last && now - last < LOG_QUIET_S) {
        b.held.fetch_add(1);
        return false;
    }
    if (!b.last.compare_exchange_strong(last, now)) {
        b.held.fetch_add(1);
        return false; // another thread logs this minute's line
    }
    *held = b.held.exchange(0);
    return true;
}

void held_text(int held, char* out, size_t n)
{
    if (held > 0)
        snprintf(out, n, " (%d more since the last message)", held);
    else
        out[0] = '\0';
}

bool is_link(int dfd, const char* name)
{
    struct stat st;
    return fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Length of `top` without trailing slashes ("/" stays, as length 0 plus the root).
size_t top_length(const char* top)
{
    size_t n = strlen(top);
    while (n > 0 && top[n - 1] == '/')
        n--;
    return n;
}

// Opens a folder of the user's (links followed), making it and its parents when
// missing and `create`; *made tells whether one was made.
int open_user_folder(const char* dir, bool create, bool* made)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    char prefix[4097];
    size_t len = strlen(dir);
    if (len >= sizeof prefix) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (size_t i = 1; i <= len; i++) {
        if (i < len && dir[i] != '/')
            continue;
        memcpy(prefix, dir, i);
        prefix[i] = '\0';
        if (mkdir(prefix, FOLDER_BELOW_MODE) == 0) {
            *made = true;
        } else if (errno != EEXIST) {
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Problem creating directory %s",
                       "create_path", prefix);
            return -1;
        }
    }
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One folder below the user's: opened from its parent without following a link, made
// when missing and `create`. -1 with errno; ELOOP (not yet logged) for a link.
int open_step(int dfd, const char* name, bool create, bool* made)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dfd, name, flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dfd, name, FOLDER_BELOW_MODE) == 0)
            *made = true;
        else if (errno != EEXIST)
            return -1;
        fd = openat(dfd, name, flags);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        int err = errno;
        errno = is_link(dfd, name) ? ELOOP : err;
    }
    return fd;
}

// The file `leaf` in folder `dfd` opened as `how`; -1 with errno, a link logged.
int open_leaf(int dfd, const char* leaf, file_below_how how, const char* path)
{
    if (!*leaf) {
        errno = EISDIR;
        return -1;
    }
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (how == BELOW_REPLACE) {
        struct stat st;
        if (fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                below_log_link("below_open", path, path);
                errno = ELOOP;
                return -1;
            }
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return -1;
            }
            if (unlinkat(dfd, leaf, 0) != 0 && errno != ENOENT)
                return -1;
        }
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        if (how == BELOW_APPEND) {
            // Non-blocking, so that a pipe planted under the name cannot hold the
            // camera; the flag is taken off once it is known to be a regular file.
            int fd = openat(dfd, leaf, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    close(fd);
                    errno = EINVAL;
                    return -1;
                }
                if (st.st_nlink != 1) {
                    // A hard link to a file elsewhere: appending would write there.
                    close(fd);
                    below_log_link("below_open", path, path);
                    errno = ELOOP;
                    return -1;
                }
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            if (errno == ELOOP) {
                below_log_link("below_open", path, path);
                return -1;
            }
            if (errno != ENOENT)
                return -1;
        }
        int fd = openat(dfd, leaf, create, FILE_BELOW_MODE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        if (is_link(dfd, leaf)) {
            below_log_link("below_open", path, path);
            errno = ELOOP;
            return -1;
        }
        if (how != BELOW_APPEND)
            break; // taken (BELOW_REPLACE: made again in between)
        // BELOW_APPEND: made by another writer in between; open it for appending
    }
    errno = EEXIST;
    return -1;
}

} // namespace

void below_log_link(const char* func, const char* what, const char* file)
{
    int held;
    if (!log_take(link_log, &held))
        return;
    char more[64];
    held_text(held, more, sizeof more);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO,
               "%s: %s is a link - not followed, %s is skipped%s", func, what, file,
               more);
}

void below_log_reset()
{
    for (log_bound* b : {&link_log, &clash_log, &taken_log, &climb_log}) {
        b->told = 0;
        b->last = 0;
        b->held = 0;
    }
}

int below_open_parent(const char* top, const char* path, bool create, const char** leaf)
{
    const char* slash = strrchr(path, '/');
    *leaf = slash ? slash + 1 : path;
    size_t tl = top ? top_length(top) : 0;
    bool below = top && strncmp(path, top, tl) == 0 && path[tl] == '/' && (tl > 0 || *top);
    bool made = false;
    if (!below) {
        // Not below a folder of the daemon's: the file's own folder is the user's.
        if (!slash)
            return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char dir[4097];
        size_t dl = slash == path ? 1 : (size_t)(slash - path);
        if (dl >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, dl);
        dir[dl] = '\0';
        int fd = open_user_folder(dir, create, &made);
        if (made)
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: creating directory %s", "create_path", dir);
        return fd;
    }

    char topname[4097];
    if (tl >= sizeof topname) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(topname, tl ? top : "/", tl ? tl : 1);
    topname[tl ? tl : 1] = '\0';
    int dfd = open_user_folder(topname, create, &made);
    if (dfd < 0)
        return -1;

    const char* p = path + tl;
    while (p < *leaf) {
        while (*p == '/')
            p++;
        const char* end = strchr(p, '/');
        if (!end || end >= *leaf || p >= *leaf)
            break;
        size_t n = (size_t)(end - p);
        if (n == 1 && p[0] == '.') {
            p = end;
            continue;
        }
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            // A name made from a text set over the web control (%C) could climb out
            // of the folder; nothing the daemon writes lives above it.
            close(dfd);
            int held;
            if (log_take(climb_log, &held)) {
                char more[64];
                held_text(held, more, sizeof more);
                kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                           "%s: %s climbs out of %.*s with \"..\" - the file is skipped%s",
                           "below_open", path, (int)tl, top, more);
            }
            errno = EACCES;
            return -1;
        }
        if (n > NAME_LIMIT) {
            close(dfd);
            errno = ENAMETOOLONG;
            return -1;
        }
        char name[NAME_LIMIT + 1];
        memcpy(name, p, n);
        name[n] = '\0';
        int next = open_step(dfd, name, create, &made);
        int err = errno;
        close(dfd);
        if (next < 0) {
            if (err == ELOOP) {
                char what[4097];
                snprintf(what, sizeof what, "%.*s", (int)(end - path), path);
                below_log_link("below_open", what, path);
            } else if (create && err != ENOENT) {
                errno = err;
                kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Problem creating directory %.*s",
                           "create_path", (int)(end - path), path);
            }
            errno = err;
            return -1;
        }
        dfd = next;
        p = end;
    }
    if (made)
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: creating directory %.*s", "create_path",
                   (int)(*leaf - 1 - path), path);
    return dfd;
}

int below_open(const char* top, const char* path, file_below_how how)
{
    const char* leaf;
    int dfd = below_open_parent(top, path, true, &leaf);
    if (dfd < 0)
        return -1;
    int fd = open_leaf(dfd, leaf, how, path);
    int err = errno;
    close(dfd);
    errno = err;
    return fd;
}

int below_create_unique(const char* top, char* path, size_t size)
{
    const char* leaf;
    int dfd = below_open_parent(top, path, true, &leaf);
    if (dfd < 0)
        return -1;
    int fd = open_leaf(dfd, leaf, BELOW_NEW, path);
    if (fd >= 0 || errno != EEXIST) {
        int err = errno;
        close(dfd);
        errno = err;
        return fd;
    }
    // The suffix goes before the extension (the last dot of the name, not a leading one).
    const size_t leaf_at = (size_t)(leaf - path);
    const char* dot = strrchr(leaf, '.');
    size_t cut = (dot && dot != leaf) ? (size_t)(dot - path) : strlen(path);
    char tried[4096 + 8];
    int err = EEXIST;
    for (int n = 1; n <= FILE_BELOW_TRIES && err == EEXIST; n++) {
        int len = snprintf(tried, sizeof tried, "%.*s_%d%s", (int)cut, path, n, path + cut);
        if (len < 0 || (size_t)len >= size || (size_t)len >= sizeof tried) {
            err = ENAMETOOLONG;
            break;
        }
        fd = open_leaf(dfd, tried + leaf_at, BELOW_NEW, tried);
        err = fd >= 0 ? 0 : errno;
    }
    close(dfd);
    int held;
    char more[64];
    if (fd >= 0) {
        if (log_take(clash_log, &held)) {
            held_text(held, more, sizeof more);
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: %s exists - saved as %s instead%s",
                       __func__, path, tried, more);
        }
        memcpy(path, tried, strlen(tried) + 1);
        return fd;
    }
    if (err == EEXIST && log_take(taken_log, &held)) {
        held_text(held, more, sizeof more);
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: %s and the names with _1 to _%d added are all taken - not saved; "
                   "give the file names a part that changes (%%q, %%S or %%v)%s",
                   __func__, path, FILE_BELOW_TRIES, more);
    }
    errno = err;
    return -1;
}

int below_unlink(const char* top, const char* path)
{
    const char* leaf;
    int dfd = below_open_parent(top, path, false, &leaf);
    if (dfd < 0)
        return -1;
    struct stat st;
    int rc = -1;
    if (fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode))
            rc = unlinkat(dfd, leaf, 0);
        else
            errno = EPERM; // not a file of the daemon's
    }
    int err = errno;
    close(dfd);
    errno = err;
    return rc;
}

below_swap::~below_swap()
{
    if (dir >= 0)
        close(dir);
}

namespace {

// Opens the folder of `path` into *s and picks a temporary name beside the file.
bool swap_prepare(const char* top, const char* path, below_swap* s, int attempt)
{
    if (s->dir < 0) {
        const char* leaf;
        s->dir = below_open_parent(top, path, true, &leaf);
        if (s->dir < 0)
            return false;
        if (!*leaf || strlen(leaf) >= sizeof s->leaf) {
            errno = *leaf ? ENAMETOOLONG : EISDIR;
            return false;
        }
        memcpy(s->leaf, leaf, strlen(leaf) + 1);
    }
    static std::atomic<unsigned> counter{0};
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    snprintf(s->temp, sizeof s->temp, ".%.200s.kestal-%d-%u-%ld-%d", s->leaf, (int)getpid(),
             counter.fetch_add(1), (long)(t.tv_nsec & 0xffff), attempt);
    return true;
}

} // namespace

int below_swap_open(const char* top, const char* path, below_swap* s)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!swap_prepare(top, path, s, attempt))
            return -1;
        int fd = openat(s->dir, s->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        FILE_BELOW_MODE);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int below_swap_symlink(const char* top, const char* path, const char* content, below_swap* s)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!swap_prepare(top, path, s, attempt))
            return -1;
        if (symlinkat(content, s->dir, s->temp) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

int below_swap_commit(below_swap* s)
{
    if (renameat(s->dir, s->temp, s->dir, s->leaf) == 0) {
        s->temp[0] = '\0';
        return 0;
    }
    int err = errno;
    below_swap_discard(s);
    errno = err;
    return -1;
}

void below_swap_discard(below_swap* s)
{
    if (s->dir >= 0 && s->temp[0])
        unlinkat(s->dir, s->temp, 0);
    s->temp[0] = '\0';
}

size_t below_relative_start(const std::string& path, const std::string& top)
{
    size_t tl = top.size();
    while (tl > 0 && top[tl - 1] == '/')
        tl--;
    if (top.empty() || path.size() <= tl || path.compare(0, tl, top, 0, tl) != 0 ||
        path[tl] != '/')
        return std::string::npos;
    size_t r = tl;
    while (r < path.size() && path[r] == '/')
        r++;
    if (r >= path.size())
        return std::string::npos;
    for (size_t at = r; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end - at == 2 && path.compare(at, 2, "..") == 0)
            return std::string::npos;
        at = end + 1;
    }
    return r;
}
