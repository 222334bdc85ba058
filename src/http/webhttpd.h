// webhttpd: the web control's server on webcontrol_port: one thread with one poll loop
// that keeps every connection's state (up to WEBCONTROL_MAX_CONNECTIONS at once, each
// with deadlines of its own), so that a slow or silent client never holds up another.
// A request whose header block is in is checked at once (its Host, where it comes
// from, the login, with a growing delay per address after repeated wrong ones:
// webhttpd_origin.h, webhttpd_login.h) and answered through the command tree
// (webhttpd_cmd.h) or the metrics page (webhttpd_metrics.h); the answer is composed in
// memory and written without blocking.
//
// The server outlives a SIGHUP reload: the main thread takes the context list away
// before it frees it (webcontrol_release_list) and hands over the new one when the
// cameras start again (webcontrol_start), so the listening socket stays open and
// /metrics keeps answering; in between, answers that need the contexts say that the
// daemon is restarting.
#pragma once

#include <pthread.h>

struct context;

// Most bytes of a request's header block that are kept (the rest of a longer one is
// read and dropped), the most seconds a whole request may take to arrive, and the most
// connections served at once (when all are taken, the oldest one still sending its
// request makes room for a new one).
constexpr int WEBCONTROL_REQUEST_MAX = 8191;
constexpr int WEBCONTROL_REQUEST_SECONDS = 5;
constexpr int WEBCONTROL_MAX_CONNECTIONS = 64;

// Main thread, when the cameras start: hands `list` (cnt_list) to the server, and
// starts the server's thread (with `attr`, detached) when it does not run and the main
// configuration has a webcontrol_port. A running server moves to another port (or to
// webcontrol_localhost, ipv6_enabled) when the new configuration says so, ends when its
// webcontrol_port is now 0, and reads its login anew.
void webcontrol_start(context** list, pthread_attr_t* attr);
// Main thread, before the list is freed: the server lets go of it (waiting for the
// request in hand) until the next webcontrol_start.
void webcontrol_release_list();
// Main thread, at the end: ends the server and waits for its thread (at most 5 s).
void webcontrol_stop();

// Reads one request from `client` within the server's time limits, answers it and
// drops what the client still sent, without the login delays of the running server
// (for the tests and the fuzz target). `userpass` is the webcontrol_authentication
// text ("user:password") or none. Returns 1 (the server goes on).
unsigned int read_client(int client, context** list, const char* userpass);
