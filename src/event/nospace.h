// nospace: what the outputs do on a full disk. The camera goes on detecting and
// streaming; each picture or movie that cannot be written is skipped, with one ERR
// line per kind and minute, and writing starts again by itself once there is room.
// Used by the picture writer and the movie handlers.
#pragma once

struct context;

enum { NOSPACE_PICTURE = 0, NOSPACE_MOVIE, NOSPACE_TIMELAPSE, NOSPACE_KINDS };

// True for the errors of a full file system or an exhausted quota.
bool nospace_error(int err);
// Reports output of `kind` (file `file`, may be none) skipped for error `err`: an ERR
// line at most once a minute per camera and kind, counting the skips in between. Also
// for another error that would recur at every frame (a file in the folder's place).
void nospace_skipped(context* cnt, int kind, const char* func, const char* file, int err);
// Output of `kind` was written again: says so once after skips.
void nospace_recovered(context* cnt, int kind);
