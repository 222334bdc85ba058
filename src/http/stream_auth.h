// stream_auth: the stream's authentication threads (Basic, and Digest without qop),
// the parsing of their requests and the nonces the Digest threads issue. The stream
// server (stream.h) hands each new connection to a thread here, which adds the client
// to the camera's list once its credentials are accepted.
#pragma once

struct context;
struct config;

#include "http/http_tls.h"

// One authentication thread's start record; the thread frees it.
struct auth_param {
    context* cnt = nullptr;
    int sock = -1;          // the accepted connection, blocking while the thread runs
    int sock_flags = 0;     // file status flags as accepted, restored on success
    int* thread_count = nullptr;
    config* conf = nullptr; // stream_authentication is read from it
    int slot = -1;          // the thread's entry in the table of running threads
    tls_ptr tls;            // over TLS: its handshake is the thread's first step
};

// Thread bodies for stream_auth_method 1 and 2; `param` is an auth_param.
void* handle_basic_auth(void* param);
void* handle_md5_digest(void* param);

// Reads one request from sock into buffer[buflen] (terminated) and checks it; 1 for a
// valid GET, else 0 after answering 400, 501 or 408. The whole request must arrive
// within the socket's receive time-out (SO_RCVTIMEO; 100 seconds when none is set), so
// a client trickling bytes cannot hold the thread; the rest of a longer request is read
// and dropped. With `uri`, the request path is copied into uri[uri_len] (truncated,
// terminated).
// Over TLS (`tls`) the bytes come through it, and so do the answers.
int read_http_request(int sock, char* buffer, int buflen, char* uri, int uri_len,
                      SSL* tls = nullptr);
// Writes the 16 bytes of Bin as 32 lower-case hexadecimal characters and a zero.
void CvtHex(const unsigned char* Bin, char* Hex);

// Starts an authentication thread for the accepted (non-blocking) socket sc (over TLS
// with `tls`, whose handshake the thread makes), or closes it when 10 threads run
// already or the thread cannot start.
void do_client_auth(context* cnt, int sc, tls_ptr tls = nullptr) REQUIRES(stream_auth_mutex);
// Running authentication threads in the process (takes stream_auth_mutex).
int stream_auth_threads() EXCLUDES(stream_auth_mutex);
// True when another authentication thread may start.
bool stream_auth_thread_free() REQUIRES(stream_auth_mutex);
// Shuts down the connections of cnt's running authentication threads and waits until
// they have ended (the lock is released while waiting).
void stream_auth_stop(context* cnt) REQUIRES(stream_auth_mutex);

// ---- request parsing, pure functions over the request text (stream_auth.cpp) ----

enum { HTTP_REQUEST_GET = 1, HTTP_REQUEST_BAD = 0, HTTP_REQUEST_BAD_METHOD = -1 };
// Classifies the request line of `text`; for a GET copies the path into uri[uri_len].
int http_parse_request(const char* text, char* uri, int uri_len);
// 1 when the request's "Authorization: Basic" line (name and scheme in any case)
// carries the Base64 form of `userpass` ("user:password"); 0 otherwise, and always 0
// without userpass. Compared in constant time.
int stream_basic_check(const char* request, const char* userpass);
// 1 when the request's "Authorization: Digest" line (name and scheme in any case) has
// username, realm, uri, nonce and response, and its response is the RFC 2617 (no qop)
// digest of user, password, the fixed realm, "GET", `uri` and the nonce it carries,
// which is copied to nonce[17] (empty when it is not 16 characters); 0 otherwise.
// Whether the server issued that nonce is the caller's check.
int stream_digest_verify(const char* request, const char* user, const char* pass,
                         const char* uri, char* nonce);
// stream_digest_verify for one given nonce: 1 only when the request carries `nonce`.
int stream_digest_check(const char* request, const char* user, const char* pass,
                        const char* nonce, const char* uri);

// ---- nonces issued by the Digest threads, shared by all connections ----

// Issues a fresh random nonce into out[17] and remembers it; 0, or -1 without random
// bytes. The set is bounded: the oldest nonce makes room for a new one.
int stream_nonce_issue(char* out);
// Takes `nonce` out of the set when this server issued it within the nonce life: 1;
// 0 when it is unknown, used or expired (the client is then told it is stale).
int stream_nonce_take(const char* nonce);
// The expected digest response into out[33].
void stream_digest_response(const char* user, const char* pass, const char* nonce,
                            const char* uri, char* out);
