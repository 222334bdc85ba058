// dbase: the camera's MySQL connection and the rows of the files it creates.
//
// The connection is opened when the camera thread starts and closed when it ends. A
// database that is away never stops the camera: the rows of files created meanwhile are
// kept in a bounded queue (DBASE_QUEUE_MAX rows, the oldest dropped first) and written,
// in order, once a connection is back. Connecting again happens on a thread of the
// camera's own, so the frame loop waits at most for one statement (bounded by the
// client's read and write timeouts), never for a connection attempt.
//
// Rows still queued when a camera stops to start again (a reload, or a restart of the
// camera) are not lost: they wait in a store of this module that outlives the cameras,
// keyed by the database they are for (host, port, user and database name; each row is
// a whole statement), and the next camera that connects to that database takes them
// over ahead of its own. When the daemon stops, rows that cannot be written are counted
// in one line: those of a stopping camera, and those kept for a database that no camera
// uses any more since a reload (dbase_shutdown).
#pragma once

#include <cstddef>

struct context;
struct image_data;

enum {
    DBASE_QUEUE_MAX = 1000,     // rows kept while the database is away
    DBASE_FLUSH_PER_TURN = 20,  // queued rows sent per frame loop turn
    DBASE_TIMEOUT_SECONDS = 3,  // connect, read and write timeouts of the client
};

// At camera start: logs the backend and, for "mysql" with a database name, connects.
// A failed connection is logged and retried in the background; the camera goes on.
// 0, or -1 when not even the client's records could be made.
int dbase_open(context* cnt);

// At camera end: ends the retry thread, writes what is queued if it can, keeps the rest
// for the camera's next start when it starts again (else counts them in one line),
// closes the connection. Safe to repeat.
void dbase_close(context* cnt);

// Once per frame loop turn: takes over a connection the retry thread made, and writes
// up to DBASE_FLUSH_PER_TURN queued rows.
void dbase_poll(context* cnt);

// At process exit, after every camera has stopped: drops the rows still kept over a
// reload for a database that no camera took them for (no camera uses it any more), with
// one line that counts them.
void dbase_shutdown();

// Rows waiting for the database (for the tests and the log).
size_t dbase_queued(const context* cnt);

// Expands `sql_query` for a file created of `frame` (may be none): the text values (%f,
// %C) are escaped as the contents of an SQL string literal for the connection `mysql` (a
// MYSQL*, connected or not). The length, 0 when the statement does not fit into s[max].
size_t dbase_expand(const context* cnt, const image_data* frame, void* mysql, char* s,
                    size_t max, const char* filename, int filetype);
