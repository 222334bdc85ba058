#include "event/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "index/index.h"

namespace {

constexpr int CHECK_SECONDS = 60;      // between two readings of the whole journal
constexpr size_t JOURNAL_LINE_MAX = 4096;
constexpr size_t QUEUE_MAX = 1024;     // notes waiting for the cleaner
constexpr int STOP_CHECK_EVERY = 256;  // journal lines between two looks at `stop`
constexpr const char* WHO = "storage_clean";

// The journal, opened (never through a link) and locked for the life of the object.
struct journal_lock {
    int fd = -1;
    explicit journal_lock(const std::string& target_dir, int flags)
    {
        std::string path = target_dir + "/" + STORAGE_JOURNAL;
        // Non-blocking, so that a pipe planted under the name cannot hold the cleaner.
        fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, FILE_BELOW_MODE);
        if (fd < 0 && errno == ELOOP)
            below_log_link(WHO, path.c_str(), path.c_str());
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX) < 0)) {
            close(fd);
            fd = -1;
            errno = EINVAL;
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

std::string real_path(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The regular files this process has open.
std::set<std::pair<dev_t, ino_t>> open_files()
{
    std::set<std::pair<dev_t, ino_t>> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        struct stat st;
        if (stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.insert({st.st_dev, st.st_ino});
    }
    closedir(d);
    return out;
}

// The file `path` below `top`, looked at without following a link; false when it is not
// there or not a regular file.
bool stat_below(const std::string& top, const std::string& path, struct stat* st)
{
    const char* leaf;
    int dfd = below_open_parent(top.c_str(), path.c_str(), false, &leaf);
    if (dfd < 0)
        return false;
    bool ok = fstatat(dfd, leaf, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
    close(dfd);
    return ok;
}

struct entry {
    std::string path; // as noted
    size_t rel_at;    // where the part below target_dir starts
    long long size;
    time_t mtime;
};

// The files the cleaner counts, oldest first (a full reading sorts them; files noted
// since go to the end), and their bytes.
struct file_index {
    std::list<entry> order;
    std::unordered_map<std::string, std::list<entry>::iterator> where;
    long long total = 0;

    void clear()
    {
        order.clear();
        where.clear();
        total = 0;
    }
    std::list<entry>::iterator erase(std::list<entry>::iterator it)
    {
        total -= it->size;
        where.erase(it->path);
        return order.erase(it);
    }
    // Adds a file as the newest, in place of an earlier note of the same path.
    void add(entry e)
    {
        auto old = where.find(e.path);
        if (old != where.end())
            erase(old->second);
        total += e.size;
        order.push_back(std::move(e));
        where[order.back().path] = std::prev(order.end());
    }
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

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Appends the lines to the journal; false when it cannot be written.
bool journal_append(const std::string& target_dir, const std::string& lines)
{
    journal_lock j(target_dir, O_WRONLY | O_CREAT | O_APPEND);
    return j.fd >= 0 && write_all(j.fd, lines);
}

bool noteable(const std::string& path)
{
    return !path.empty() && path.find('\n') == std::string::npos &&
           path.size() + 1 <= JOURNAL_LINE_MAX;
}

// Removes the folders left empty between the folder of `e` and target_dir (not
// target_dir itself), none reached through a link.
void remove_empty_parents(const std::string& top, const entry& e)
{
    std::string dir = e.path.substr(0, e.path.rfind('/'));
    while (dir.size() > e.rel_at) {
        const char* leaf;
        int pfd = below_open_parent(top.c_str(), dir.c_str(), false, &leaf);
        if (pfd < 0)
            break;
        int rc = *leaf ? unlinkat(pfd, leaf, AT_REMOVEDIR) : -1;
        close(pfd);
        if (rc != 0)
            break; // not empty, or not ours to remove
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Removed empty folder %s", WHO, dir.c_str());
        dir = dir.substr(0, dir.rfind('/'));
    }
}

// Removes each of the lastsnap `links` in target_dir that points at `relative`, the
// snapshot just removed, so that none is left dangling.
void remove_links_to(const std::string& top, const std::string& relative,
                     const std::vector<std::string>& links)
{
    if (links.empty())
        return;
    int tfd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tfd < 0)
        return;
    for (const std::string& link : links) {
        char buf[PATH_MAX];
        ssize_t n = readlinkat(tfd, link.c_str(), buf, sizeof buf);
        if (n <= 0 || (size_t)n != relative.size() || relative.compare(0, n, buf, n) != 0)
            continue;
        if (unlinkat(tfd, link.c_str(), 0) == 0)
            kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Removed %s/%s, which pointed at it", WHO,
                       top.c_str(), link.c_str());
    }
    close(tfd);
}

// Removes files from the oldest while the index is over the size bound or the file is
// older than the age bound; the number removed. A file held open is kept; one that is
// gone, no longer a regular file or cannot be removed leaves the index (the next full
// reading takes it in again if it is still there).
int trim(file_index& ix, const storage_limits& l, time_t now,
         const std::vector<std::string>& links)
{
    int removed = 0;
    bool busy_known = false;
    std::set<std::pair<dev_t, ino_t>> busy;
    for (auto it = ix.order.begin(); it != ix.order.end();) {
        const bool too_much = l.max_bytes > 0 && ix.total > l.max_bytes;
        const bool too_old = l.max_age > 0 && now - it->mtime > l.max_age;
        if (!too_much && !too_old)
            break;
        const char* leaf;
        int dfd = below_open_parent(l.target_dir.c_str(), it->path.c_str(), false, &leaf);
        struct stat st;
        if (dfd < 0 || fstatat(dfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            if (dfd >= 0)
                close(dfd);
            it = ix.erase(it);
            continue;
        }
        if (!busy_known) {
            busy = open_files();
            busy_known = true;
        }
        if (busy.count({st.st_dev, st.st_ino})) {
            close(dfd);
            ++it;
            continue;
        }
        int rc = unlinkat(dfd, leaf, 0);
        int err = errno;
        close(dfd);
        if (rc != 0) {
            errno = err;
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not remove %s", WHO, it->path.c_str());
            it = ix.erase(it);
            continue;
        }
        removed++;
        index_note_removed(it->path);
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Removed %s (%s)", WHO, it->path.c_str(),
                   too_old ? "older than target_dir_max_days" : "over target_dir_max_mb");
        remove_empty_parents(l.target_dir, *it);
        remove_links_to(l.target_dir, it->path.substr(it->rel_at), links);
        it = ix.erase(it);
    }
    return removed;
}

// Reads the whole journal into `ix` (the files still there, oldest first), removes what
// the limits ask for and writes the journal again with what stays. The number removed,
// -1 when the journal cannot be read or `stop` came first.
int full_pass(file_index& ix, const storage_limits& l, time_t now,
              const std::vector<std::string>& links, const std::atomic<bool>* stop)
{
    ix.clear();
    if (l.max_bytes <= 0 && l.max_age <= 0)
        return 0;
    struct stat tst;
    if (stat(l.target_dir.c_str(), &tst) != 0)
        return 0; // nothing written yet
    journal_lock j(l.target_dir, O_RDWR);
    if (j.fd < 0)
        return errno == ENOENT ? 0 : -1;

    std::vector<entry> files;
    std::unordered_set<std::string> seen;
    int lines = 0;
    for (std::string& p : read_lines(j.fd)) {
        if (stop && ++lines % STOP_CHECK_EVERY == 0 && stop->load())
            return -1;
        size_t r = below_relative_start(p, l.target_dir);
        if (r == std::string::npos || !seen.insert(p).second)
            continue; // outside target_dir, or noted before
        struct stat st;
        if (!stat_below(l.target_dir, p, &st))
            continue; // gone, or a link or folder: never followed
        files.push_back({std::move(p), r, (long long)st.st_size, st.st_mtime});
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const entry& a, const entry& b) { return a.mtime < b.mtime; });
    for (entry& e : files)
        ix.add(std::move(e));
    int removed = trim(ix, l, now, links);

    // The journal keeps the files that are still there; it is rewritten in place, under
    // the lock that the notes take too.
    std::string text;
    for (const entry& e : ix.order)
        text += e.path + "\n";
    if (ftruncate(j.fd, 0) == 0) {
        lseek(j.fd, 0, SEEK_SET);
        if (!write_all(j.fd, text))
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not rewrite %s/%s", WHO,
                       l.target_dir.c_str(), STORAGE_JOURNAL);
    }
    return removed;
}

} // namespace

// The cleaner of one folder and the cameras that write there.
struct storage_folder {
    struct camera {
        int threadnr;
        storage_limits limits;
        std::string link; // its lastsnap link in the folder
    };

    std::string target_dir;
    int log_threadnr = 0;
    kestal_mutex m;
    cond_monotonic cv;
    std::vector<camera> cameras GUARDED_BY(m);
    std::vector<std::string> queue GUARDED_BY(m) = std::vector<std::string>(QUEUE_MAX); // a ring of notes; the strings keep their room
    size_t queue_head GUARDED_BY(m) = 0, queue_count GUARDED_BY(m) = 0;
    long dropped GUARDED_BY(m) = 0;
    bool stop GUARDED_BY(m) = false;
    std::atomic<bool> stopping{false}; // stop, for a pass to give way
    // The cleaner thread's.
    pthread_t th{};
    bool running = false;
    file_index ix;
    time_t journal_failed_logged = 0;
    long journal_failures = 0;

    storage_folder() = default;
    ~storage_folder()
    {
        if (running) {
            stopping = true;
            {
                lock_hold g(m);
                stop = true;
                cv.broadcast();
            }
            pthread_join(th, nullptr);
        }
    }
    storage_folder(const storage_folder&) = delete;
    storage_folder& operator=(const storage_folder&) = delete;

    // The smallest bounds of the cameras, and their links.
    storage_limits limits(std::vector<std::string>* links) const REQUIRES(m)
    {
        storage_limits l;
        l.target_dir = target_dir;
        links->clear();
        for (const camera& c : cameras) {
            if (c.limits.max_bytes > 0 && (l.max_bytes == 0 || c.limits.max_bytes < l.max_bytes))
                l.max_bytes = c.limits.max_bytes;
            if (c.limits.max_age > 0 && (l.max_age == 0 || c.limits.max_age < l.max_age))
                l.max_age = c.limits.max_age;
            if (std::find(links->begin(), links->end(), c.link) == links->end())
                links->push_back(c.link);
        }
        return l;
    }
};

namespace {

kestal_mutex folders_lock;
// The folders with a cleaner, by their real path.
std::map<std::string, std::weak_ptr<storage_folder>> folders GUARDED_BY(folders_lock);

// Notes the files in the journal and counts them in the index.
void take_notes(storage_folder* f, const storage_limits& l, std::vector<std::string>& batch,
                size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; i++)
        if (noteable(batch[i]))
            text += batch[i] + "\n";
    if (!text.empty() && !journal_append(l.target_dir, text)) {
        // Logged once a minute at most: a folder that cannot take the journal would
        // otherwise log at every picture.
        f->journal_failures++;
        time_t now = time(nullptr);
        if (now - f->journal_failed_logged >= CHECK_SECONDS) {
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not note %ld file(s) in %s/%s - "
                       "they will not be removed by the size or age limit", "storage_note_file",
                       f->journal_failures, l.target_dir.c_str(), STORAGE_JOURNAL);
            f->journal_failed_logged = now;
            f->journal_failures = 0;
        }
    }
    for (size_t i = 0; i < n; i++) {
        size_t r = below_relative_start(batch[i], l.target_dir);
        struct stat st;
        if (r == std::string::npos || !stat_below(l.target_dir, batch[i], &st))
            continue;
        f->ix.add({batch[i], r, (long long)st.st_size, st.st_mtime});
    }
}

long long monotonic_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec;
}

// Reads the journal at start and then once a minute; in between takes the cameras'
// notes as they come and cleans as soon as the folder passes its bound.
void* cleaner_main(void* arg)
{
    auto* f = (storage_folder*)arg;
    kestal_set_threadnr(f->log_threadnr);
    std::vector<std::string> batch(QUEUE_MAX);
    long long next_full = 0;
    for (;;) {
        storage_limits l;
        std::vector<std::string> links;
        size_t n = 0;
        long dropped = 0;
        {
            lock_hold g(f->m);
            long long wait = next_full - monotonic_s();
            if (wait > 0) {
                const struct timespec until = monotonic_after_ms((int)wait * 1000LL);
                while (!f->stop && f->queue_count == 0)
                    if (!f->cv.wait_until(f->m, until))
                        break;
            }
            for (; f->queue_count > 0; f->queue_count--, n++) {
                batch[n].swap(f->queue[f->queue_head]);
                f->queue_head = (f->queue_head + 1) % QUEUE_MAX;
            }
            dropped = f->dropped;
            f->dropped = 0;
            l = f->limits(&links);
        }
        if (dropped > 0)
            kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %ld file(s) were made faster than they "
                       "could be noted - they will not be removed by the size or age limit",
                       WHO, dropped);
        if (n > 0)
            take_notes(f, l, batch, n); // the last notes too, when stopping
        if (f->stopping)
            break;
        if (monotonic_s() >= next_full) {
            full_pass(f->ix, l, time(nullptr), links, &f->stopping);
            next_full = monotonic_s() + CHECK_SECONDS;
        } else if (l.max_bytes > 0 && f->ix.total > l.max_bytes) {
            trim(f->ix, l, time(nullptr), links);
        }
    }
    return nullptr;
}

} // namespace

int storage_note_file(const std::string& target_dir, const std::string& path)
{
    if (!noteable(path) || !journal_append(target_dir, path + "\n")) {
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not note %s in %s/%s - it will not be "
                   "removed by the size or age limit", "storage_note_file", path.c_str(),
                   target_dir.c_str(), STORAGE_JOURNAL);
        return -1;
    }
    return 0;
}

int storage_clean_once(const storage_limits& limits, time_t now)
{
    file_index ix;
    return full_pass(ix, limits, now, {}, nullptr);
}

storage_limits storage_limits_of(const context* cnt)
{
    storage_limits l;
    l.target_dir = is_set(cnt->conf.filepath) ? (const char*)cnt->conf.filepath : ".";
    l.max_bytes = cnt->conf.target_dir_max_mb > 0 ? (long long)cnt->conf.target_dir_max_mb << 20 : 0;
    l.max_age = cnt->conf.target_dir_max_days > 0 ? (long long)cnt->conf.target_dir_max_days * 86400 : 0;
    return l;
}

storage_cleaner::~storage_cleaner()
{
    if (!folder)
        return;
    lock_hold g(folder->m);
    auto& cams = folder->cameras;
    for (auto it = cams.begin(); it != cams.end(); ++it) {
        if (it->threadnr == threadnr) {
            cams.erase(it);
            break;
        }
    }
}

void storage_start(context* cnt)
{
    storage_limits l = storage_limits_of(cnt);
    if (l.max_bytes <= 0 && l.max_age <= 0)
        return;
    std::string key = real_path(l.target_dir);
    if (key.empty())
        key = l.target_dir;
    char link[64];
    lastsnap_link_name(cnt, link, sizeof link);

    std::shared_ptr<storage_folder> f;
    {
        lock_hold g(folders_lock);
        for (auto it = folders.begin(); it != folders.end();)
            it = it->second.expired() ? folders.erase(it) : std::next(it);
        f = folders[key].lock();
        {
            std::shared_ptr<storage_folder> fresh;
            if (!f) {
                fresh = std::make_shared<storage_folder>();
                fresh->target_dir = l.target_dir;
                fresh->log_threadnr = cnt->threadnr;
                folders[key] = fresh;
                f = fresh;
            }
            lock_hold fg(f->m);
            f->cameras.push_back({cnt->threadnr, l, link});
            if (fresh) {
                int rc = pthread_create(&f->th, nullptr, cleaner_main, f.get());
                f->running = rc == 0;
                if (rc != 0) {
                    errno = rc;
                    kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not start the cleaning "
                               "thread of %s - target_dir_max_mb and target_dir_max_days are "
                               "not kept until the camera starts again", __func__,
                               l.target_dir.c_str());
                }
            }
        }
    }
    auto* c = new storage_cleaner();
    c->folder = f;
    c->threadnr = cnt->threadnr;
    c->limits = l;
    cnt->outputs.storage.reset(c);
}

void storage_stop(context* cnt) { cnt->outputs.storage.reset(); }

void event_storage_note(context* cnt, motion_event, const image_data* frame, unsigned char*,
                        char* filename, void*, struct tm*)
{
    outputs_state& out = cnt->outputs;
    if (!out.storage || !out.storage->folder || !filename)
        return;
    storage_folder* f = out.storage->folder.get();
    lock_hold g(f->m);
    if (!f->running || f->queue_count == QUEUE_MAX) {
        f->dropped++;
        return;
    }
    f->queue[(f->queue_head + f->queue_count) % QUEUE_MAX].assign(filename);
    f->queue_count++;
    f->cv.broadcast();
}
