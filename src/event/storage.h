// storage: keeps the files that a camera writes below its target_dir within a size and
// an age, removing the oldest first.
//
// Only files that the daemon itself wrote are ever removed. Each file it creates while a
// limit is set is noted in the journal ".kestal-files" in target_dir (one path a line,
// appended under a lock, so cameras sharing a folder share one journal). A pass reads
// the journal, takes no file outside target_dir, none that is not a regular file (a
// link is never followed) and none that this process has open, and removes files
// oldest first until the size is within the bound and nothing is older than the age;
// folders left empty below target_dir go too. Each camera runs its passes in a thread of
// its own, at start and then once a minute, so no camera loop waits for the disk.
#pragma once

#include <pthread.h>
#include <time.h>

#include <string>

#include "core/helpers.h"
#include "event/event.h"

struct context;

// The journal's name in target_dir.
constexpr const char* STORAGE_JOURNAL = ".kestal-files";

struct storage_limits {
    std::string target_dir;
    long long max_bytes = 0; // 0: no size bound
    long long max_age = 0;   // seconds; 0: no age bound
};

// Notes `path` (a file just created below `target_dir`) in the journal; -1 when the
// journal cannot be written (logged).
int storage_note_file(const std::string& target_dir, const std::string& path);
// One pass over the journal at time `now`; the number of files removed, or -1 when the
// journal cannot be read. Every removal is logged at INF, a failure at ERR.
int storage_clean_once(const storage_limits& limits, time_t now);

// A camera's cleaning thread; stops (and is joined) when destroyed, at once, without
// waiting out its pause.
struct storage_cleaner {
    storage_limits limits; // set before the thread starts, then read only
    int threadnr = 0;      // the camera's, for the thread's log lines
    pthread_mutex_t m;
    cond_monotonic cv;
    bool stop = false;     // guarded by m
    pthread_t th{};
    bool running = false;  // th was started (camera thread only)

    storage_cleaner() { pthread_mutex_init(&m, nullptr); }
    ~storage_cleaner();
    storage_cleaner(const storage_cleaner&) = delete;
    storage_cleaner& operator=(const storage_cleaner&) = delete;
};

// The limits of a camera's options; none set gives max_bytes and max_age 0.
storage_limits storage_limits_of(const context* cnt);
// Starts the camera's cleaning thread when a limit is set (camera set-up).
void storage_start(context* cnt);
// Stops it (camera teardown); safe when none runs.
void storage_stop(context* cnt);
// The EVENT_FILECREATE handler: notes the file while a limit is set.
void event_storage_note(context* cnt, motion_event type, unsigned char* image, char* filename,
                        void* eventdata, struct tm* tm);
