// webhttpd_cmd: the command tree of the web control, /thread/section/command?arguments,
// through which a client lists, reads, sets and writes options, pauses and resumes
// detection, asks for snapshots, movie ends, restarts and shutdown, and steers tracking
// mounts.
#pragma once

#include <cstddef>

// Answers one GET request for path `url`; `userdata` is cnt_list. Changes of options
// marked CONF_NEEDS_LOGIN (commands and paths, peers, access, deletion) are refused
// unless webcontrol_has_auth. Returns 0 only when the daemon is asked to restart or
// quit, else 1.
unsigned int handle_get(int client_socket, const char* url, void* userdata);
// Decodes urlencoded[0..length) in place: "%" and two hexadecimal digits below 80 give
// that character, "+", "<" and ">" a blank; everything else stays.
void url_decode(char* urlencoded, size_t length);
// A new text (free it) with every `old` of str replaced by `new_`.
char* replace(const char* str, const char* old, const char* new_);
// Whether the running server has webcontrol_authentication set (read by handle_get).
extern bool webcontrol_has_auth;
