// event: the one way out of a camera thread. `event` walks a fixed table and calls, in
// table order, every handler registered for the type (commands, pictures, movies,
// time-lapse, stream, loopback). Runs on the camera thread that raised it; handlers may
// raise further events (dispatch nests). No queue.
#pragma once

#include <time.h>

#include <vector>

#include "event/event_types.h"

struct context;
struct shell_values;

// Raises an event about `frame` (may be none) on the calling camera thread; every
// handler of the type runs, in table order, before it returns. May be called from inside
// a handler, which passes its frame on.
void event(context* cnt, motion_event type, const image_data* frame, unsigned char* image,
           char* filename, void* eventdata, struct tm* tm);

// Extension of the camera's pictures without a dot: "ppm" or "jpg".
const char* imageext(const context* cnt);

// Names of the files a camera rewrites (the lastsnap picture or link, the time-lapse
// movie). New files never replace another's (a taken name gets a suffix, see
// picture.h), but these are rewritten by design: when another camera of the process
// writes into the same target_dir, their names carry the camera's number.
//
// Another camera of this process has the same target_dir.
bool target_dir_shared(const context* cnt);
// "-cam<number>" when target_dir is shared and `pattern` (may be none) does not name
// the camera itself (%t); otherwise empty.
void shared_name_tag(const context* cnt, const char* pattern, char* out, size_t n);
// The name of the lastsnap link in target_dir: "lastsnap.jpg", or "lastsnap-cam2.jpg"
// in a shared target_dir.
void lastsnap_link_name(const context* cnt, char* out, size_t n);

// In a forked child about to run a shell command: a new session, the default signal
// dispositions and mask, and no descriptors above 2 but `keep`. Only async-signal-safe
// calls, so it may run in the child of a multi-threaded process.
void command_child_reset(int keep);

// The environment for a command expanded by mystrftime_shell: the process's own, with
// the command's values (KESTAL_FILE, KESTAL_EVENT_TEXT) in place of any of the same
// names. Built before the fork into `envp` (null-terminated), which holds pointers into
// `values` and the process's environment.
void command_environment(const shell_values& values, std::vector<char*>& envp);

// Handlers of the database row (dbase.cpp) and the external encoder pipe (extpipe.cpp).
void event_sqlnewfile(context* cnt, motion_event type, const image_data* frame,
                      unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_create_extpipe(context* cnt, motion_event type, const image_data* frame,
                          unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_extpipe_put(context* cnt, motion_event type, const image_data* frame,
                       unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_extpipe_end(context* cnt, motion_event type, const image_data* frame,
                       unsigned char* image, char* filename, void* eventdata, struct tm* tm);
