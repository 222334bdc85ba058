/*
 * Answers lookups of events and files from the index through one shared read connection. Every
 * query takes the lock, has reader_ready match the connection to the index's present state and
 * generation, then binds and steps a statement prepared in advance. The statements are reset when
 * a query ends and kept for the next one, until the index is switched off, becomes unavailable or
 * changes generation. Callers get an INDEX_QUERY_* code, with the reason for an unavailable index
 * in *why.
 */
#include "index/index_query.h"

#include "base/helpers.h"
#include "index/index.h"
#include "index/index_db.h"

namespace {

// The reading connection, owned by this module, for the file of one generation of the
// index.
struct index_reader {
    kestal_mutex m;
    index_db_ptr db GUARDED_BY(m);
    long generation GUARDED_BY(m) = -1;
    // Declared after db, so they are destroyed before it.
    index_stmt_ptr events_all GUARDED_BY(m), events_camera GUARDED_BY(m),
        event_one GUARDED_BY(m), event_files GUARDED_BY(m), file_one GUARDED_BY(m);
};
index_reader r;

// read_event takes these by position, so a column added or moved here must change there as well;
// the same holds for FILE_COLUMNS and read_file.
const char* const EVENT_COLUMNS =
    "id, camera, event_nr, start_time, end_time, diffs, minx, miny, maxx, maxy, best_time, "
    "picture_id, movie_id";
const char* const FILE_COLUMNS = "id, event_id, camera, path, type, created, size, closed";

// A column that may be null, as -1.
long long opt(sqlite3_stmt* st, int col)
{
    return sqlite3_column_type(st, col) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, col);
}

void read_event(sqlite3_stmt* st, index_event_row* e)
{
    e->id = sqlite3_column_int64(st, 0);
    e->camera = sqlite3_column_int(st, 1);
    e->event_nr = sqlite3_column_int(st, 2);
    e->start_time = sqlite3_column_int64(st, 3);
    e->end_time = opt(st, 4);
    e->diffs = sqlite3_column_int(st, 5);
    e->minx = sqlite3_column_int(st, 6);
    e->miny = sqlite3_column_int(st, 7);
    e->maxx = sqlite3_column_int(st, 8);
    e->maxy = sqlite3_column_int(st, 9);
    e->best_time = opt(st, 10);
    e->picture_id = opt(st, 11);
    e->movie_id = opt(st, 12);
}

void read_file(sqlite3_stmt* st, index_file_row* f)
{
    f->id = sqlite3_column_int64(st, 0);
    f->event_id = opt(st, 1);
    f->camera = sqlite3_column_int(st, 2);
    // The text is fetched before its length, so that sqlite3_column_bytes counts the bytes of the
    // UTF-8 form just returned. A null gives an empty path of length 0.
    const unsigned char* p = sqlite3_column_text(st, 3);
    f->path.assign(p ? (const char*)p : "", (size_t)sqlite3_column_bytes(st, 3));
    f->type = sqlite3_column_int(st, 4);
    f->created = sqlite3_column_int64(st, 5);
    f->size = sqlite3_column_int64(st, 6);
    f->closed = opt(st, 7);
}

void close_reader() REQUIRES(r.m)
{
    // The statements go before the connection: sqlite3_close_v2 keeps a connection alive until its
    // last statement is finalized.
    r.events_all.reset();
    r.events_camera.reset();
    r.event_one.reset();
    r.event_files.reset();
    r.file_one.reset();
    r.db.reset();
    r.generation = -1;
}

// The connection to the index's file as it is now.
int reader_ready(std::string* why) REQUIRES(r.m)
{
    std::string path;
    long generation;
    index_status s = index_status_now(&path, why, &generation);
    if (s == INDEX_OFF) {
        close_reader();
        return INDEX_QUERY_OFF;
    }
    if (s != INDEX_READY) {
        close_reader();
        if (s == INDEX_OPENING)
            *why = "the event index is being opened" + (why->empty() ? "" : ": " + *why);
        return INDEX_QUERY_UNAVAILABLE;
    }
    // The usual case: the same generation, so the open connection and its statements serve again.
    if (r.db && r.generation == generation)
        return INDEX_QUERY_OK;
    close_reader();
    r.db = index_db_open_reader(path, why);
    if (!r.db)
        return INDEX_QUERY_UNAVAILABLE;
    const std::string events = std::string("SELECT ") + EVENT_COLUMNS + " FROM events ";
    // Newest first by start and id, from an index: a page costs its own rows only.
    // (A page after an event ends at its start, so that it scans no more than that.)
    const std::string page =
        "start_time >= ?2 AND start_time < ?3 AND (?4 < 0 OR start_time < ?4 OR id < ?5) "
        "ORDER BY start_time DESC, id DESC LIMIT ?6";
    // Takes the same six parameters as the statement for one camera, so index_events binds both
    // alike; ?1 is negative here, which makes its test true. INDEXED BY makes the prepare fail if
    // the index is absent, instead of falling back to a slow scan.
    r.events_all = index_prepare(
        r.db.get(), (events + "INDEXED BY events_by_start WHERE ?1 < 0 AND " + page).c_str(), why);
    r.events_camera = index_prepare(
        r.db.get(), (events + "INDEXED BY events_by_camera WHERE camera = ?1 AND " + page).c_str(),
        why);
    r.event_one = index_prepare(r.db.get(), (events + "WHERE id = ?1").c_str(), why);
    r.event_files = index_prepare(
        r.db.get(),
        (std::string("SELECT ") + FILE_COLUMNS + " FROM files WHERE event_id = ?1 ORDER BY id LIMIT ?2")
            .c_str(),
        why);
    r.file_one = index_prepare(
        r.db.get(), (std::string("SELECT ") + FILE_COLUMNS + " FROM files WHERE id = ?1").c_str(),
        why);
    if (!r.events_all || !r.events_camera || !r.event_one || !r.event_files || !r.file_one) {
        *why = "the event index " + path + " cannot be read: " + *why;
        close_reader();
        return INDEX_QUERY_UNAVAILABLE;
    }
    // Set last, once everything is prepared; after any failure it stays -1 with no connection, and
    // the next query opens the file again.
    r.generation = generation;
    return INDEX_QUERY_OK;
}

// The result of a step that did not give a row: done, or the reason it failed.
int step_failed(int rc, std::string* why) REQUIRES(r.m)
{
    if (rc == SQLITE_DONE)
        return INDEX_QUERY_OK;
    *why = std::string("the event index cannot be read now: ") + sqlite3_errmsg(r.db.get());
    return INDEX_QUERY_UNAVAILABLE;
}

// A statement left unreset after a row would keep its read transaction open, which holds back WAL
// checkpoints, and its bindings would carry over to the next query.
struct reset_on_exit {
    sqlite3_stmt* st;
    ~reset_on_exit()
    {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

} // namespace

int index_events(const index_event_query& q, std::vector<index_event_row>* out, std::string* why)
{
    lock_hold g(r.m);
    out->clear();
    int rc = reader_ready(why);
    if (rc != INDEX_QUERY_OK)
        return rc;
    sqlite3_stmt* st = q.camera >= 0 ? r.events_camera.get() : r.events_all.get();
    reset_on_exit done{st};
    sqlite3_bind_int(st, 1, q.camera);
    // Paging needs both halves of the position, since events may share a start time and the id
    // decides between them.
    const bool after = q.after_id >= 0 && q.after_start >= 0;
    sqlite3_bind_int64(st, 2, q.from);
    // With to = 200 and a last event at start 100 with id 7, the bound becomes 101: rows at 100
    // stay in range, and of those the page takes ids below 7, then earlier starts. Adding 1 cannot
    // overflow, as after_start is below `to`.
    sqlite3_bind_int64(st, 3, after && q.after_start < q.to ? q.after_start + 1 : q.to);
    // -1 makes the test ?4 < 0 true, which turns the position off for a first page.
    sqlite3_bind_int64(st, 4, after ? q.after_start : -1);
    sqlite3_bind_int64(st, 5, q.after_id);
    sqlite3_bind_int(st, 6, q.limit);
    int s;
    while ((s = sqlite3_step(st)) == SQLITE_ROW) {
        out->emplace_back();
        read_event(st, &out->back());
    }
    // The loop ends on SQLITE_DONE or an error; after an error the rows read so far remain in
    // *out.
    return step_failed(s, why);
}

int index_event(long long id, index_event_row* ev, std::vector<index_file_row>* files,
                std::string* why, int max_files)
{
    lock_hold g(r.m);
    int rc = reader_ready(why);
    if (rc != INDEX_QUERY_OK)
        return rc;
    // One read transaction for the event and its files, so that they agree.
    sqlite3_exec(r.db.get(), "BEGIN", nullptr, nullptr, nullptr);
    // Ends the transaction on every return path. It is declared before the reset_on_exit objects
    // and after the lock, so the statements are reset first, then COMMIT runs, and the lock is
    // released last.
    struct end_read {
        ~end_read() REQUIRES(r.m) { sqlite3_exec(r.db.get(), "COMMIT", nullptr, nullptr, nullptr); }
    } end;
    {
        sqlite3_stmt* st = r.event_one.get();
        reset_on_exit done{st};
        sqlite3_bind_int64(st, 1, id);
        int s = sqlite3_step(st);
        // No row means that the event does not exist, and *ev is left as it was.
        if (s != SQLITE_ROW)
            return s == SQLITE_DONE ? INDEX_QUERY_NOT_FOUND : step_failed(s, why);
        read_event(st, ev);
    }
    // A caller that wants just the event passes null for the files.
    if (!files)
        return INDEX_QUERY_OK;
    files->clear();
    sqlite3_stmt* st = r.event_files.get();
    reset_on_exit done{st};
    sqlite3_bind_int64(st, 1, id);
    // Files come in order of id, so a limit of 10 keeps the ten that were entered first.
    sqlite3_bind_int(st, 2, max_files);
    int s;
    while ((s = sqlite3_step(st)) == SQLITE_ROW) {
        files->emplace_back();
        read_file(st, &files->back());
    }
    return step_failed(s, why);
}

int index_file(long long id, index_file_row* f, std::string* why)
{
    lock_hold g(r.m);
    int rc = reader_ready(why);
    if (rc != INDEX_QUERY_OK)
        return rc;
    sqlite3_stmt* st = r.file_one.get();
    reset_on_exit done{st};
    sqlite3_bind_int64(st, 1, id);
    int s = sqlite3_step(st);
    // The id is the primary key, so one step gives either the row or SQLITE_DONE, which means not
    // found.
    if (s != SQLITE_ROW)
        return s == SQLITE_DONE ? INDEX_QUERY_NOT_FOUND : step_failed(s, why);
    read_file(st, f);
    return INDEX_QUERY_OK;
}

void index_query_close()
{
    // Waits for a running query to finish. A later query opens the connection again if the index
    // is still ready.
    lock_hold g(r.m);
    close_reader();
}
