// index: the event index, an SQLite file (index_db.h) that keeps one row per event and
// one per file the daemon writes, in step with the disk: rows come as events start and
// end and as files are written and closed, and go when the size and age limits of
// target_dir remove a file (event/storage.h). Switched on by event_index; the file is
// event_index_file, by default .kestal-index.sqlite in the main target_dir.
//
// Nothing here slows a camera. The camera threads' event handlers only put notes into
// a bounded queue (a note that finds it full is dropped, counted and logged by the
// index thread); the index thread opens the file, and writes the notes in batches, one
// transaction at least every INDEX_BATCH_MS. A file that another process holds locked
// is tried again after a pause, the notes waiting meanwhile (up to the queue's bound).
// The file is in WAL mode with synchronous=NORMAL: a crash or a SIGKILL loses at most
// the notes of the last batch, and never leaves the file damaged. Events left open by
// such an end are closed when the file is opened next, at the time of their last file.
//
// The web control's API reads the file through index_query.h.
#pragma once

#include <time.h>

#include <string>

#include "camera/context.h" // coord
#include "event/event_types.h"

struct context;

// The longest that a note waits in the queue before its batch is written.
constexpr int INDEX_BATCH_MS = 200;
// Notes the queue holds.
constexpr size_t INDEX_QUEUE_MAX = 4096;
// The default file name, in the main target_dir.
constexpr const char* INDEX_FILE_NAME = ".kestal-index.sqlite";

// What the camera thread keeps of its running event between its frames (context.index).
struct index_camera {
    bool open = false; // an event was noted as started
    int best_diffs = 0;
    coord best_box;
    time_t best_time = 0;
};

// Main thread, whenever the cameras start (at start-up and after every SIGHUP): starts
// the index as the main configuration says (event_index, event_index_file), moves it
// to another file, or ends it. Never waits for the file.
void index_start(context** list);
// Main thread, at the end: the notes still queued are written (a file that stays
// locked is given up on after a few seconds, logged) and the file is closed.
void index_stop();

// The index file that `list`'s main configuration names ("" while event_index is off).
std::string index_path_of(context** list);

enum index_status {
    INDEX_OFF,     // event_index is off
    INDEX_OPENING, // the file is being opened (or waits for another process's lock)
    INDEX_READY,
    INDEX_FAILED,  // the file cannot be used; *why says why
};
// The index's state, its file, the reason of a failure, and a number that changes
// whenever the index moves to another file or is opened anew.
index_status index_status_now(std::string* path, std::string* why, long* generation);

// Waits until every note queued before the call is written, or the index failed or
// stopped, at most `timeout_ms`; true when they were written. For tests and
// benchmarks.
bool index_flush(int timeout_ms);

// The handlers of the event table: the start, best frame and end of an event
// (EVENT_FIRSTMOTION, EVENT_MOTION, EVENT_ENDMOTION), and the files (EVENT_FILECREATE,
// EVENT_FILECLOSE), about `frame` (may be none). Camera thread; nothing while the index
// is off.
void event_index_event(context* cnt, motion_event type, const image_data* frame,
                       unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_index_file(context* cnt, motion_event type, const image_data* frame,
                      unsigned char* image, char* filename, void* eventdata, struct tm* tm);

// The folder cleaner removed `path` (as it was noted at EVENT_FILECREATE): its row
// goes, and its event with its last file. Any thread; never waits.
void index_note_removed(const std::string& path);
