// index_db: the event index's SQLite file: handles that close themselves, the schema
// and its versions, and opening a file for the writer (index.cpp) or for the readers
// (index_query.cpp).
//
// The schema is the list of upgrade steps: step N takes a file of version N-1 (PRAGMA
// user_version) to version N, and a new file runs them all, so that a file written by
// an earlier release is brought up to date when it is opened. A file of a later
// version than this program knows, or one that holds another program's tables, is
// left untouched and refused.
//
// Tables (version 2):
//   events(id, camera, event_nr, start_time, end_time, diffs, minx, miny, maxx, maxy,
//          best_time, picture_id, movie_id): one row per event; id is stable (never
//          reused), event_nr is the camera's own number, which starts again with the
//          process; times are seconds of the epoch; end_time is null while the event
//          runs; diffs and the box are those of the frame with the most changed
//          pixels (taken at best_time); picture_id and movie_id name rows of files.
//   files(id, event_id, camera, path, type, created, size, closed): one row per file
//          the daemon wrote and still has (path as written, type the FILETYPE_* bit,
//          event_id null for snapshots and time-lapse movies, closed null while a
//          movie is being written).
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

// The version of the schema this program writes.
constexpr int INDEX_SCHEMA_VERSION = 2;
// The file's PRAGMA application_id: "KSTL".
constexpr int INDEX_APPLICATION_ID = 0x4b53544c;

struct index_db_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using index_db_ptr = std::unique_ptr<sqlite3, index_db_closer>;

struct index_stmt_closer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using index_stmt_ptr = std::unique_ptr<sqlite3_stmt, index_stmt_closer>;

// A prepared statement of `db`, or none (the reason in *why).
index_stmt_ptr index_prepare(sqlite3* db, const char* sql, std::string* why);

// SQL run in one go; SQLITE_OK or the error code (the reason in *why).
int index_exec(sqlite3* db, const char* sql, std::string* why);

// The upgrade step from version `to` - 1 to `to` (1 .. INDEX_SCHEMA_VERSION).
const char* index_schema_step(int to);

// Opens the index at `path` for writing: made when missing (0640, its folders too),
// never through a link, in WAL mode with synchronous=NORMAL, and brought to
// INDEX_SCHEMA_VERSION. None when it cannot be, with the reason in *why (a sentence
// that names the file and says what to do); *busy is set when another process holds
// the file locked (worth trying again later), cleared for a lasting failure.
index_db_ptr index_db_open_writer(const std::string& path, std::string* why, bool* busy);

// Takes the lock file `path`.lock (made 0640 when missing, never through a link) that
// keeps a second kestal process from writing the same index: its descriptor, which
// holds the lock until it is closed (after the file is closed), or -1 with the reason
// in *why; *busy is set when another process holds it.
int index_db_lock(const std::string& path, std::string* why, bool* busy);

// Opens the index at `path` for reading only (it must exist and be of this version);
// none with the reason in *why.
index_db_ptr index_db_open_reader(const std::string& path, std::string* why);
