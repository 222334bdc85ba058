// http_tls: TLS for the daemon's HTTP servers (the web control, the live streams) with
// OpenSSL: the certificate and key that tls_cert_file and tls_key_file name, loaded
// and checked at start (kestal.cpp refuses to start on files that are missing or
// wrong, saying which and why) and again at every reload; and the steps of a
// server-side connection on a non-blocking socket, each of which returns at once
// with what the socket must become ready for. A server never falls back to plain
// text: without a loaded certificate its TLS connections are refused.
//
// The loaded certificate is the process's, kept here under a lock; a connection made
// from it holds its own reference, so a reload that loads new files never pulls one
// from under a running connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "http/tls_handle.h"

typedef struct ssl_st SSL;
struct context;

// Loads the certificate chain of `cert_file` and the private key of `key_file`, checks
// that they belong together, and makes them the servers' certificate. 0 on success;
// -1 with the reason in *why ("tls_key_file /etc/k.pem: does not match the
// certificate of tls_cert_file /etc/c.pem"), the certificate in use unchanged.
int http_tls_load(const char* cert_file, const char* key_file, std::string* why);
// True when a certificate is loaded.
bool http_tls_ready();
// Forgets the loaded certificate (running connections keep theirs). For tests.
void http_tls_unload();

// Whether the configuration of `list` (cnt_list) serves anything over TLS: tls_enabled
// in the main context, with the web control or a stream on.
bool http_tls_wanted(context** list);
// At start and at every reload: loads the files of the main configuration when
// http_tls_wanted. 0 when nothing is wanted or the files loaded; -1 when they did not
// (logged at ERR with the file and what is wrong, and with `fatal` at EMG: the caller
// then exits). After a reload that fails, the certificate loaded before stays in use.
int http_tls_configure(context** list, bool fatal);


// A server connection on socket `fd` with the loaded certificate; none when none is
// loaded (or OpenSSL cannot make one). The caller keeps `fd` and closes it after the
// connection goes.
tls_ptr http_tls_accept(int fd);

// What a step needs before it can go on: the socket readable or writable.
enum tls_want { TLS_OK = 0, TLS_WANT_READ = 1, TLS_WANT_WRITE = 2 };

// One step of the handshake: 1 when it is done, 0 when it waits (*want says for
// what), -1 when it failed (the peer is no TLS client, or broke off; the reason in
// *why when given).
int http_tls_handshake(SSL* s, tls_want* want, std::string* why = nullptr);
// Reads at most n bytes: the bytes read; 0 when the peer closed; -1 when nothing is
// there yet (*want says for what); -2 on an error.
ssize_t http_tls_read(SSL* s, void* buf, size_t n, tls_want* want);
// Bytes of plain text that a read would return at once, without the socket.
size_t http_tls_pending(SSL* s);
// Writes at most n bytes: the bytes taken (a part, when the socket takes only a
// part); -1 when none could be taken now (*want says for what; the next call must
// offer the same bytes again, from wherever they are now); -2 on an error.
ssize_t http_tls_write(SSL* s, const void* buf, size_t n, tls_want* want);
// Sends the closing alert without waiting for the peer's; the socket stays open.
void http_tls_close(SSL* s);
