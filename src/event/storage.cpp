#include "event/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logger.h"

namespace {

constexpr int CHECK_SECONDS = 60;
constexpr size_t JOURNAL_LINE_MAX = 4096;

// The journal, opened and locked for the life of the object.
struct journal_lock {
    int fd = -1;
    explicit journal_lock(const std::string& target_dir, int flags)
    {
        std::string path = target_dir + "/" + STORAGE_JOURNAL;
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~journal_lock()
    {
        if (fd >= 0)
            close(fd); // releases the lock
    }
    journal_lock(const journal_lock&) = delete;
    journal_lock& operator=(const journal_lock&) = delete;
};

// `path` lies below the folder `top` (both resolved).
bool below(const std::string& path, const std::string& top)
{
    return path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 &&
           path[top.size()] == '/';
}

std::string real_path(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The files this process has open (its descriptors' targets).
std::set<std::string> open_files()
{
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char buf[PATH_MAX];
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (n > 0)
            out.insert(std::string(buf, (size_t)n));
    }
    closedir(d);
    return out;
}

struct entry {
    std::string path; // as noted
    std::string real; // resolved, below target_dir
    off_t size;
    time_t mtime;
};

std::vector<std::string> read_lines(int fd)
{
    std::vector<std::string> lines;
    std::string all;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, (size_t)n);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            break; // a line cut short by a crash is dropped
        if (end > start && end - start < JOURNAL_LINE_MAX)
            lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Removes the folders left empty between `file`'s folder and `top` (not `top` itself).
void remove_empty_parents(const std::string& file, const std::string& top)
{
    std::string dir = file.substr(0, file.rfind('/'));
    while (below(dir, top)) {
        if (rmdir(dir.c_str()) != 0)
            break; // not empty, or not ours to remove
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Removed empty folder %s", "storage_clean",
                   dir.c_str());
        dir = dir.substr(0, dir.rfind('/'));
    }
}

} // namespace

int storage_note_file(const std::string& target_dir, const std::string& path)
{
    journal_lock j(target_dir, O_WRONLY | O_CREAT | O_APPEND);
    std::string line = path + "\n";
    if (j.fd < 0 || path.find('\n') != std::string::npos || line.size() > JOURNAL_LINE_MAX ||
        write(j.fd, line.data(), line.size()) != (ssize_t)line.size()) {
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not note %s in %s/%s - it will not be "
                   "removed by the size or age limit", "storage_note_file", path.c_str(),
                   target_dir.c_str(), STORAGE_JOURNAL);
        return -1;
    }
    return 0;
}

int storage_clean_once(const storage_limits& limits, time_t now)
{
    if (limits.max_bytes <= 0 && limits.max_age <= 0)
        return 0;
    std::string top = real_path(limits.target_dir);
    if (top.empty())
        return 0; // nothing written yet
    journal_lock j(limits.target_dir, O_RDWR);
    if (j.fd < 0)
        return errno == ENOENT ? 0 : -1;

    std::set<std::string> busy = open_files();
    std::vector<entry> files;
    std::set<std::string> seen;
    for (const std::string& p : read_lines(j.fd)) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // gone, or a link or folder: never followed
        std::string real = real_path(p);
        if (!below(real, top))
            continue; // outside target_dir
        if (!seen.insert(real).second)
            continue;
        files.push_back({p, real, st.st_size, st.st_mtime});
    }
    std::sort(files.begin(), files.end(),
              [](const entry& a, const entry& b) { return a.mtime < b.mtime; });
    long long total = 0;
    for (const entry& e : files)
        total += e.size;

    int removed = 0;
    std::vector<std::string> kept;
    for (const entry& e : files) {
        bool too_old = limits.max_age > 0 && now - e.mtime > limits.max_age;
        bool too_much = limits.max_bytes > 0 && total > limits.max_bytes;
        if ((!too_old && !too_much) || busy.count(e.real)) {
            kept.push_back(e.path);
            continue;
        }
        if (unlink(e.real.c_str()) != 0) {
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not remove %s", "storage_clean",
                       e.real.c_str());
            kept.push_back(e.path);
            continue;
        }
        total -= e.size;
        removed++;
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Removed %s (%s)", "storage_clean", e.real.c_str(),
                   too_old ? "older than target_dir_max_days" : "over target_dir_max_mb");
        remove_empty_parents(e.real, top);
    }

    // The journal keeps the files that are still there; it is rewritten in place, under
    // the lock that the cameras' notes take too.
    std::string text;
    for (const std::string& p : kept)
        text += p + "\n";
    if (ftruncate(j.fd, 0) == 0) {
        lseek(j.fd, 0, SEEK_SET);
        if (write(j.fd, text.data(), text.size()) != (ssize_t)text.size())
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not rewrite %s/%s", "storage_clean",
                       limits.target_dir.c_str(), STORAGE_JOURNAL);
    }
    return removed;
}

storage_limits storage_limits_of(const context* cnt)
{
    storage_limits l;
    l.target_dir = cnt->conf.filepath ? cnt->conf.filepath : ".";
    l.max_bytes = cnt->conf.target_dir_max_mb > 0 ? (long long)cnt->conf.target_dir_max_mb << 20 : 0;
    l.max_age = cnt->conf.target_dir_max_days > 0 ? (long long)cnt->conf.target_dir_max_days * 86400 : 0;
    return l;
}

storage_cleaner::~storage_cleaner()
{
    if (running) {
        {
            mutex_hold g(&m);
            stop = true;
            cv.broadcast();
        }
        pthread_join(th, nullptr);
    }
    pthread_mutex_destroy(&m);
}

namespace {

bool stopping(storage_cleaner* c)
{
    mutex_hold g(&c->m);
    return c->stop;
}

// A pass at start, then one a minute until the cleaner stops.
void* cleaner_main(void* arg)
{
    auto* c = (storage_cleaner*)arg;
    kestal_set_threadnr(c->threadnr);
    while (!stopping(c)) {
        storage_clean_once(c->limits, time(nullptr));
        mutex_hold g(&c->m);
        if (c->cv.wait_for(&c->m, CHECK_SECONDS, [c] { return c->stop; }))
            break;
    }
    return nullptr;
}

} // namespace

void storage_start(context* cnt)
{
    storage_limits l = storage_limits_of(cnt);
    if (l.max_bytes <= 0 && l.max_age <= 0)
        return;
    auto* c = new storage_cleaner();
    c->limits = l;
    c->threadnr = cnt->threadnr;
    int rc = pthread_create(&c->th, nullptr, cleaner_main, c);
    if (rc != 0) {
        // The files are still noted, so that a later start keeps the limits on them.
        errno = rc;
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not start the cleaning thread of %s "
                   "- target_dir_max_mb and target_dir_max_days are not kept until the camera "
                   "starts again", __func__, l.target_dir.c_str());
    }
    c->running = rc == 0;
    cnt->storage.reset(c);
}

void storage_stop(context* cnt) { cnt->storage.reset(); }

void event_storage_note(context* cnt, motion_event, unsigned char*, char* filename, void*,
                        struct tm*)
{
    if (!cnt->storage || !filename)
        return;
    storage_note_file(cnt->storage->limits.target_dir, filename);
}
