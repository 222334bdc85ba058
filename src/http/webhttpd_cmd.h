// webhttpd_cmd: the command tree of the web control, /thread/section/command?arguments,
// through which a client lists, reads, sets and writes options, pauses and resumes
// detection, asks for snapshots, movie ends, restarts and shutdown, and steers tracking
// mounts. Its paths are the rows of one table (webhttpd_cmd.cpp), from which the
// dispatch, the menus and the answer to which paths change state are all drawn.
#pragma once

#include <cstddef>
#include <string>

struct context;

// Answers one GET request for path `url`; `userdata` is cnt_list. Changes of options
// marked CONF_NEEDS_LOGIN (commands and paths, peers, access, deletion) are refused
// unless webcontrol_has_auth. Returns 0 only when the daemon is asked to restart or
// quit, else 1.
unsigned int handle_get(int client_socket, const char* url, void* userdata);
// True when the path asks for a change: an action, a detection start or pause, an
// option set, a file write, a tracking move. The pages, menus, forms, option listings
// and readings (config/list, config/get, status, connection, /metrics) change nothing.
// Paths it does not know count as changes.
bool webcontrol_changes_state(const char* url);
// Decodes urlencoded[0..length) in place: "%" and two hexadecimal digits below 80 give
// that character, "+", "<" and ">" a blank; everything else stays.
void url_decode(char* urlencoded, size_t length);
// A new text (free it) with every `old` of str replaced by `new_`.
char* replace(const char* str, const char* old, const char* new_);
// Whether the running server has webcontrol_authentication set (read by handle_get).
extern bool webcontrol_has_auth;

// What webcontrol_option_set did.
enum { WEB_OPTION_SET = 0, WEB_OPTION_REFUSED = -1, WEB_OPTION_NEEDS_LOGIN = -2 };
// Sets option row `i` of list[t] from `value` as the control's config/set does, and as
// the API's: an empty value resets it (a string to none, a number to 0, on/off to
// off), an option of the classes of CONF_NEEDS_LOGIN changes only with
// webcontrol_has_auth, a URL sent back with its masked password is refused, and
// conf_set checks the rest. WEB_OPTION_SET with the value as it may be shown (secrets
// masked) in *shown; otherwise the reason in *msg. Not for the `thread` row.
// REQUIRES: the web control's lock (the contexts' options are written).
int webcontrol_option_set(context** list, unsigned short t, int i, const std::string& value,
                          std::string* shown, std::string* msg);
