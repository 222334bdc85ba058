// webhttpd: HTTP server sockets shared by the live stream (stream.cpp) and the web
// control server, and the web control's server itself: a thread that serves one
// connection and one GET request at a time on webcontrol_port, and answers through the
// command tree (webhttpd_cmd.h) or the metrics page (webhttpd_metrics.h). The main
// thread starts the web control thread (kestal_web_control) when the main
// configuration has a webcontrol_port.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct context;

// A listening TCP socket on `port` (backlog 10), or -1 (logged). With `local` only the
// loopback address ("localhost") is bound; with `ipv6_enabled` 0 only IPv4 addresses
// are tried, otherwise IPv4 and IPv6 in the resolver's order. The socket is
// close-on-exec, so event commands never inherit it.
int http_bindsock(int port, int local, int ipv6_enabled);

// ---- the web control server ----

// Wait of read_nonblock and write_nonblock, and for a new connection, in seconds.
constexpr int NONBLOCK_TIMEOUT = 1;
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
// Waits up to NONBLOCK_TIMEOUT for fd to be readable, then one read of at most size
// bytes; -1 on time-out or error, 0 at end of stream.
ssize_t read_nonblock(int fd, void* buf, ssize_t size);
// Writes all of buf, each part waiting up to NONBLOCK_TIMEOUT for the socket to take
// it; the bytes written (short on time-out or error).
ssize_t write_nonblock(int fd, const void* buf, size_t size);
// Reads one request from `client` and answers it. `userpass` is the
// webcontrol_authentication text ("user:password") or none. Returns 0 when the server
// is to stop, 1 otherwise.
unsigned int read_client(int client, context** list, const char* userpass);

// Answer helpers, writing with write_nonblock; a failed write is logged.
void send_template_ini_client(int client_socket, const char* template_);
void send_template(int client_socket, const char* res);
void send_template_end_client(int client_socket);
void send_template_ini_client_raw(int client_socket);
void send_template_raw(int client_socket, const char* res);
void response_client(int client_socket, const char* template_, const char* back);

// The fixed texts in the configured form (html 1: HTML, 0: plain text).
enum webcontrol_text {
    WEB_INI_TEMPLATE, WEB_SET_TEMPLATE, WEB_BAD_REQUEST, WEB_BAD_METHOD, WEB_REQUEST_AUTH,
    WEB_NOT_FOUND, WEB_NOT_VALID, WEB_NOT_VALID_COMMAND, WEB_NOT_VALID_SYNTAX, WEB_NOT_TRACK,
    WEB_TRACK_ERROR, WEB_ERROR_VALUE, WEB_FORBIDDEN,
};
const char* webcontrol_text(int which, int html);
