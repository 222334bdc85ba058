// file_below: creating the files the daemon writes below a folder of the user's (a
// camera's target_dir) without ever writing through a link. Used by the picture and
// movie writers, the snapshot link and the folder cleaner.
//
// The folder `top` and the path to it are the user's and may pass links (a target_dir
// on another disk). Below it nothing is followed: every folder on the way is opened
// from its parent's descriptor with O_NOFOLLOW (and made 0750 when missing), and the
// file itself is opened with O_NOFOLLOW, a new one with O_EXCL. So a link planted in the
// folder under the next name, or in place of a dated folder, is never written through,
// and no file that is not the daemon's own is truncated. A link met on the way is
// logged (a bounded number of times) and the file is skipped: the calls then fail with
// ELOOP. A `top` that is none, or that `path` does not start with, makes the file's own
// folder the user's: only the file itself is then guarded.
//
// Modes are 0640 for files and 0750 for folders; the process umask may take more.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

constexpr mode_t FILE_BELOW_MODE = 0640;
constexpr mode_t FOLDER_BELOW_MODE = 0750;
// Names tried after a taken one: "_1" to "_99" before the extension.
constexpr int FILE_BELOW_TRIES = 99;

enum file_below_how {
    BELOW_NEW,     // a new file: fails with EEXIST when the name is taken
    BELOW_APPEND,  // a regular file opened for appending (not one with another hard
                   // link, which could stand for a file elsewhere); made when missing
    BELOW_REPLACE, // a new file in place of the regular file of that name, which is
                   // unlinked (never truncated: a hard link elsewhere keeps its data)
};

// The folder that holds `path`, opened (and with `create`, made) without following a
// link below `top`; *leaf points at the file's name in `path`. A descriptor, or -1 with
// errno (ELOOP for a link in the way, logged).
int below_open_parent(const char* top, const char* path, bool create, const char** leaf);

// Where the part of `path` below the folder `top` starts, or npos when the text of
// `path` does not lead below `top` (or climbs out of it with "..").
size_t below_relative_start(const std::string& path, const std::string& top);

// Opens `path` for writing as `how` says, making missing folders. A descriptor
// (close-on-exec), or -1 with errno: ELOOP for a link (logged), EEXIST for a taken name
// (BELOW_NEW), EISDIR or ENOTDIR for something that is not a regular file.
int below_open(const char* top, const char* path, file_below_how how);

// Creates a new file for `path` (a buffer of `size` bytes); when the name is taken,
// the first free one of "_1" to "_99" before the extension, which `path` then holds
// (logged, bounded). A descriptor, or -1 with errno: EEXIST when every name is taken
// (logged, bounded), ELOOP for a link (logged), ENAMETOOLONG when no suffix fits.
int below_create_unique(const char* top, char* path, size_t size);

// Removes the regular file `path` (one the daemon made) without following a link;
// 0 or -1 with errno.
int below_unlink(const char* top, const char* path);

// A file or link written under a name of its own in the folder of `path` and then
// put in place of `path` at once (rename), so that readers never see it half-written
// and whatever stood there (a link included) is replaced, never followed.
struct below_swap {
    int dir = -1;       // the folder of `path`
    char temp[288] = {}; // the temporary name in it
    char leaf[256] = {}; // the final name
    below_swap() = default;
    ~below_swap();
    below_swap(const below_swap&) = delete;
    below_swap& operator=(const below_swap&) = delete;
};
// Opens a new temporary file for `path` in *s; a descriptor or -1 with errno.
int below_swap_open(const char* top, const char* path, below_swap* s);
// Makes a temporary link with `content` for `path` in *s; 0 or -1 with errno.
int below_swap_symlink(const char* top, const char* path, const char* content, below_swap* s);
// Puts the temporary file or link in place; 0, or -1 with errno (the temporary is
// removed then).
int below_swap_commit(below_swap* s);
// Removes the temporary file or link (a swap given up).
void below_swap_discard(below_swap* s);

// Logs that `what` is a link (symbolic or hard) and the file `file` is skipped: the first few times in
// full, then at most once a minute with the count held back.
void below_log_link(const char* func, const char* what, const char* file);
// Starts the bounded logging afresh: the next complaints are logged in full (tests).
void below_log_reset();
