/*
 * Opens the event index's SQLite file for writing or for reading, and explains each refusal in
 * *why. The writer's steps depend on their order: the file is made with its mode, opened, checked
 * by usable, switched to WAL and only then upgraded, so a refused file keeps its content and
 * journal mode. Readers neither create nor upgrade, and accept just the current schema version.
 * For the writer and the lock file, *busy separates a lock worth waiting for from a lasting
 * failure. No state is kept between calls: the handles and the lock descriptor belong to the
 * caller.
 */
#include "index/index_db.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/helpers.h"

namespace {

// The schema's history: each step takes the file from the version before to its own.
const char* const schema_steps[] = {
    // 1: events and the files they wrote
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " camera INTEGER NOT NULL,"
    " event_nr INTEGER NOT NULL,"
    " start_time INTEGER NOT NULL,"
    " end_time INTEGER,"
    " diffs INTEGER NOT NULL DEFAULT 0,"
    " minx INTEGER NOT NULL DEFAULT 0, miny INTEGER NOT NULL DEFAULT 0,"
    " maxx INTEGER NOT NULL DEFAULT 0, maxy INTEGER NOT NULL DEFAULT 0,"
    " picture_id INTEGER,"
    " movie_id INTEGER);"
    "CREATE TABLE files ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event_id INTEGER,"
    " camera INTEGER NOT NULL,"
    " path TEXT NOT NULL UNIQUE,"
    " type INTEGER NOT NULL,"
    " created INTEGER NOT NULL);",
    // 2: file sizes and when movies were finished, the time of the best frame, and the
    // orders the lists are read in (newest first, by camera or for all)
    "ALTER TABLE files ADD COLUMN size INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE files ADD COLUMN closed INTEGER;"
    "ALTER TABLE events ADD COLUMN best_time INTEGER;"
    "CREATE INDEX events_by_camera ON events(camera, start_time, id);"
    "CREATE INDEX events_by_start ON events(start_time, id);"
    "CREATE INDEX files_by_event ON files(event_id);",
};
// Step N sits at index N-1, so raising INDEX_SCHEMA_VERSION without adding a step stops the build
// here. Files already at a version never run its step again, so a change of schema has to be a new
// step, not an edit of an old one.
static_assert(sizeof(schema_steps) / sizeof(schema_steps[0]) == INDEX_SCHEMA_VERSION,
              "one step per version");

// sqlite3_open_v2 leaves a null handle only when it could not allocate one, hence the fixed text.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// A single integer that a statement gives (a pragma), or -1.
long long query_int(sqlite3* db, const char* sql, std::string* why)
{
    index_stmt_ptr st = index_prepare(db, sql, why);
    if (!st)
        return -1;
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(st.get(), 0);
    *why = db_error(db);
    return -1;
}

bool is_busy(int rc)
{
    // Extended result codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff gives 5, SQLITE_BUSY.
    rc &= 0xff;
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The file made 0640 before SQLite sees it (its -wal and -shm files then take the same
// mode), never through a link; 0 or errno.
int make_file(const std::string& path)
{
    if (create_path(path.c_str()) != 0)
        return errno ? errno : EIO;
    // O_EXCL makes creation and the check for an existing name one step, so the mode applies to a
    // file made here; an existing file goes on to the checks below with its mode unchanged.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EEXIST)
        return errno;
    // lstat looks at the name itself, where stat would report the target of a link. A folder or a
    // device ends as EINVAL.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// Whether the file is one that this program may write: an index of kestal of a
// version it knows, or an empty file. Only reads.
bool usable(sqlite3* db, const std::string& path, std::string* why, bool* busy)
{
    std::string err;
    // Opening does not read the file yet, so these are the first reads, and a file that is no
    // database or is locked shows up here. After a failure the later queries are skipped and -1 is
    // carried on to `tables`, which leaves sqlite3_errcode at the query that failed.
    long long version = query_int(db, "PRAGMA user_version", &err);
    long long app = version < 0 ? -1 : query_int(db, "PRAGMA application_id", &err);
    long long tables = app < 0 ? -1 : query_int(db, "SELECT count(*) FROM sqlite_master", &err);
    if (tables < 0) {
        *busy = is_busy(sqlite3_errcode(db));
        *why = *busy ? "the event index " + path + " is locked by another program"
                     : "the event index " + path + " cannot be read (" + err +
                           "): move it away and kestal makes a new one";
        return false;
    }
    // A new file has 0 for the application id, the version and the table count, and passes.
    // Version 0 with tables already present means that something else made them.
    if ((app != 0 && app != INDEX_APPLICATION_ID) || (version == 0 && tables > 0)) {
        *why = path + " is not an event index of kestal: set event_index_file to another file";
        return false;
    }
    if (version > INDEX_SCHEMA_VERSION) {
        *why = "the event index " + path + " was written by a later kestal (schema " +
               std::to_string(version) + ", this one knows " +
               std::to_string(INDEX_SCHEMA_VERSION) +
               "): it is left as it is; run that release, or set event_index_file to another file";
        return false;
    }
    return true;
}

// Brings the open file to INDEX_SCHEMA_VERSION in one transaction.
bool upgrade(sqlite3* db, const std::string& path, std::string* why, bool* busy)
{
    std::string err;
    // IMMEDIATE takes the write lock at once, so a lock held elsewhere is reported before any step
    // has run, and no other writer can change the version between the check and the steps.
    int rc = index_exec(db, "BEGIN IMMEDIATE", &err);
    if (rc != SQLITE_OK) {
        *busy = is_busy(rc);
        *why = "the event index " + path + " cannot be written: " + err;
        return false;
    }
    // The rollback's own error goes to a separate string, so that it cannot replace the reason
    // being reported, which may be *why itself.
    auto fail = [&](const std::string& text) {
        std::string ignored;
        index_exec(db, "ROLLBACK", &ignored);
        *why = text;
        return false;
    };
    // Again within the transaction: another process may have changed it meanwhile.
    if (!usable(db, path, why, busy))
        return fail(*why);
    long long version = query_int(db, "PRAGMA user_version", &err);
    // A new file (version 0) runs steps 1 and 2, a file of version 1 runs step 2 alone, and a
    // current file runs none.
    for (long long v = version + 1; v <= INDEX_SCHEMA_VERSION; v++) {
        rc = index_exec(db, index_schema_step((int)v), &err);
        if (rc != SQLITE_OK)
            return fail("the event index " + path + " could not be brought to schema " +
                        std::to_string(v) + ": " + err);
    }
    std::string set = "PRAGMA user_version=" + std::to_string(INDEX_SCHEMA_VERSION) +
                      ";PRAGMA application_id=" + std::to_string(INDEX_APPLICATION_ID);
    if (index_exec(db, set.c_str(), &err) != SQLITE_OK)
        return fail("the event index " + path + " could not be written: " + err);
    // A COMMIT that fails as busy leaves the transaction open, so this path needs the rollback
    // too.
    rc = index_exec(db, "COMMIT", &err);
    if (rc != SQLITE_OK) {
        *busy = is_busy(rc);
        return fail("the event index " + path + " could not be written: " + err);
    }
    return true;
}

} // namespace

index_stmt_ptr index_prepare(sqlite3* db, const char* sql, std::string* why)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        *why = db_error(db);
        // After a failed prepare `st` is null, and finalizing null does nothing.
        sqlite3_finalize(st);
        return nullptr;
    }
    return index_stmt_ptr(st);
}

int index_exec(sqlite3* db, const char* sql, std::string* why)
{
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    // *why is written on failure only. SQLite may give no message of its own, and then the general
    // text for the code is used.
    if (rc != SQLITE_OK)
        *why = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return rc;
}

const char* index_schema_step(int to)
{
    // With two versions, 1 and 2 give steps; 0 and 3 give null instead of reading past the array.
    return to >= 1 && to <= INDEX_SCHEMA_VERSION ? schema_steps[to - 1] : nullptr;
}

index_db_ptr index_db_open_writer(const std::string& path, std::string* why, bool* busy)
{
    *busy = false;
    if (int err = make_file(path)) {
        *why = "the event index " + path + " cannot be made: " +
               (err == ELOOP ? std::string("it is a link, which is never followed")
                             : std::string(strerror(err)));
        return nullptr;
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    // Owned before rc is looked at, because a failed open usually still hands back a handle that
    // must be closed.
    index_db_ptr db(raw);
    if (rc != SQLITE_OK) {
        *why = "the event index " + path + " cannot be opened: " + db_error(raw);
        return nullptr;
    }
    // The writer waits a little for a reader that checkpoints; longer waits are the
    // index thread's retries.
    sqlite3_busy_timeout(db.get(), 250);
    // Nothing is changed in a file that is not ours to write (not even its journal mode).
    if (!usable(db.get(), path, why, busy))
        return nullptr;
    std::string err;
    index_stmt_ptr mode = index_prepare(db.get(), "PRAGMA journal_mode=WAL", &err);
    rc = mode ? sqlite3_step(mode.get()) : SQLITE_ERROR;
    if (rc != SQLITE_ROW ||
        strcmp((const char*)sqlite3_column_text(mode.get(), 0), "wal") != 0) {
        *busy = is_busy(rc);
        *why = "the event index " + path + " cannot be used: " +
               (rc == SQLITE_ROW ? std::string("WAL mode refused") : db_error(db.get())) +
               (*busy ? "" : ": move it away and kestal makes a new one");
        return nullptr;
    }
    mode.reset();
    if (index_exec(db.get(), "PRAGMA synchronous=NORMAL", &err) != SQLITE_OK) {
        *why = "the event index " + path + " cannot be used: " + err;
        return nullptr;
    }
    if (!upgrade(db.get(), path, why, busy))
        return nullptr;
    return db;
}

int index_db_lock(const std::string& path, std::string* why, bool* busy)
{
    *busy = false;
    // A file of its own, so that this lock stays apart from the locks SQLite takes on the
    // database, and can be held before that is opened and after it is closed.
    const std::string lock = path + ".lock";
    int fd = -1;
    if (create_path(lock.c_str()) == 0)
        fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        *why = "the lock file " + lock + " of the event index cannot be made: " +
               (errno == ELOOP ? std::string("it is a link, which is never followed")
                               : std::string(strerror(errno)));
        return -1;
    }
    // LOCK_NB returns at once instead of waiting for the other holder. The lock belongs to the
    // open descriptor and ends with the process, so a leftover lock file blocks nobody.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *why = *busy ? "the event index " + path + " is kept by another kestal process"
                     : "the lock file " + lock + " cannot be locked: " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

index_db_ptr index_db_open_reader(const std::string& path, std::string* why)
{
    sqlite3* raw = nullptr;
    // There is no SQLITE_OPEN_CREATE, so a missing file is an error and not a new empty index.
    // Writes through SQL are shut off by query_only below.
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    index_db_ptr db(raw);
    if (rc != SQLITE_OK) {
        *why = "the event index " + path + " cannot be opened: " + db_error(raw);
        return nullptr;
    }
    // A reader never changes the file; a writer holding it for long gives an answer
    // that says so rather than a wait.
    sqlite3_busy_timeout(db.get(), 200);
    std::string err;
    if (index_exec(db.get(), "PRAGMA query_only=ON", &err) != SQLITE_OK) {
        *why = "the event index " + path + " cannot be read: " + err;
        return nullptr;
    }
    long long version = query_int(db.get(), "PRAGMA user_version", &err);
    // Older versions are refused as well as later ones: the readers' statements name columns and
    // indexes that exist from step 2 on, and a reader cannot upgrade.
    if (version != INDEX_SCHEMA_VERSION) {
        *why = version < 0 ? "the event index " + path + " cannot be read: " + err
                           : "the event index " + path + " is of schema " +
                                 std::to_string(version) + ", not " +
                                 std::to_string(INDEX_SCHEMA_VERSION);
        return nullptr;
    }
    return db;
}
