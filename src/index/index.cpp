/*
 * Records events and their files in an SQLite database without making the cameras wait for the
 * disk. The event handlers and index_note_removed put notes into a ring under w.m; index_main
 * takes them out in batches and writes each batch in one transaction, outside the lock. The thread
 * alone knows which events are open, so notes must be applied in the order they were queued.
 * index_start and index_stop make and join the thread, and index_flush waits by comparing the
 * counters queued and done.
 */
#include "index/index.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/logger.h"
#include "index/index_db.h"
#include "index/index_query.h"

namespace {

constexpr const char* WHO = "event_index";
// Pause between two tries of a file that is locked or cannot be written.
constexpr int RETRY_MS = 1000;
// Tries of the last batch when stopping, before its notes are given up.
constexpr int STOP_TRIES = 3;

enum note_kind { NOTE_EVENT_START, NOTE_EVENT_END, NOTE_FILE_CREATE, NOTE_FILE_CLOSE, NOTE_FILE_REMOVED };

// One change for the file, as a camera (or the cleaner) noted it.
struct index_note {
    note_kind kind = NOTE_EVENT_START;
    int camera = 0;
    int event_nr = 0;
    // Seconds since the epoch: the start or end of an event, or the time that a file was created,
    // closed or removed.
    long long when = 0;
    long filetype = 0;
    // For an event's end the highest count of its frames, for a file that of the frame it came
    // with.
    int diffs = 0;
    coord box;
    long long best_time = 0;
    std::string path; // keeps its room from note to note
};

// A failure that may come again and again: logged when it first comes, then at most
// once a minute with the number held back.
struct log_limit {
    // 0 until the first message. With a failure each second from time 100 on, the one at 100 is
    // logged, those from 101 to 159 are held, and the one at 160 is logged with held_out 59.
    time_t last = 0;
    long held = 0;
    bool take(long* held_out)
    {
        time_t now = time(nullptr);
        if (last && now - last < 60) {
            held++;
            return false;
        }
        *held_out = held;
        held = 0;
        last = now;
        return true;
    }
};

std::string held_text(long held)
{
    return held ? " (" + std::to_string(held) + " more like it in the last minute)" : "";
}

// The index, owned by this module: the queue that the cameras fill, and the thread
// that writes it.
struct index_writer {
    // Guards the fields marked with it. It is not held while the database is written, so a slow
    // disk does not stop a camera in queue_note.
    kestal_mutex m;
    pthread_cond_t wake;    // notes came, or stop
    pthread_cond_t written; // a batch was written, or the thread ended
    std::vector<index_note> ring GUARDED_BY(m); // INDEX_QUEUE_MAX notes while the index runs
    // The oldest note is at head, and the next one goes to (head + count) % INDEX_QUEUE_MAX.
    size_t head GUARDED_BY(m) = 0, count GUARDED_BY(m) = 0;
    long dropped GUARDED_BY(m) = 0;
    bool accepting GUARDED_BY(m) = false; // the handlers queue notes
    bool stop GUARDED_BY(m) = false;
    bool hurry GUARDED_BY(m) = false;   // index_flush waits: the batch goes without its window
    bool running GUARDED_BY(m) = false; // the thread exists (joined by index_stop / index_start)
    std::string path GUARDED_BY(m);
    index_status status GUARDED_BY(m) = INDEX_OFF;
    std::string why GUARDED_BY(m);
    // Goes up at each start of the index, so that a reader of index_status_now can tell a restart
    // even when the path is the same.
    long generation GUARDED_BY(m) = 0;
    // notes taken, and written or given up
    unsigned long long queued GUARDED_BY(m) = 0, done GUARDED_BY(m) = 0;
    pthread_t th{};

    index_writer()
    {
        // The waits take their deadlines from monotonic_after_ms, so both conditions must use that
        // clock; otherwise a deadline would be compared with the wall clock.
        cond_init_monotonic(&wake);
        cond_init_monotonic(&written);
    }
};
index_writer w;

// The statements of the index thread, prepared once the file is open.
struct writer_sql {
    index_stmt_ptr event_insert, event_end, event_picture, event_movie;
    index_stmt_ptr file_upsert, file_close, file_find, file_delete;
    index_stmt_ptr event_unpicture, event_unmovie, event_drop_empty;

    bool prepare(sqlite3* db, std::string* why)
    {
        // Each row ties a member to its SQL. The upsert is for a path that is written again: its
        // row is kept with the same id, takes the new values and counts as not closed. RETURNING
        // gives the id in both cases, which sqlite3_last_insert_rowid would not do after an
        // update.
        struct {
            index_stmt_ptr* st;
            const char* sql;
        } const all[] = {
            {&event_insert, "INSERT INTO events(camera, event_nr, start_time) VALUES(?1, ?2, ?3)"},
            {&event_end, "UPDATE events SET end_time=?2, diffs=?3, minx=?4, miny=?5, maxx=?6, "
                         "maxy=?7, best_time=?8 WHERE id=?1"},
            {&event_picture, "UPDATE events SET picture_id=?2 WHERE id=?1"},
            {&event_movie, "UPDATE events SET movie_id=?2 WHERE id=?1"},
            {&file_upsert,
             "INSERT INTO files(event_id, camera, path, type, created, size) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(path) DO UPDATE SET "
             "event_id=excluded.event_id, camera=excluded.camera, type=excluded.type, "
             "created=excluded.created, size=excluded.size, closed=NULL RETURNING id"},
            {&file_close, "UPDATE files SET closed=?2, size=?3 WHERE path=?1"},
            {&file_find, "SELECT id, event_id FROM files WHERE path=?1"},
            {&file_delete, "DELETE FROM files WHERE id=?1"},
            {&event_unpicture, "UPDATE events SET picture_id=NULL WHERE id=?1 AND picture_id=?2"},
            {&event_unmovie, "UPDATE events SET movie_id=NULL WHERE id=?1 AND movie_id=?2"},
            {&event_drop_empty,
             "DELETE FROM events WHERE id=?1 AND end_time IS NOT NULL AND "
             "NOT EXISTS (SELECT 1 FROM files WHERE event_id=?1)"},
        };
        // Stops at the first statement that cannot be prepared, with the reason in *why; the
        // writer is then not used at all.
        for (const auto& s : all) {
            *s.st = index_prepare(db, s.sql, why);
            if (!*s.st)
                return false;
        }
        return true;
    }
};

// An event that the index thread has started and not yet ended, by camera.
struct open_event {
    // Row id in events, which the files and the end of the event refer to; it is not the camera's
    // event_nr.
    long long id = 0;
    bool has_picture = false;
    int picture_diffs = 0;
    bool has_movie = false;
};
using open_events = std::map<int, open_event>;

// Runs a statement that gives no row (or whose rows do not matter); its result.
int run(sqlite3_stmt* st)
{
    // Steps to the end, then resets the statement for its next use. The bindings are cleared too,
    // since texts are bound with SQLITE_STATIC and would otherwise point into a note that has
    // since changed. rc is kept from the last step, so the cleanup does not hide an error.
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void bind_opt(sqlite3_stmt* st, int i, long long v, bool set)
{
    if (set)
        sqlite3_bind_int64(st, i, v);
    else
        sqlite3_bind_null(st, i);
}

long long size_of(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link counts as 0, as does a file that is already
    // gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : 0;
}

bool belongs_to_event(long filetype)
{
    // Tests bits, so one of these flags is enough. A file of another type gets a row without an
    // event, even while one is open on its camera.
    return filetype & (FILETYPE_PICTURE | FILETYPE_DEBUG_PICTURE | FILETYPE_MOVIE |
                       FILETYPE_DEBUG_MOVIE);
}

int end_event(writer_sql& q, const open_event& ev, const index_note& n)
{
    // Fills in the row made at the event's start. A best_time of 0 means that no frame was kept as
    // the best, and is stored as NULL.
    sqlite3_stmt* st = q.event_end.get();
    sqlite3_bind_int64(st, 1, ev.id);
    sqlite3_bind_int64(st, 2, n.when);
    sqlite3_bind_int(st, 3, n.diffs);
    sqlite3_bind_int(st, 4, n.box.minx);
    sqlite3_bind_int(st, 5, n.box.miny);
    sqlite3_bind_int(st, 6, n.box.maxx);
    sqlite3_bind_int(st, 7, n.box.maxy);
    bind_opt(st, 8, n.best_time, n.best_time != 0);
    return run(st);
}

// One note written within the open transaction; SQLITE_OK or the error.
int apply(sqlite3* db, writer_sql& q, open_events& open, const index_note& n)
{
    int rc = SQLITE_OK;
    switch (n.kind) {
    // A camera has at most one open event here. The new row's id is remembered under the camera
    // number, where the notes for files and for the end look it up.
    case NOTE_EVENT_START: {
        auto it = open.find(n.camera);
        if (it != open.end()) {
            // its end was lost (a full queue): it ends where the next one starts
            index_note end = n;
            // A start note does not set these fields, and its slot in the ring may still hold
            // those of an earlier note, so they are cleared before they reach the old event's row.
            end.diffs = 0;
            end.box = coord();
            end.best_time = 0;
            if ((rc = end_event(q, it->second, end)) != SQLITE_OK)
                return rc;
            open.erase(it);
        }
        sqlite3_stmt* st = q.event_insert.get();
        sqlite3_bind_int(st, 1, n.camera);
        sqlite3_bind_int(st, 2, n.event_nr);
        sqlite3_bind_int64(st, 3, n.when);
        if ((rc = run(st)) != SQLITE_OK)
            return rc;
        open[n.camera].id = sqlite3_last_insert_rowid(db);
        break;
    }
    // Only a successful update removes the event from the map. On an error write_batch brings the
    // whole map back and the batch is tried again.
    case NOTE_EVENT_END: {
        auto it = open.find(n.camera);
        if (it == open.end())
            break; // its start was not noted
        if ((rc = end_event(q, it->second, n)) != SQLITE_OK)
            return rc;
        open.erase(it);
        break;
    }
    case NOTE_FILE_CREATE: {
        auto it = belongs_to_event(n.filetype) ? open.find(n.camera) : open.end();
        const bool in_event = it != open.end();
        sqlite3_stmt* st = q.file_upsert.get();
        bind_opt(st, 1, in_event ? it->second.id : 0, in_event);
        sqlite3_bind_int(st, 2, n.camera);
        // SQLite does not copy the text, so n must stay unchanged until the statement is reset
        // below.
        sqlite3_bind_text(st, 3, n.path.data(), (int)n.path.size(), SQLITE_STATIC);
        sqlite3_bind_int64(st, 4, n.filetype);
        sqlite3_bind_int64(st, 5, n.when);
        sqlite3_bind_int64(st, 6, size_of(n.path));
        rc = sqlite3_step(st);
        long long file_id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        // The first step gives the row with the id; a second one must reach SQLITE_DONE, so that
        // an error at the end of the statement is noticed too.
        if (rc == SQLITE_ROW)
            rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE)
            return rc;
        rc = SQLITE_OK;
        if (!in_event || !file_id)
            break;
        open_event& ev = it->second;
        // The event's picture is that of its frame with the most changed pixels; its
        // movie the first it wrote.
        sqlite3_stmt* set = nullptr;
        // Pictures with 500, 300 and 900 changed pixels: the first is taken, the second is passed
        // over and the third replaces it. With equal counts the earlier one stays. The comparison
        // is exact, so debug pictures do not become the event's picture.
        if (n.filetype == FILETYPE_PICTURE && (!ev.has_picture || n.diffs > ev.picture_diffs)) {
            ev.has_picture = true;
            ev.picture_diffs = n.diffs;
            set = q.event_picture.get();
        } else if (n.filetype == FILETYPE_MOVIE && !ev.has_movie) {
            ev.has_movie = true;
            set = q.event_movie.get();
        }
        if (set) {
            sqlite3_bind_int64(set, 1, ev.id);
            sqlite3_bind_int64(set, 2, file_id);
            rc = run(set);
        }
        break;
    }
    // A path that has no row changes nothing and is no error.
    case NOTE_FILE_CLOSE: {
        sqlite3_stmt* st = q.file_close.get();
        sqlite3_bind_text(st, 1, n.path.data(), (int)n.path.size(), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, n.when);
        sqlite3_bind_int64(st, 3, size_of(n.path));
        rc = run(st);
        break;
    }
    // Removes the file's row and what hangs on it. The path may be unknown, for example when its
    // creation was dropped from a full queue; then there is nothing to do.
    case NOTE_FILE_REMOVED: {
        sqlite3_stmt* find = q.file_find.get();
        sqlite3_bind_text(find, 1, n.path.data(), (int)n.path.size(), SQLITE_STATIC);
        rc = sqlite3_step(find);
        const bool found = rc == SQLITE_ROW;
        const long long file_id = found ? sqlite3_column_int64(find, 0) : 0;
        const bool has_event = found && sqlite3_column_type(find, 1) != SQLITE_NULL;
        const long long event_id = has_event ? sqlite3_column_int64(find, 1) : 0;
        sqlite3_reset(find);
        sqlite3_clear_bindings(find);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return rc;
        rc = SQLITE_OK;
        if (!found)
            break;
        // The file's row goes first, because event_drop_empty looks for files that still belong to
        // the event. An event that has not ended is kept even without files, as more may come.
        sqlite3_bind_int64(q.file_delete.get(), 1, file_id);
        if ((rc = run(q.file_delete.get())) != SQLITE_OK || !has_event)
            break;
        // Both updates compare the id of the file, so removing one picture leaves an event that
        // shows another one as it was.
        for (sqlite3_stmt* st : {q.event_unpicture.get(), q.event_unmovie.get()}) {
            sqlite3_bind_int64(st, 1, event_id);
            sqlite3_bind_int64(st, 2, file_id);
            if ((rc = run(st)) != SQLITE_OK)
                return rc;
        }
        sqlite3_bind_int64(q.event_drop_empty.get(), 1, event_id);
        rc = run(q.event_drop_empty.get());
        break;
    }
    }
    return rc;
}

// The batch in one transaction; SQLITE_OK, or the error with nothing written (and
// `open` as it was).
int write_batch(sqlite3* db, writer_sql& q, open_events& open, const std::vector<index_note>& batch,
                size_t n, std::string* why)
{
    // apply changes the map as it goes, while a rollback undoes only the database. Without this
    // copy a second try would find events open whose rows are gone.
    open_events before = open;
    // IMMEDIATE takes the write lock at once, so another writer shows up here rather than in the
    // middle of the batch.
    int rc = index_exec(db, "BEGIN IMMEDIATE", why);
    if (rc != SQLITE_OK)
        return rc;
    for (size_t i = 0; i < n && rc == SQLITE_OK; i++)
        rc = apply(db, q, open, batch[i]);
    // The message of a failed note is read before the rollback, which would replace it.
    if (rc == SQLITE_OK)
        rc = index_exec(db, "COMMIT", why);
    else
        *why = sqlite3_errmsg(db);
    if (rc != SQLITE_OK) {
        // A failure of the rollback goes to a string of its own, so that the caller still sees the
        // first cause.
        std::string ignored;
        index_exec(db, "ROLLBACK", &ignored);
        open = std::move(before);
    }
    return rc;
}

// Events that the last run left open (a crash, a SIGKILL) end at their last file.
void close_interrupted(sqlite3* db, const std::string& path)
{
    // Must run before the first batch, as it ends every event without an end_time. An event
    // started at 1000 with one file closed at 1060 and another created at 1040 but not closed ends
    // at 1060; one without files ends at its start.
    std::string why;
    if (index_exec(db,
                   "UPDATE events SET end_time = max(start_time, coalesce((SELECT "
                   "max(coalesce(closed, created)) FROM files WHERE files.event_id = events.id), "
                   "start_time)) WHERE end_time IS NULL",
                   &why) != SQLITE_OK)
        kestal_log(WRN, TYPE_EVT, NO_ERRNO, "%s: could not close the events left open in %s: %s",
                   WHO, path.c_str(), why.c_str());
    else if (int n = sqlite3_changes(db))
        kestal_log(NTC, TYPE_EVT, NO_ERRNO,
                   "%s: %d event(s) of %s were cut short by the end of an earlier run; they end "
                   "at their last file", WHO, n, path.c_str());
}

// Waits on `c` until `ms` have passed or stop is set.
void pause_ms(pthread_cond_t* c, long long ms) REQUIRES(w.m)
{
    // The deadline is set once. A wake-up for new notes only leads back to waiting for the rest,
    // so notes that keep coming do not shorten the pause; stop ends it at once.
    const struct timespec until = monotonic_after_ms(ms);
    while (!w.stop) {
        int rc = pthread_cond_timedwait(c, w.m.native(), &until);
        if (rc != 0 && rc != EINTR)
            break;
    }
}

void set_status(index_status s, const std::string& why)
{
    // Takes w.m itself, so callers must not hold it.
    lock_hold g(w.m);
    w.status = s;
    w.why = why;
    if (s == INDEX_FAILED) {
        w.accepting = false;
        // Nobody will write the queued notes after a failure. Counting them as done keeps the
        // counters level: with queued 12, done 9 and 3 waiting, done becomes 12.
        w.done += w.count; // given up
        w.count = 0;
        pthread_cond_broadcast(&w.written);
    }
}

// Opens the file, trying again while another process holds it locked; none when it
// cannot be used or the index stops first.
index_db_ptr open_with_retries(const std::string& path, int* lock_fd)
{
    log_limit busy_log;
    for (;;) {
        std::string why;
        bool busy = false;
        // The lock is taken once and kept from try to try, so while the database is still busy no
        // other process can get in between.
        if (*lock_fd < 0)
            *lock_fd = index_db_lock(path, &why, &busy);
        index_db_ptr db;
        if (*lock_fd >= 0)
            db = index_db_open_writer(path, &why, &busy);
        if (db)
            return db;
        // Only a busy file is worth another try. Any other failure ends the attempts until
        // index_start is called again.
        if (!busy) {
            kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %s - the event index is off until kestal "
                       "starts again or reloads", WHO, why.c_str());
            set_status(INDEX_FAILED, why);
            return nullptr;
        }
        long held;
        if (busy_log.take(&held))
            kestal_log(WRN, TYPE_EVT, NO_ERRNO, "%s: %s; trying again every second%s", WHO,
                       why.c_str(), held_text(held).c_str());
        // Comes before lock_hold, because set_status locks the same mutex. It also shows the
        // reason for the wait in index_status_now.
        set_status(INDEX_OPENING, why);
        lock_hold g(w.m);
        pause_ms(&w.wake, RETRY_MS);
        if (w.stop)
            return nullptr;
    }
}

void* index_main(void*)
{
    kestal_set_threadnr(0);
    std::string path;
    {
        lock_hold g(w.m);
        // A copy, so that the thread can use the path without the lock.
        path = w.path;
    }
    int lock_fd = -1; // held while the file is written
    index_db_ptr db = open_with_retries(path, &lock_fd);
    writer_sql q;
    std::string why;
    if (db && !q.prepare(db.get(), &why)) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: the event index %s cannot be used: %s", WHO,
                   path.c_str(), why.c_str());
        set_status(INDEX_FAILED, why);
        db.reset();
    }
    if (db) {
        close_interrupted(db.get(), path);
        set_status(INDEX_READY, "");
        kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: the event index is %s", WHO, path.c_str());
    }

    open_events open;
    // As large as the ring, so one round can take everything that is queued without allocating
    // under the lock.
    std::vector<index_note> batch(db ? INDEX_QUEUE_MAX : 0);
    log_limit write_log;
    while (db) {
        size_t n = 0;
        long dropped = 0;
        bool stopping;
        {
            lock_hold g(w.m);
            while (!w.stop && w.count == 0)
                pthread_cond_wait(&w.wake, w.m.native());
            // The notes of the next INDEX_BATCH_MS go into one transaction with it.
            const struct timespec until = monotonic_after_ms(INDEX_BATCH_MS);
            // Waits a little for more notes, so that a burst shares one commit. It ends early at a
            // stop, for a waiting index_flush, or when the ring is half full, which leaves the
            // other half for notes that come during the write.
            while (!w.stop && !w.hurry && w.count < INDEX_QUEUE_MAX / 2 &&
                   pthread_cond_timedwait(&w.wake, w.m.native(), &until) == 0) {
            }
            w.hurry = false;
            // Empties the ring in order under the lock. Paths are swapped, not copied, so both
            // sides keep their buffers and little is allocated once these have grown.
            for (; w.count > 0; w.count--, n++) {
                index_note& slot = w.ring[w.head];
                batch[n].path.swap(slot.path); // the slot keeps the batch's old room
                batch[n].kind = slot.kind;
                batch[n].camera = slot.camera;
                batch[n].event_nr = slot.event_nr;
                batch[n].when = slot.when;
                batch[n].filetype = slot.filetype;
                batch[n].diffs = slot.diffs;
                batch[n].box = slot.box;
                batch[n].best_time = slot.best_time;
                w.head = (w.head + 1) % INDEX_QUEUE_MAX;
            }
            dropped = w.dropped;
            w.dropped = 0;
            // Read under the same lock as the notes. If stop is set later, during the write, the
            // loop goes round once more and its waits end at once.
            stopping = w.stop;
        }
        if (dropped > 0)
            kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %ld change(s) came faster than they could "
                       "be written to %s and are not in the event index", WHO, dropped,
                       path.c_str());
        // The same batch is tried until it is written, as later notes depend on earlier ones.
        // Meanwhile the ring fills, and what no longer fits is counted in dropped. Once stop is
        // set, a failure at try STOP_TRIES or later gives the batch up, so that stopping does not
        // hang on a full disk.
        for (int tries = 1; n > 0; tries++) {
            int rc = write_batch(db.get(), q, open, batch, n, &why);
            if (rc == SQLITE_OK)
                break;
            long held;
            bool given_up;
            {
                lock_hold g(w.m);
                given_up = w.stop && tries >= STOP_TRIES;
            }
            if (given_up) {
                kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %zu change(s) could not be written to %s "
                           "before the end: %s", WHO, n, path.c_str(), why.c_str());
                break;
            }
            if (write_log.take(&held))
                kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %s cannot be written (%s); trying again "
                           "every second, the changes wait meanwhile%s", WHO, path.c_str(),
                           why.c_str(), held_text(held).c_str());
            lock_hold g(w.m);
            pause_ms(&w.wake, RETRY_MS);
        }
        {
            lock_hold g(w.m);
            // Counts the batch whether it was written or given up, so that index_flush does not
            // wait for notes that are finished with.
            w.done += n;
            pthread_cond_broadcast(&w.written);
            // Handlers may still queue notes after stop was set, so the thread leaves only when
            // the ring is empty as well.
            if (stopping && w.count == 0)
                break;
        }
    }
    // The statements must be finalized before their connection is closed. The lock file is closed
    // last, so that no other process takes the index while the database is being closed.
    q = writer_sql();
    db.reset(); // the last checkpoint; the WAL file goes
    if (lock_fd >= 0)
        close(lock_fd);
    // Also reached when the database never opened. Notes that came after the last round are
    // counted as done here, and accepting goes off under the same lock, so none can follow.
    lock_hold g(w.m);
    w.accepting = false;
    w.done += w.count;
    w.count = 0;
    pthread_cond_broadcast(&w.written);
    return nullptr;
}

// Ends the thread, after it wrote what was queued. Main thread.
void stop_thread()
{
    pthread_t th;
    {
        // Without a thread there is nothing to end, so a second call returns at once.
        lock_hold g(w.m);
        if (!w.running)
            return;
        w.stop = true;
        pthread_cond_broadcast(&w.wake);
        th = w.th;
    }
    // Joined without the lock, since the thread needs it to write its last notes and to finish.
    pthread_join(th, nullptr);
    index_query_close();
    lock_hold g(w.m);
    w.running = false;
    w.accepting = false;
    w.status = INDEX_OFF;
    w.why.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<index_note>().swap(w.ring);
    w.head = w.count = 0;
}

// A note into the queue: false (counted) when it is full or the index takes none.
// `fill` sets the note's fields. Never waits but for the queue's lock.
template <class Fill>
void queue_note(Fill fill)
{
    lock_hold g(w.m);
    if (!w.accepting)
        return;
    // The new note is dropped, not the oldest, because the queued ones may be what later notes
    // build on.
    if (w.count == INDEX_QUEUE_MAX) {
        w.dropped++;
        return;
    }
    // With head 5 and count 2 the note goes to slot 7, or round to the front when the ring ends
    // before it.
    index_note& n = w.ring[(w.head + w.count) % INDEX_QUEUE_MAX];
    // Runs under the lock, so it should be short and must not call anything that takes w.m. Fields
    // it leaves alone keep the values of an earlier note, so apply may read only those that belong
    // to the kind.
    fill(n);
    w.count++;
    w.queued++;
    // The thread waits for the first note and then for half a ring, so only these two counts need
    // a wake-up.
    if (w.count == 1 || w.count == INDEX_QUEUE_MAX / 2)
        pthread_cond_broadcast(&w.wake);
}

bool index_accepting()
{
    lock_hold g(w.m);
    return w.accepting;
}

} // namespace

std::string index_path_of(context** list)
{
    // The settings of the first entry hold for the whole index. An empty result means that it is
    // off.
    if (!list || !list[0] || !list[0]->conf.event_index)
        return "";
    const config& c = list[0]->conf;
    if (is_set(c.event_index_file))
        return (const char*)c.event_index_file;
    // Without a file of its own the index lies beside the recordings: a filepath of "/cam" gives
    // "/cam/" and INDEX_FILE_NAME, and no filepath gives the working directory.
    const char* top = is_set(c.filepath) ? (const char*)c.filepath : ".";
    std::string path = top;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + INDEX_FILE_NAME;
}

void index_start(context** list)
{
    const std::string want = index_path_of(list);
    {
        lock_hold g(w.m);
        if (w.running && w.path == want && w.status != INDEX_FAILED)
            return; // a failed one is tried again at a reload
    }
    // The old thread writes its queue to the old file before the fields are set anew. It is also
    // joined when the index is now switched off.
    stop_thread();
    if (want.empty())
        return;
    // Held until the thread is made and running is set, so that the new thread, which first locks
    // w.m for its path, sees the finished state.
    lock_hold g(w.m);
    // The ring must have its full size before accepting is set, because queue_note indexes it
    // without a check.
    w.ring.resize(INDEX_QUEUE_MAX);
    w.head = w.count = 0;
    w.dropped = 0;
    w.stop = false;
    w.path = want;
    w.status = INDEX_OPENING;
    w.why.clear();
    w.generation++;
    w.accepting = true;
    int rc = pthread_create(&w.th, nullptr, index_main, nullptr);
    if (rc != 0) {
        w.accepting = false;
        w.status = INDEX_FAILED;
        w.why = "no thread could be started for it";
        // pthread_create returns its error and does not set errno, which the log call is asked to
        // show.
        errno = rc;
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: could not start the thread of the event index "
                   "%s - it is off until kestal starts again or reloads", WHO, want.c_str());
        return;
    }
    w.running = true;
}

void index_stop() { stop_thread(); }

index_status index_status_now(std::string* path, std::string* why, long* generation)
{
    // All values are read under one lock and so belong together; a null pointer leaves that value
    // out.
    lock_hold g(w.m);
    if (path)
        *path = w.path;
    if (why)
        *why = w.why;
    if (generation)
        *generation = w.generation;
    return w.status;
}

bool index_flush(int timeout_ms)
{
    lock_hold g(w.m);
    // Only notes queued before the call are waited for. With queued 40 and done 25 the wait ends
    // once done reaches 40, however many have come since.
    const unsigned long long target = w.queued;
    const struct timespec until = monotonic_after_ms(timeout_ms);
    if (w.done < target) {
        w.hurry = true;
        pthread_cond_broadcast(&w.wake);
    }
    while (w.running && w.status != INDEX_FAILED && w.done < target) {
        int rc = pthread_cond_timedwait(&w.written, w.m.native(), &until);
        if (rc != 0 && rc != EINTR)
            break;
    }
    // done also counts notes that were given up, so the status must be INDEX_READY too. An index
    // that is off or still opening gives false even when nothing is queued.
    return w.done >= target && w.status == INDEX_READY;
}

void event_index_event(context* cnt, motion_event type, const image_data* frame, unsigned char*,
                       char*, void*, struct tm*)
{
    // Comes for frames during an event, so it stays off the queue and its lock. Only the frame
    // with the most changed pixels is remembered, the earlier one on a tie, and it travels with
    // the note of the end.
    if (type == EVENT_MOTION) {
        // the frame that triggered, on the camera's side only
        index_camera* ic = cnt->outputs.index.get();
        const image_data* f = frame;
        if (ic && ic->open && f && f->diffs > ic->best_diffs) {
            ic->best_diffs = f->diffs;
            ic->best_box = f->location;
            ic->best_time = f->timestamp;
        }
        return;
    }
    if (!index_accepting())
        return;
    if (!cnt->outputs.index)
        cnt->outputs.index = std::make_shared<index_camera>(); // once per camera
    index_camera* ic = cnt->outputs.index.get();
    // Starts from a fresh index_camera, so that the best frame of the last event does not carry
    // over.
    if (type == EVENT_FIRSTMOTION) {
        *ic = index_camera();
        ic->open = true;
        queue_note([&](index_note& n) {
            n.kind = NOTE_EVENT_START;
            n.camera = cnt->threadnr;
            n.event_nr = cnt->events.event_nr;
            n.when = cnt->events.eventtime ? (long long)cnt->events.eventtime
                                           : (long long)time(nullptr);
        });
    } else if (type == EVENT_ENDMOTION && ic->open) {
        // Cleared first, so that a second end without a new start queues nothing.
        ic->open = false;
        queue_note([&](index_note& n) {
            n.kind = NOTE_EVENT_END;
            n.camera = cnt->threadnr;
            n.event_nr = cnt->events.event_nr;
            n.when = cnt->currenttime ? (long long)cnt->currenttime : (long long)time(nullptr);
            n.diffs = ic->best_diffs;
            n.box = ic->best_box;
            n.best_time = ic->best_time;
        });
    }
}

void event_index_file(context* cnt, motion_event type, const image_data* frame, unsigned char*,
                      char* filename, void* eventdata, struct tm*)
{
    if (!filename)
        return;
    const image_data* f = frame;
    queue_note([&](index_note& n) {
        // Any type other than EVENT_FILECLOSE is noted as a creation.
        n.kind = type == EVENT_FILECLOSE ? NOTE_FILE_CLOSE : NOTE_FILE_CREATE;
        n.camera = cnt->threadnr;
        n.event_nr = cnt->events.event_nr;
        // a picture is of its frame's time, a finished movie of now
        n.when = type == EVENT_FILECREATE && f && f->timestamp ? (long long)f->timestamp
                                                               : (long long)time(nullptr);
        // The pointer itself carries the file type as a number and is not followed.
        n.filetype = (long)eventdata;
        n.diffs = f ? f->diffs : 0;
        n.path.assign(filename);
    });
}

void index_note_removed(const std::string& path)
{
    // No camera or event is given: apply finds the file by its path, which must therefore be
    // spelled just as it was when the file was created.
    queue_note([&](index_note& n) {
        n.kind = NOTE_FILE_REMOVED;
        n.when = time(nullptr);
        n.path.assign(path);
    });
}
