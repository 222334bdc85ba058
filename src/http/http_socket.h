// http_socket: the sockets of the HTTP servers, shared by the live stream (stream.cpp)
// and the web control (webhttpd.cpp): the listening socket, and reads and writes that
// wait a bounded time for a client.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Connections a listening socket holds for the server before it accepts them: enough
// for a burst of viewers or scrapers arriving between two turns of the server. A
// connection that finds the queue full is dropped by the kernel and tried again by the
// client only after 1, 3, 7, 15 s.
constexpr int HTTP_LISTEN_BACKLOG = 256;

// A listening TCP socket on `port` (backlog HTTP_LISTEN_BACKLOG), or -1 (logged). With
// `local` only the loopback address ("localhost") is bound; with `ipv6_enabled` 0 only
// IPv4 addresses are tried, otherwise IPv4 and IPv6 in the resolver's order. The socket
// is close-on-exec, so event commands never inherit it.
int http_bindsock(int port, int local, int ipv6_enabled);

// What a server logs while it binds its listening socket. Each text takes the function
// name `who` first; `testing` and `bound` then the address family, address and port,
// the failures the address and port (a text may leave them out).
struct http_bind_texts {
    const char* who;
    int getaddrinfo_errno;   // SHOW_ERRNO or NO_ERRNO with getaddrinfo_failed
    const char* getaddrinfo_failed; // takes the resolver's error text after who
    bool test_every_address; // log `testing` also where no socket could be made
    const char* testing;
    const char* bound;
    const char* listen_failed;
    int bind_failed_level;
    const char* bind_failed;
    const char* socket_failed;
    const char* all_failed;
};
// A listening TCP socket (backlog HTTP_LISTEN_BACKLOG, SO_REUSEADDR, close-on-exec) on
// the first address of `host` (none: every local address) and `port` that can be bound,
// or -1; with `ipv6_enabled` 0 only IPv4 addresses are tried. Logs with `texts`.
int http_listen(const char* host, int port, int ipv6_enabled, const http_bind_texts& texts);

// Waits up to timeout_ms for `events` on fd (EINTR waits on); true when they came.
bool http_wait(int fd, short events, int timeout_ms);

// Wait of read_nonblock and write_nonblock, and for a new connection, in seconds.
constexpr int NONBLOCK_TIMEOUT = 1;
// Waits up to NONBLOCK_TIMEOUT for fd to be readable, then one read of at most size
// bytes; -1 on time-out or error, 0 at end of stream.
ssize_t read_nonblock(int fd, void* buf, ssize_t size);
// Writes all of buf, each part waiting up to NONBLOCK_TIMEOUT for the socket to take
// it; the bytes written (short on time-out or error).
ssize_t write_nonblock(int fd, const void* buf, size_t size);

// The monotonic clock in milliseconds, on which the servers' deadlines are kept.
long long http_now_ms();

// Reads and drops what the client sends until its request's header block has ended (an
// empty line), at most `max_bytes`, until the monotonic time `deadline_ms`. `tail` holds
// the last bytes already read (up to 3), so that an empty line across the cut is seen.
// True when the end came. For a request longer than the server keeps: what is left of
// it would otherwise be read as the next request, or reset the connection at the close.
bool http_skip_request_rest(int fd, const char* tail, size_t tail_len, size_t max_bytes,
                            long long deadline_ms);

// Lets a connection whose answer is written end gently: the sending side is shut, then
// what the client still sends is read and dropped until it closes, `max_bytes` came or
// `max_ms` passed; the caller closes the socket then. Closing with input unread would
// reset the connection, and the client could lose the answer it has not read yet.
void http_linger(int fd, int max_ms, size_t max_bytes);
