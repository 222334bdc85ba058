// storage: keeps the files that the cameras write below a target_dir within a size and
// an age, removing the oldest first.
//
// Only files that the daemon itself wrote are ever removed. Each file it creates while a
// limit is set is noted in the journal ".kestal-files" in target_dir (one path a line,
// appended under a lock). Nothing outside target_dir is removed, nothing that is not a
// regular file, nothing reached through a link (every folder is opened without following
// one, core/file_below.h), and nothing that this process has open; folders left empty
// below target_dir go too, and so does a lastsnap link whose snapshot was removed.
//
// One cleaner runs per folder, in a thread of its own, shared by the cameras of the
// process that write there; the folder's bounds are the smallest those cameras set. The
// cameras tell it of each file they make (a picture once written, a movie when opened
// and again when closed) through a bounded queue, so that no camera loop waits for the
// disk or for a pass. The cleaner counts the bytes of the files it is told of, and as
// soon as they pass the size bound it removes the oldest until the folder is back
// within it: the folder stays within the bound plus the files still being written. At
// start and then once a minute it reads the whole journal again, which takes in what
// changed behind its back (files removed by hand, a movie that grew), and applies the
// age.
#pragma once

#include <time.h>

#include <memory>
#include <string>

#include "event/event.h"

struct context;
struct storage_folder;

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

// A camera's hold on the cleaner of its target_dir; the cleaner stops (and is joined)
// when the last camera of the folder lets go, at once, without waiting out its pause.
struct storage_cleaner {
    std::shared_ptr<storage_folder> folder;
    int threadnr = 0;
    storage_limits limits; // the camera's own
    ~storage_cleaner();
};

// The limits of a camera's options; none set gives max_bytes and max_age 0.
storage_limits storage_limits_of(const context* cnt);
// Joins the camera to its folder's cleaner (started when none runs) while a limit is
// set (camera set-up).
void storage_start(context* cnt);
// Lets go of it (camera teardown); safe when none runs.
void storage_stop(context* cnt);
// The EVENT_FILECREATE and EVENT_FILECLOSE handler: tells the cleaner of the file while
// a limit is set. Never waits for the disk; a note that finds the queue full is dropped
// (counted and logged by the cleaner).
void event_storage_note(context* cnt, motion_event type, const image_data* frame,
                        unsigned char* image, char* filename, void* eventdata, struct tm* tm);
