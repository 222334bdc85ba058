// webhttpd: the web control's server, a thread that serves one connection and one GET
// request at a time on webcontrol_port and answers through the command tree
// (webhttpd_cmd.h) or the metrics page (webhttpd_metrics.h). The main thread starts the
// web control thread (kestal_web_control) when the main configuration has a
// webcontrol_port.
#pragma once

#include <cstddef>

struct context;

// Most bytes of one request (request line and headers) kept, and the most seconds the
// whole request may take to arrive.
constexpr int WEBCONTROL_REQUEST_MAX = 1023;
constexpr int WEBCONTROL_REQUEST_SECONDS = 5;

// The thread entry; `arg` is cnt_list. Runs httpd_run, then does the thread
// bookkeeping (threads_running, webcontrol_running) under global_lock.
void* kestal_web_control(void* arg);
// The server: binds, serves until webcontrol_finish of the first context is set (seen
// within a second of idleness) or a command asks the daemon to restart or quit.
void httpd_run(context** cnt);
// Reads one request from `client` and answers it. `userpass` is the
// webcontrol_authentication text ("user:password") or none. Returns 0 when the server
// is to stop, 1 otherwise.
unsigned int read_client(int client, context** list, const char* userpass);

