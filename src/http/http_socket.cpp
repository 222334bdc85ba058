/*
 * Opens listening sockets and gives the HTTP servers reads, writes and drains that end after a
 * bounded wait. http_listen walks the resolver's addresses and returns the first socket it can
 * bind; http_bindsock calls it with the stream's own log texts. The transfer functions wait
 * through http_wait and then move bytes with MSG_DONTWAIT, so that only poll blocks.
 * http_skip_request_rest and http_linger hold one deadline across many reads, on the clock of
 * http_now_ms. Descriptors passed in stay the caller's to close.
 */
#include "http/http_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/logger.h"

namespace {
// Lets the unique_ptr in http_listen free the resolver's list on every return path.
struct addrinfo_free {
    void operator()(addrinfo* a) const { if (a) freeaddrinfo(a); }
};
} // namespace

// The stream's own messages; each takes the function name, and the address and port
// where it names them.
static const http_bind_texts stream_texts = {
    "http_bindsock",
    NO_ERRNO,
    "%s: getaddrinfo() for kestal-stream socket failed: %s",
    false,
    "%s: kestal-stream testing : %s addr: %s port: %s",
    "%s: kestal-stream Bound : %s addr: %s port: %s",
    "%s: kestal-stream listen() ERROR",
    CRT,
    "%s: kestal-stream bind() failed, retrying",
    "%s: kestal-stream socket failed, retrying",
    "%s: kestal-stream creating socket/bind ERROR",
};

int http_listen(const char* host, int port, int ipv6_enabled, const http_bind_texts& t)
{
    char portnumber[10];
    snprintf(portnumber, sizeof(portnumber), "%u", (unsigned int)port);

    addrinfo hints = {};
    // With a null host this flag makes getaddrinfo give the wildcard address; with a host named it
    // has no effect.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ipv6_enabled ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, portnumber, &hints, &found);
    if (rc != 0) {
        kestal_log(CRT, TYPE_STR, t.getaddrinfo_errno, t.getaddrinfo_failed, t.who,
                   gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_free> list(found);

    // The last address tried is named in the final message.
    char hbuf[NI_MAXHOST] = "", sbuf[NI_MAXSERV] = "";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        getnameinfo(ai->ai_addr, ai->ai_addrlen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        const char* fam = ai->ai_family == AF_INET ? "IPV4" : "IPV6";
        if (t.test_every_address || sd >= 0)
            kestal_log(NTC, TYPE_STR, NO_ERRNO, t.testing, t.who, fam, hbuf, sbuf);
        if (sd >= 0) {
            int yes = 1;
            // Lets a restarted server bind the port while old connections still sit in TIME_WAIT.
            setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            if (bind(sd, ai->ai_addr, ai->ai_addrlen) == 0) {
                kestal_log(NTC, TYPE_STR, NO_ERRNO, t.bound, t.who, fam, hbuf, sbuf);
                // This frees the list that ai points into, so ai must not be used from here on;
                // hbuf and sbuf are copies.
                list.reset();
                // A failure here ends the search; the addresses left are not tried.
                if (listen(sd, HTTP_LISTEN_BACKLOG) != 0) {
                    kestal_log(CRT, TYPE_STR, SHOW_ERRNO, t.listen_failed, t.who, hbuf, sbuf);
                    close(sd);
                    return -1;
                }
                return sd;
            }
            kestal_log(t.bind_failed_level, TYPE_STR, SHOW_ERRNO, t.bind_failed, t.who, hbuf,
                       sbuf);
            close(sd);
        }
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, t.socket_failed, t.who, hbuf, sbuf);
    }

    kestal_log(CRT, TYPE_STR, SHOW_ERRNO, t.all_failed, t.who, hbuf, sbuf);
    return -1;
}

int http_bindsock(int port, int local, int ipv6_enabled)
{
    return http_listen(local ? "localhost" : nullptr, port, ipv6_enabled, stream_texts);
}

bool http_wait(int fd, short events, int timeout_ms)
{
    pollfd p = {fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        // Above 0 also covers POLLERR and POLLHUP, which poll reports unasked; the caller's recv
        // or send then finds the error or the end.
        return rc > 0;
    }
}

ssize_t read_nonblock(int fd, void* buf, ssize_t size)
{
    if (!http_wait(fd, POLLIN, NONBLOCK_TIMEOUT * 1000))
        return -1;
    // MSG_DONTWAIT matters even after the wait: poll can report data that recv then does not find,
    // and a plain recv would block.
    ssize_t n;
    do
        n = recv(fd, buf, (size_t)size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t write_nonblock(int fd, const void* buf, size_t size)
{
    // A page longer than the socket takes at once is written in parts, so that no
    // answer is cut; each part waits at most NONBLOCK_TIMEOUT.
    const char* p = (const char*)buf;
    size_t done = 0;
    while (done < size) {
        if (!http_wait(fd, POLLOUT, NONBLOCK_TIMEOUT * 1000))
            break;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    // If 6000 of 10000 bytes went out before a time-out, the result is 6000; -1 means that nothing
    // went out, and an empty buffer gives 0.
    return done == 0 && size > 0 ? -1 : (ssize_t)done;
}

long long http_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345.
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for input until the deadline; false when none came in time.
static bool wait_input(int fd, long long deadline_ms)
{
    long long left = deadline_ms - http_now_ms();
    // A passed deadline must not reach poll, where a negative timeout waits for ever.
    return left > 0 && http_wait(fd, POLLIN, (int)left);
}

bool http_skip_request_rest(int fd, const char* tail, size_t tail_len, size_t max_bytes,
                            long long deadline_ms)
{
    // The last three bytes seen, then the new ones: an empty line may straddle reads.
    char buf[4096 + 3];
    size_t keep = tail_len > 3 ? 3 : tail_len;
    memcpy(buf, tail + tail_len - keep, keep);
    size_t dropped = 0;
    while (dropped < max_bytes && wait_input(fd, deadline_ms)) {
        size_t want = sizeof(buf) - keep;
        if (want > max_bytes - dropped)
            want = max_bytes - dropped;
        ssize_t n = recv(fd, buf + keep, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        dropped += (size_t)n;
        size_t have = keep + (size_t)n;
        if (memmem(buf, have, "\r\n\r\n", 4) || memmem(buf, have, "\n\n", 2))
            return true;
        // Three bytes are enough, as the longest empty line sought has four: a read ending in
        // "\r\n\r" is completed by a "\n" that starts the next.
        keep = have < 3 ? have : 3;
        memmove(buf, buf + have - keep, keep);
    }
    return false;
}

void http_linger(int fd, int max_ms, size_t max_bytes)
{
    // Sends the end of stream after the answer, while the receiving side stays open for the loop
    // below.
    shutdown(fd, SHUT_WR);
    const long long deadline = http_now_ms() + max_ms;
    char scratch[4096];
    size_t dropped = 0;
    // The limit is checked between reads, so up to 4095 bytes beyond max_bytes may be dropped.
    while (dropped < max_bytes && wait_input(fd, deadline)) {
        ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        dropped += (size_t)n;
    }
}
