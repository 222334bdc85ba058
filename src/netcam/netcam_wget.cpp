// The HTTP client of network cameras: requests, connection, buffered reader with the
// chunked transfer decoder, response and part headers, and the picture readers.
#include "netcam/netcam_wget.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "conf/conf.h"
#include "core/helpers.h"
#include "core/kestal.h"
#include "core/logger.h"
#include "netcam/base64.h"
#include "netcam/netcam_jpeg.h"

#ifndef KESTAL_VERSION
// The version has to be a string literal, because the request templates below join it to their
// text at compile time.
#define KESTAL_VERSION "0.1"
#endif

// The first %s takes the request target and the second the host. No template holds the blank line
// that ends a request; netcam_http_build_url adds it after the last header.
static const char* connect_req_http10 =
    "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Kestal-netcam/" KESTAL_VERSION "\r\n";
static const char* connect_req_http11 =
    "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Kestal-netcam/" KESTAL_VERSION "\r\n";
static const char* connect_req_keepalive = "Connection: Keep-Alive\r\n";
static const char* connect_req_close = "Connection: close\r\n";
static const char* connect_auth_req = "Authorization: Basic %s\r\n";

// Longest header line kept; a longer one comes back cut, the rest as further lines.
static const size_t HEADER_LINE_MAX = 64 * 1024;
// Picture without a length and without a boundary.
static const size_t HTML_PICTURE_MAX = 999999;

// Whole response or part header: its lines together, and the time it may take.
static const size_t HEADER_BLOCK_MAX = 64 * 1024;
static const int HEADER_TIME_MS = 10000;
// The time one picture may take to arrive, whatever its pace.
static const int PICTURE_TIME_MS = 30000;
// netcam_http_request: pause between attempts, and the time after which no further
// attempt is started.
static const int REQUEST_PAUSE_MS = 1000;
// The budget is checked before the pause, so it limits when an attempt may begin and not how long
// it runs: at 19.5 seconds the check still passes, the pause follows, and the last attempt starts
// at about 20.5.
static const int REQUEST_BUDGET_MS = 20000;

// Bounds the time of one header or picture read: netcam_recv gives up at the
// deadline. A read nested in another (a reconnect inside a picture) only shortens it.
struct io_deadline {
    netcam_context* netcam;
    // The deadline in force before this one, put back on leaving the scope; 0 means there was
    // none.
    long long saved;
    // Example: a picture read began with 30 seconds, and after 25 a reconnect inside it reads a
    // header with 10. That would end at second 35, so the outer deadline at 30 stays in force.
    io_deadline(netcam_context* n, int ms) : netcam(n), saved(n->io_deadline)
    {
        long long d = netcam_now_ms() + ms;
        if (!saved || d < saved)
            netcam->io_deadline = d;
    }
    // Every return path of the reading function passes here, so an expired deadline cannot linger
    // and cut off the next read.
    ~io_deadline() { netcam->io_deadline = saved; }
    // A copy would restore the saved deadline a second time, at the end of its own scope.
    io_deadline(const io_deadline&) = delete;
    io_deadline& operator=(const io_deadline&) = delete;
};

// Waits up to timeout_ms for `events` on the camera's socket, in slices so that a
// camera being stopped is let go at once: 1 ready, 0 time-out, -1 error or finishing.
static int netcam_wait_socket(netcam_context* netcam, short events, long long timeout_ms)
{
    // The end is fixed once, so neither the slices nor interrupted polls lengthen the wait. With a
    // time-out of zero or less the answer is 0 without a poll, even when data is waiting.
    long long end = netcam_now_ms() + timeout_ms;
    struct pollfd pfd = {netcam->sock, events, 0};
    for (;;) {
        // Checked before each slice, so a stop request is noticed after at most one slice of
        // NETCAM_WAIT_SLICE_MS.
        if (netcam_finishing(netcam))
            return -1;
        long long left = end - netcam_now_ms();
        if (left <= 0)
            return 0;
        int pr = poll(&pfd, 1, (int)(left < NETCAM_WAIT_SLICE_MS ? left : NETCAM_WAIT_SLICE_MS));
        if (pr < 0 && errno == EINTR)
            continue;
        // A poll result of 0 means that just this slice ran out, and the loop goes on. A positive
        // result also covers an error or hang-up on the socket; the caller's next recv, send or
        // SO_ERROR query tells which it was.
        if (pr != 0)
            return pr > 0 ? 1 : -1;
    }
}

// Milliseconds since t0. The microsecond part may be negative and then corrects the seconds: from
// 10.9 to 12.1 seconds gives 2000 - 800 = 1200.
static long long ms_since(const struct timeval& t0)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - t0.tv_sec) * 1000LL + (now.tv_usec - t0.tv_usec) / 1000;
}

// ---- requests ----

int netcam_http_build_url(netcam_context* netcam, url_t* url)
{
    // Builds the request once and keeps it in connect_request, which is sent unchanged for each
    // picture request and each reconnect. The function takes over `url` and frees it, so the
    // caller must not use it afterwards.
    context* cnt = netcam->cnt;
    // The reader must exist before rbuf_initialize, which returns without doing anything when
    // there is none.
    netcam->response = new rbuf();
    rbuf_initialize(netcam);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Netcam has flags: HTTP/1.0: %s HTTP/1.1: %s Keep-Alive %s.",
               __func__, netcam->connect_http_10 ? "1" : "0", netcam->connect_http_11 ? "1" : "0",
               netcam->connect_keepalive ? "ON" : "OFF");

    // The configured user and password win over those in the URL; with neither, the request
    // carries no Authorization line.
    const char* userpass = nullptr;
    if (cnt && cnt->conf.netcam_userpass)
        userpass = cnt->conf.netcam_userpass;
    else if (url->userpass)
        userpass = url->userpass;
    std::string auth;
    if (userpass) {
        size_t len = strlen(userpass);
        // Base64 writes 4 characters for every 3 bytes begun, plus the closing zero: "ab:cd" has 5
        // bytes, so 4 * 2 + 1 = 9.
        std::string encoded(4 * ((len + 2) / 3) + 1, '\0');
        base64_encode(userpass, encoded.data(), len);
        char line[8192];
        snprintf(line, sizeof(line), connect_auth_req, encoded.c_str());
        auth = line;
        // Base64 can be turned back into the password by anyone, so the encoded copy is
        // overwritten like the password itself would be.
        std::fill(encoded.begin(), encoded.end(), '\0');
    }

    std::string target;
    // A proxy needs the absolute URL as request target, where a camera asked directly gets the
    // path alone. A port of 0 means none was given and is left out.
    if (cnt && cnt->conf.netcam_proxy) {
        char buf[8192];
        if (url->port)
            snprintf(buf, sizeof(buf), "http://%s:%d%s", url->host, url->port,
                     url->path ? url->path : "");
        else
            snprintf(buf, sizeof(buf), "http://%s%s", url->host, url->path ? url->path : "");
        target = buf;
        // This has to come before the Connection header is chosen from connect_keepalive further
        // down.
        netcam_keepalive_off(netcam);
        kestal_log(NTC, TYPE_NET, NO_ERRNO,
                   "%s: Removed netcam_keepalive flag due to proxy set.Proxy is incompatible "
                   "with Keep-Alive.",
                   __func__);
    }
    else {
        // A request line needs a target, so a missing or empty path becomes the root.
        target = url->path && url->path[0] ? url->path : "/";
    }

    const char* tmpl = netcam->connect_http_11 ? connect_req_http11 : connect_req_http10;
    std::string req;
    {
        // The template's own two %s count towards its length, so the buffer is slightly larger
        // than the text and nothing is cut.
        size_t n = strlen(tmpl) + target.size() + strlen(netcam->connect_host) + 1;
        std::string first(n, '\0');
        snprintf(first.data(), n, tmpl, target.c_str(), netcam->connect_host);
        // Going through c_str() drops the zero bytes left over at the end of `first`. Assigning
        // the string itself would put them in the middle of the request, and everything after them
        // would be lost when it is copied as a C string.
        req = first.c_str();
    }
    req += netcam->connect_keepalive ? connect_req_keepalive : connect_req_close;
    // The log gets its own text with the credentials masked; the real Authorization line is added
    // to `req` after this copy is made.
    std::string shown = req + (auth.empty() ? "" : "Authorization: Basic ********\r\n") + "\r\n";
    req += auth;
    req += "\r\n";
    // The request of an earlier call, if there was one, is replaced.
    free(netcam->connect_request);
    netcam->connect_request = mystrdup(req.c_str());
    std::fill(auth.begin(), auth.end(), '\0');

    // Nothing may read the URL from here on; its path and credentials have already been copied
    // into the request.
    netcam_url_free(url);
    kestal_log(INF, TYPE_NET, NO_ERRNO,
               "%s: Camera connect string is ''%s'' End of camera connect string.", __func__,
               shown.c_str());
    return 0;
}

// Connects, sends the request and reads the response header, up to five times. With 0 the
// connection stays open and the reader stands at the start of the body. A failed connect ends the
// attempts at once, while a negative result of the header read is tried again on a new connection.
int netcam_http_request(netcam_context* netcam)
{
    long long t0 = netcam_now_ms();
    for (int ix = 0; ix < 5; ix++) {
        // Attempts are paced, and a camera that keeps each one waiting gets no more
        // than the budget: the camera thread must not stall on it.
        if (ix > 0 && (netcam_now_ms() - t0 > REQUEST_BUDGET_MS ||
                       netcam_sleep(netcam, REQUEST_PAUSE_MS) < 0))
            break;
        if (netcam_finishing(netcam))
            break;
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: about to try to connect, time #%d", __func__, ix);
        if (netcam_connect(netcam, 0) < 0) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "Failed to open camera - check your config and that netcamera is "
                               "online");
            // No further attempt here: netcam_connect may already have waited 10 seconds, and the
            // callers pause before they ask again.
            break;
        }
        if (netcam_read_first_header(netcam) >= 0)
            return 0;
        netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error reading first header - re-trying",
                           __func__);
        // Needed with keep-alive above all: netcam_connect reuses any open socket, and the next
        // attempt would then read the rest of the broken response as its own header.
        netcam_disconnect(netcam);
    }
    // A camera being stopped also ends up here, and that is no failure worth logging.
    if (!netcam_finishing(netcam))
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: Failed to read first camera header - giving up for now",
                           __func__);
    return -1;
}

// ---- connection ----

void netcam_disconnect(netcam_context* netcam)
{
    if (netcam->sock > 0) {
        if (close(netcam->sock) < 0)
            kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: netcam_disconnect", __func__);
    }
    // -1 is the mark for "not connected" that netcam_connect, netcam_recv and netcam_send_all
    // test. Bytes already buffered stay in the reader until netcam_connect opens the next
    // connection and clears it.
    netcam->sock = -1;
}

// Makes sure there is a connected, non-blocking socket: 0, or -1 with the socket closed. With
// keep-alive an open socket is taken as it is; otherwise the old one is closed and a new one
// connected over IPv4. A nonzero err_flag silences the messages for a host that cannot be resolved
// or reached.
int netcam_connect(netcam_context* netcam, int err_flag)
{
    if (netcam->connect_keepalive) {
        if (netcam->sock == -1) {
            netcam->sock = socket(AF_INET, SOCK_STREAM, 0);
            if (netcam->sock < 0) {
                kestal_log(WRN, TYPE_NET, SHOW_ERRNO,
                           "%s: with keepalive set, invalid socket.This could be the first time. "
                           "Creating a new one failed.",
                           __func__);
                netcam->sock = -1;
                return -1;
            }
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: with keepalive set, invalid socket.This could be first time, created "
                       "a new one with fd %d",
                       __func__, netcam->sock);
            // A new connection has not yet shown a Keep-Alive header. netcam_read_first_header
            // uses this to tell a kept-alive connection that has run out from a camera that does
            // not support keep-alive.
            netcam->keepalive_thisconn = 0;
            int optval = 0;
            // The first query serves the log alone; the option is set below whatever the answer
            // was.
            socklen_t optlen = sizeof(optval);
            if (getsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, &optlen) < 0) {
                kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: getsockopt()", __func__);
                netcam_disconnect(netcam);
                return -1;
            }
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: SO_KEEPALIVE is %s", __func__,
                       optval ? "ON" : "OFF");
            optval = 1;
            if (setsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, sizeof(optval)) < 0) {
                kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: setsockopt()", __func__);
                netcam_disconnect(netcam);
                return -1;
            }
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: SO_KEEPALIVE set on socket.", __func__);
        }
        else {
            // Already connected: the kept-alive connection carries the next request.
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: re-using socket %d since keepalive is set.",
                       __func__, netcam->sock);
            // The reader is not cleared on this path, so the previous body must have been read to
            // its end. Anything left of it would be taken for the start of the next response
            // header.
            return 0;
        }
    }
    else {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam since keep-alive not set.",
                   __func__);
        // Without keep-alive each request gets a connection of its own, so one left open by an
        // unfinished read must not be used again.
        netcam_disconnect(netcam);
        netcam->sock = socket(AF_INET, SOCK_STREAM, 0);
        if (netcam->sock < 0) {
            kestal_log(WRN, TYPE_NET, SHOW_ERRNO,
                       "%s:  with no keepalive, attempt to create socket failed.", __func__);
            netcam->sock = -1;
            return -1;
        }
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: with no keepalive, new socket created fd %d",
                   __func__, netcam->sock);
    }

    // The hints limit the answer to IPv4 stream sockets, which is why the address below can be
    // treated as a sockaddr_in. No service is passed; the port is filled in separately.
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = getaddrinfo(netcam->connect_host, nullptr, &hints, &res);
    if (gai != 0 || !res) {
        if (!err_flag)
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: getaddrinfo() failed (%s): %s",
                               __func__, netcam->connect_host, gai_strerror(gai));
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam (1)", __func__);
        if (res)
            freeaddrinfo(res);
        netcam_disconnect(netcam);
        return -1;
    }
    struct sockaddr_in server = {};
    // The first address found is used, with no fallback to others. It is copied so that the list
    // can be freed at once, before any of the error exits below.
    memcpy(&server, res->ai_addr, sizeof(server) < res->ai_addrlen ? sizeof(server) : res->ai_addrlen);
    freeaddrinfo(res);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)netcam->connect_port);

    // The socket stays non-blocking for its whole life. Every connect, send and receive can then
    // wait in netcam_wait_socket, which notices a camera being stopped; a blocking call would hold
    // the thread.
    int flags = fcntl(netcam->sock, F_GETFL, 0);
    if (flags < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: fcntl(1) on socket", __func__);
        netcam_disconnect(netcam);
        return -1;
    }
    if (fcntl(netcam->sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: fcntl(2) on socket", __func__);
        netcam_disconnect(netcam);
        return -1;
    }

    int rc = connect(netcam->sock, (struct sockaddr*)&server, sizeof(server));
    // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and is
    // waited for below.
    if (rc < 0 && errno != EINPROGRESS) {
        if (!err_flag)
            netcam_log_limited(netcam->log, ERR, SHOW_ERRNO, "%s: connect() failed (%d)", __func__,
                               errno);
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam (4)", __func__);
        netcam_disconnect(netcam);
        return -1;
    }
    // The socket becomes writable when the attempt has ended, whether it succeeded or failed, so
    // readiness alone proves nothing and SO_ERROR has to be asked afterwards.
    int pr = netcam_wait_socket(netcam, POLLOUT, 10000);
    if (pr <= 0) {
        // A result of -1, which includes a camera being stopped, is not reported as a time-out.
        if (!err_flag && pr == 0)
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: timeout on connect()", __func__);
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam (2)", __func__);
        netcam_disconnect(netcam);
        return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(netcam->sock, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: getsockopt after connect", __func__);
        netcam_disconnect(netcam);
        return -1;
    }
    if (so_error) {
        if (!err_flag) {
            // The error comes from SO_ERROR and not from a failed call, so it is put into errno
            // for the log call, which is told to show errno.
            errno = so_error;
            netcam_log_limited(netcam->log, ERR, SHOW_ERRNO, "%s: connect returned error",
                               __func__);
        }
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam (3)", __func__);
        netcam_disconnect(netcam);
        return -1;
    }
    // Unread bytes and chunk state of the previous connection must not run into the first response
    // on this one.
    rbuf_initialize(netcam);
    return 0;
}

// One receive of up to `size` bytes: the count, 0 when the camera has closed the connection, or -1
// on an error, a time-out or a stop. It may return fewer bytes than asked for, so the callers
// loop.
int netcam_recv(netcam_context* netcam, void* buffer, size_t size)
{
    if (netcam->sock < 0)
        return -1;
    // Two limits apply and the earlier one counts: the camera's time-out, which starts afresh with
    // each call, and the deadline of the whole header or picture. The deadline stops a camera that
    // sends a few bytes just before each time-out.
    long long end = netcam_now_ms() + netcam->timeout.tv_sec * 1000LL +
                    netcam->timeout.tv_usec / 1000;
    bool by_deadline = netcam->io_deadline && netcam->io_deadline < end;
    if (by_deadline)
        end = netcam->io_deadline;
    for (;;) {
        int pr = netcam_wait_socket(netcam, POLLIN, end - netcam_now_ms());
        // The plain time-out is left to the callers to report; this message marks an answer that
        // kept arriving but took too long as a whole.
        if (pr == 0 && by_deadline)
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: the camera's answer did not complete in time - giving up on "
                               "this connection",
                               __func__);
        if (pr <= 0)
            return -1;
        ssize_t n = recv(netcam->sock, buffer, size, 0);
        // Readiness may turn out false, and the non-blocking socket then says it would block. The
        // wait resumes with the same end time, so repeated false alarms cannot prolong it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return (int)n;
    }
}

// Sends all of text; 0 or -1.
static int netcam_send_all(netcam_context* netcam, const char* text, size_t len)
{
    if (netcam->sock < 0)
        return -1;
    // send may take just part of the text when the socket's buffer is full, so `done` marks where
    // the next call continues.
    size_t done = 0;
    struct timeval t0;
    gettimeofday(&t0, nullptr);
    while (done < len) {
        // Without MSG_NOSIGNAL, writing to a connection the camera has closed would raise SIGPIPE,
        // which by default ends the whole process. With it the call simply fails.
        ssize_t n = send(netcam->sock, text + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time is counted from the start of the whole send, not from the last progress. A
            // wait that times out leads back to one more send, after which no time is left and the
            // function gives up.
            long long left = netcam->timeout.tv_sec * 1000 - ms_since(t0);
            if (left <= 0 || netcam_wait_socket(netcam, POLLOUT, left) < 0)
                return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

// ---- reader ----

// The reader empty and at the start of a body, chunked or not.
static void rbuf_reset_reader(rbuf* r, int chunked)
{
    // The reader has two stages: `raw` holds bytes as received from the socket and `buffer` holds
    // body bytes ready for use. This resets the second stage and the chunk decoder and leaves
    // `raw` alone, because rbuf_start_chunked has just filled it.
    r->buffer_pos = r->buffer;
    r->buffer_left = 0;
    r->chunked = chunked;
    r->chunk_state = CHUNK_SIZE;
    r->chunk_left = 0;
    r->chunk_digits = 0;
    r->chunk_trailer_len = 0;
}

void rbuf_initialize(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    if (!r)
        return;
    rbuf_reset_reader(r, 0);
    // Here the received bytes are dropped as well, since they belong to another connection.
    r->raw_pos = r->raw_len = 0;
}

void rbuf_start_chunked(netcam_context* netcam)
{
    // Switches to the chunk decoder once the response header is read. Header lines are read in
    // plain mode and in blocks, so the start of the body is usually in `buffer` already, still in
    // chunked form. Example: 1000 bytes received with a header of 300 leave 700 to be moved back
    // into `raw`.
    rbuf* r = netcam->response;
    // Unread bytes of the reader and bytes still waiting in raw are both undecoded body.
    size_t waiting = r->raw_len - r->raw_pos;
    char tmp[sizeof(r->raw)];
    size_t n = 0;
    // The bytes in `buffer` arrived before those waiting in `raw`, so they go first; the other
    // order would scramble the body. The detour through `tmp` is needed because `raw` is both
    // source and target.
    memcpy(tmp, r->buffer_pos, r->buffer_left);
    n += r->buffer_left;
    memcpy(tmp + n, r->raw + r->raw_pos, waiting);
    n += waiting;
    memcpy(r->raw, tmp, n);
    r->raw_pos = 0;
    r->raw_len = n;
    // This comes last because it empties `buffer`, whose contents had to be saved first.
    rbuf_reset_reader(r, 1);
}

// The value of one hexadecimal digit, or -1 for any other character; the chunk decoder relies on
// -1 to find the end of a size.
static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Body bytes into dst: the socket's bytes as they come, or the decoded data of a
// chunked body. The count; 0 at the end of the stream or of a chunked body; -1.
static int netcam_body_recv(netcam_context* netcam, char* dst, size_t max)
{
    // In plain mode `raw` is emptied before the socket is read. Bytes can wait there when a
    // chunked response read past its own end, and they are the start of the next response on a
    // kept-alive connection.
    rbuf* r = netcam->response;
    if (!r->chunked) {
        if (r->raw_pos < r->raw_len) {
            size_t k = r->raw_len - r->raw_pos;
            if (k > max)
                k = max;
            memcpy(dst, r->raw + r->raw_pos, k);
            r->raw_pos += k;
            return (int)k;
        }
        return netcam_recv(netcam, dst, max);
    }
    // The end of a chunked body looks like the end of the stream to the callers, although the
    // connection may still be open.
    if (r->chunk_state == CHUNK_DONE)
        return 0;

    // The decoder works through `raw` with its state kept in the reader, so a chunk header, a line
    // end or the data may be split between receives at any byte.
    size_t produced = 0;
    while (produced < max && r->chunk_state != CHUNK_DONE) {
        if (r->raw_pos == r->raw_len) {
            // Decoded data is handed over rather than held back while waiting on the socket; a
            // camera may pause between two chunks.
            if (produced)
                break;
            int n = netcam_recv(netcam, r->raw, RBUF_SIZE);
            if (n <= 0)
                return n;
            r->raw_pos = 0;
            r->raw_len = (size_t)n;
        }
        char c = r->raw[r->raw_pos];
        switch (r->chunk_state) {
        case CHUNK_SIZE: {
            int v = hexval(c);
            if (v >= 0) {
                // The size is checked before it is multiplied, so it cannot overflow however many
                // digits follow. For "1a3" it grows from 1 to 26 to 419.
                if (r->chunk_left > NETCAM_MAX_PICTURE)
                    goto bad;
                r->chunk_left = r->chunk_left * 16 + v;
                r->chunk_digits++;
                r->raw_pos++;
                break;
            }
            // A size needs at least one digit, and after it nothing but an extension, blanks or
            // the line end is accepted. Other text means the decoder is not where a chunk starts.
            if (!r->chunk_digits || (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n'))
                goto bad;
            // The character is not consumed, so that the next state sees it: it may be the line
            // feed that ends the size line.
            r->chunk_state = CHUNK_EXT;
            break;
        }
        case CHUNK_EXT:
            // Everything up to the line feed is skipped. A size of 0 announces the end of the body
            // and leads to the trailer, any other size to the data.
            r->raw_pos++;
            if (c == '\n') {
                r->chunk_digits = 0;
                if (r->chunk_left == 0) {
                    r->chunk_state = CHUNK_TRAILER;
                    r->chunk_trailer_len = 0;
                }
                else {
                    r->chunk_state = CHUNK_DATA;
                }
            }
            else if (r->chunk_left > 0 && ++r->chunk_trailer_len > 4096) {
                goto bad;
            }
            break;
        case CHUNK_DATA: {
            // Three limits apply: the bytes received, the rest of this chunk and the room in dst.
            // With 500 received, 200 left in the chunk and room for 1000, 200 are copied and the
            // chunk is complete.
            size_t k = r->raw_len - r->raw_pos;
            if (k > r->chunk_left)
                k = r->chunk_left;
            if (k > max - produced)
                k = max - produced;
            memcpy(dst + produced, r->raw + r->raw_pos, k);
            produced += k;
            r->raw_pos += k;
            r->chunk_left -= k;
            if (r->chunk_left == 0)
                r->chunk_state = CHUNK_DATA_END;
            break;
        }
        case CHUNK_DATA_END:
            // A line end must follow the data. Any other byte means that the announced size was
            // wrong, and reading on would take picture data for chunk sizes.
            r->raw_pos++;
            if (c == '\n') {
                // chunk_left has been counted down to 0 at this point, so the next size starts
                // from zero.
                r->chunk_state = CHUNK_SIZE;
                r->chunk_trailer_len = 0;
            }
            else if (c != '\r') {
                goto bad;
            }
            break;
        case CHUNK_TRAILER:
            // Trailer lines are skipped up to an empty one. Carriage returns are not counted, so
            // "X: y" counts 4 characters and its line feed sets the counter back to 0; a second
            // line feed right after that finds 0 and ends the body.
            r->raw_pos++;
            if (c == '\n') {
                if (r->chunk_trailer_len == 0)
                    r->chunk_state = CHUNK_DONE;
                r->chunk_trailer_len = 0;
            }
            else if (c != '\r') {
                if (++r->chunk_trailer_len > 8192)
                    goto bad;
            }
            break;
        }
    }
    // This can be 0 when the loop ran into the end of the body without any data, and the callers
    // take it as the end.
    return (int)produced;

bad:
    kestal_log(ERR, TYPE_NET, NO_ERRNO,
               "%s: malformed chunked transfer coding from the camera - reconnecting", __func__);
    // The position in the stream is lost, so later reads find a finished body instead of decoding
    // from a random place. Data decoded earlier in this call is not reported.
    r->chunk_state = CHUNK_DONE;
    return -1;
}

int rbuf_read_bufferful(netcam_context* netcam)
{
    // Overwrites `buffer` from its start and sets neither buffer_pos nor buffer_left. Callers must
    // have used up the old contents and must set both from the count returned.
    return netcam_body_recv(netcam, netcam->response->buffer, RBUF_SIZE);
}

int rbuf_peek(netcam_context* netcam, char* store)
{
    // Shows the next byte without consuming it and receives more when the buffer is empty: 1, or
    // the 0 or -1 of the failed read. header_get moves the position itself once it has accepted
    // the byte.
    rbuf* r = netcam->response;
    if (!r->buffer_left) {
        int res = rbuf_read_bufferful(netcam);
        if (res <= 0) {
            *store = '\0';
            return res;
        }
        r->buffer_pos = r->buffer;
        r->buffer_left = (size_t)res;
    }
    *store = *r->buffer_pos;
    return 1;
}

int rbuf_flush(netcam_context* netcam, char* where, int maxsize)
{
    // Takes what is already buffered and never waits for the network, so it may return less than
    // maxsize, or 0. A null `where` skips the bytes, which netcam_read_mjpg_jpeg uses for chunks
    // it does not want.
    rbuf* r = netcam->response;
    if (!r->buffer_left || maxsize <= 0)
        return 0;
    size_t k = r->buffer_left < (size_t)maxsize ? r->buffer_left : (size_t)maxsize;
    if (where)
        memcpy(where, r->buffer_pos, k);
    r->buffer_pos += k;
    r->buffer_left -= k;
    return (int)k;
}

int header_get(netcam_context* netcam, char** hdr, header_get_flags flags)
{
    // Reads one header line into allocated memory. *hdr is set on every way out, also on an error
    // or at the end of the stream, where it holds the part read so far; the caller frees it each
    // time.
    rbuf* r = netcam->response;
    size_t bufsize = 80;
    char* s = (char*)mymalloc(bufsize);
    size_t i = 0;
    for (;;) {
        // Keeps room for one more character and the closing zero. The size doubles from 80 and
        // stops once it has reached HEADER_LINE_MAX: 40960 is still below 65536, so the last size
        // is 81920 and a line is cut after 81919 characters.
        if (i + 1 >= bufsize) {
            if (bufsize >= HEADER_LINE_MAX) {
                s[i] = '\0';
                *hdr = s;
                return HG_OK;
            }
            bufsize *= 2;
            s = (char*)myrealloc(s, bufsize, "header_get");
        }
        char ch;
        int res = rbuf_peek(netcam, &ch);
        if (res <= 0) {
            r->ret = res;
            s[i] = '\0';
            *hdr = s;
            return res == 0 ? HG_EOF : HG_ERROR;
        }
        r->buffer_pos++;
        r->buffer_left--;
        if (ch == '\n') {
            if (i == 0) {
                s[0] = '\0';
                *hdr = s;
                return HG_OK;
            }
            // A line that starts with a blank continues the one before, so the next byte has to be
            // looked at. Not so after the blank line: that ends the header, and peeking could wait
            // for a body byte that has not been sent yet.
            if (!(flags & HG_NO_CONTINUATIONS) && !(i == 1 && s[0] == '\r')) {
                char next;
                int pr = rbuf_peek(netcam, &next);
                if (pr <= 0) {
                    r->ret = pr;
                    s[i] = '\0';
                    *hdr = s;
                    return pr == 0 ? HG_EOF : HG_ERROR;
                }
                if (next == ' ' || next == '\t') {
                    // The line feed stays inside the joined line as a separator; header_process
                    // skips it when it stands before the value.
                    s[i++] = '\n';
                    continue;
                }
            }
            // This turns the lone carriage return of a blank line into an empty string, which the
            // callers take as the end of the header.
            while (i > 0 && strchr(" \t\r\n", s[i - 1]))
                i--;
            s[i] = '\0';
            *hdr = s;
            return HG_OK;
        }
        s[i++] = ch;
    }
}

int header_process(const char* header, const char* name,
                   int (*procfun)(const char*, void*), void* arg)
{
    // Calls procfun with the value when the line is the header `name`, in any case, and returns
    // its result; 0 otherwise. The colon must follow directly, so "Content-Type" does not match a
    // search for "Content". For "Content-Length: 42" procfun gets "42".
    size_t n = strlen(name);
    if (strncasecmp(header, name, n) != 0 || header[n] != ':')
        return 0;
    header += n + 1;
    while (*header == ' ' || *header == '\t' || *header == '\r' || *header == '\n')
        header++;
    return procfun(header, arg);
}

int header_extract_number(const char* p, void* closure)
{
    // Stores the number and tells by its result whether the value was nothing but that number. "12
    // abc" stores 12 and returns 0; text without a leading digit stores nothing.
    // netcam_check_content_length tells a malformed length from an absent one that way.
    const char* orig = p;
    long result = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Further digits are read but no longer added, which keeps the multiplication from
        // overflowing. The result is still far above NETCAM_MAX_PICTURE, so the callers refuse it.
        if (result > (long)NETCAM_MAX_PICTURE * 16) // far beyond any picture
            continue;
        result = 10 * result + (*p - '0');
    }
    if (p == orig)
        return 0;
    *(long*)closure = result;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return *p ? 0 : 1;
}

char* strdupdelim(const char* beg, const char* end)
{
    // Copies the text from beg up to, but not including, end. The caller frees the copy.
    size_t n = (size_t)(end - beg);
    char* res = (char*)mymalloc(n + 1);
    memcpy(res, beg, n);
    res[n] = '\0';
    return res;
}

int http_process_type(const char* hdr, void* arg)
{
    // Stores the media type without its parameters, as an allocated copy: "image/jpeg; name=x"
    // gives "image/jpeg".
    const char* end = strchr(hdr, ';');
    if (!end)
        end = hdr + strlen(hdr);
    while (end > hdr && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        end--;
    *(char**)arg = strdupdelim(hdr, end);
    return 1;
}

int http_result_code(const char* header)
{
    // The number after the first blank of the status line, 200 for "HTTP/1.1 200 OK". -1 when the
    // line is no HTTP status line, as when the reader is out of step with the responses.
    if (strncmp(header, "HTTP", 4) != 0)
        return -1;
    const char* p = strchr(header, ' ');
    if (!p)
        return -1;
    p++;
    if (*p < '0' || *p > '9')
        return -1;
    return (int)strtol(p, nullptr, 10);
}

int netcam_check_content_type(char* header)
{
    // The result is -1 when the line is another header, 0 for a type that cannot be read, 1 for a
    // single JPEG, 2 for a multipart stream and 3 for application/octet-stream. Callers must keep
    // -1 and 0 apart: the first means "go on", the second is an error.
    char* content_type = nullptr;
    if (!header_process(header, "Content-type", http_process_type, &content_type))
        return -1;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-type %s", __func__, content_type);
    int ret = 0;
    if (strcmp(content_type, "image/jpeg") == 0)
        ret = 1;
    else if (strcmp(content_type, "multipart/x-mixed-replace") == 0 ||
             strcmp(content_type, "multipart/mixed") == 0)
        ret = 2;
    else if (strcmp(content_type, "application/octet-stream") == 0)
        ret = 3;
    free(content_type);
    return ret;
}

long netcam_check_content_length(char* header)
{
    // Stays -1 when the line is another header or has no number. A number followed by other text
    // is logged as malformed but still returned.
    long length = -1;
    if (!header_process(header, "Content-Length", header_extract_number, &length)) {
        if (length != -1)
            kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: malformed token Content-Length but value %ld",
                       __func__, length);
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-Length %ld", __func__, length);
    return length;
}

static int value_is_chunked(const char* value, void* arg)
{
    *(int*)arg = strcasestr(value, "chunked") != nullptr;
    return 1;
}

// ---- response headers ----

// Logs at ERR what a status other than 200 means for the user: the Part-like INF line
// alone reads as a broken picture later on.
static void netcam_log_http_status(netcam_context* netcam, int code, const char* status_line)
{
    // The request target (the path, or the absolute URL through a proxy) is in the
    // request line; it never holds credentials.
    char target[512] = "";
    // The target lies between the first two blanks of the stored request: "GET /img.jpg HTTP/1.1"
    // gives "/img.jpg". One too long for the buffer is cut to 511 characters.
    const char* req = netcam->connect_request;
    const char* sp = req ? strchr(req, ' ') : nullptr;
    if (sp) {
        const char* end = strchr(sp + 1, ' ');
        size_t n = end ? (size_t)(end - sp - 1) : 0;
        if (n >= sizeof(target))
            n = sizeof(target) - 1;
        memcpy(target, sp + 1, n);
        target[n] = '\0';
    }
    if (code == 401 || code == 403)
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera refused the picture request: '%.100s' - check "
                           "netcam_userpass (or the user and password in netcam_url) and the "
                           "camera's access rights for %s",
                           "netcam_read_first_header", status_line, target);
    else if (code == 404)
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera has no picture at the requested path: '%.100s' - "
                           "check the path of netcam_url (%s)",
                           "netcam_read_first_header", status_line, target);
    else
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera answered '%.100s' instead of a picture - check "
                           "netcam_url (%s) and the camera",
                           "netcam_read_first_header", status_line, target);
}

// Sends the stored request and reads the response header up to its blank line. Returns 1, 2 or 3
// for the content type as in netcam_check_content_type, the status code when it is positive and
// not 200, -1 on failure, -2 for a length of 0 and -3 when no content type was given. The camera's
// capabilities, the boundary and the picture length are set on the way.
int netcam_read_first_header(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    io_deadline deadline(netcam, HEADER_TIME_MS);
    size_t header_bytes = 0;
    // A new response: its body is plain until its header says otherwise.
    r->chunked = 0;
    r->chunk_state = CHUNK_SIZE;
    // The buffers rotate: a length belongs only to the response that announced it.
    netcam->receiving->content_length = 0;
    netcam->caps.content_length = 0;
    if (netcam_send_all(netcam, netcam->connect_request, strlen(netcam->connect_request)) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: Error sending 'connect' request", __func__);
        return -1;
    }

    // This value remains when the header ends without a usable content type, and makes
    // netcam_http_request try again.
    int ret = -3;
    int firstflag = 1;
    int aliveflag = 0, closeflag = 0;
    int chunked = 0;
    for (;;) {
        char* header = nullptr;
        if (header_get(netcam, &header, HG_NONE) != HG_OK) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO, "%s: Error reading first header (%.200s)",
                               __func__, header ? header : "");
            free(header);
            return -1;
        }
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Received first header ('%s')", __func__, header);
        // An empty line ends the header; what follows in the reader is the body.
        if (!*header) {
            free(header);
            break;
        }
        // The added 1 stands for the line end, so that a great many very short lines also reach
        // the limit.
        header_bytes += strlen(header) + 1;
        if (header_bytes > HEADER_BLOCK_MAX) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "%s: Response header longer than %zu bytes - giving up on this "
                               "connection",
                               __func__, HEADER_BLOCK_MAX);
            free(header);
            return -1;
        }
        // The first line is the status line, and the headers after it count only when it says 200.
        if (firstflag) {
            firstflag = 0;
            int code = http_result_code(header);
            if (code != 200) {
                kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: HTTP Result code %d", __func__, code);
                if (code > 0)
                    netcam_log_http_status(netcam, code, header);
                free(header);
                // The body of such an answer is left unread. On a kept-alive connection the next
                // request would read it as a header, so keep-alive is given up.
                if (netcam->connect_keepalive) {
                    netcam_keepalive_off(netcam);
                    kestal_log(NTC, TYPE_NET, NO_ERRNO,
                               "%s: Removed netcam Keep-Alive flagdue to apparent closed HTTP "
                               "connection.",
                               __func__);
                }
                return code;
            }
            free(header);
            continue;
        }

        int ctype = netcam_check_content_type(header);
        if (ctype == 1) {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       netcam->connect_keepalive ? "%s: Non-streaming camera (keep-alive set)"
                                                 : "%s: Non-streaming camera (keep-alive not set)",
                       __func__);
            netcam->caps.streaming = NETCAM_STREAM_NONE;
            ret = 1;
        }
        else if (ctype == 2) {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Streaming camera", __func__);
            netcam->caps.streaming = NETCAM_STREAM_MULTIPART;
            // The boundary is kept for the whole stream, since netcam_read_next_header and
            // netcam_read_html_jpeg search for it. Without one in this header, an earlier boundary
            // stays.
            const char* b = strstr(header, "boundary=");
            if (b) {
                b += 9;
                size_t len = strlen(b);
                // Quotes around the boundary are not sent in the stream itself, so a quoted "abc"
                // of 5 characters is stored as the 3 inside.
                if (len >= 2 && (b[0] == '"' || b[0] == '\'') && b[len - 1] == b[0]) {
                    b++;
                    len -= 2;
                }
                if (len > 0) {
                    free(netcam->boundary);
                    netcam->boundary = strdupdelim(b, b + len);
                    netcam->boundary_length = len;
                    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Boundary string [%s]", __func__,
                               netcam->boundary);
                }
            }
            ret = 2;
        }
        else if (ctype == 3) {
            kestal_log(NTC, TYPE_NET, NO_ERRNO,
                       "%s: Streaming camera probably using MJPG-blocks, consider using mjpg:// "
                       "netcam_url.",
                       __func__);
            ret = 3;
        }
        else if (ctype == 0) {
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Unrecognized content type", __func__);
            free(header);
            return -1;
        }
        else {
            // This line is not a content type, so it is tried as one of the other headers of
            // interest in turn; anything else is ignored.
            long len = netcam_check_content_length(header);
            if (len >= 0) {
                kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-length present", __func__);
                if (len == 0) {
                    netcam->receiving->content_length = 0;
                    kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Content-length 0", __func__);
                    ret = -2;
                }
                else if ((size_t)len > NETCAM_MAX_PICTURE) {
                    kestal_log(ERR, TYPE_NET, NO_ERRNO,
                               "%s: Content-Length %ld is larger than any picture (%zu bytes)",
                               __func__, len, NETCAM_MAX_PICTURE);
                    free(header);
                    return -1;
                }
                else {
                    // The flag and the length are set together. netcam_read_html_jpeg takes the
                    // picture by its length when the flag is set and looks for the boundary when
                    // it is not.
                    netcam->caps.content_length = 1;
                    netcam->receiving->content_length = (int)len;
                }
            }
            else if (strncasecmp(header, "Keep-Alive:", 11) == 0) {
                // This one is remembered for the connection, while aliveflag and closeflag
                // describe this response alone.
                netcam->keepalive_thisconn = 1;
                aliveflag = 1;
            }
            else if (strncasecmp(header, "Connection:", 11) == 0) {
                const char* v = header + 11;
                while (*v == ' ' || *v == '\t')
                    v++;
                if (strcmp(v, "close") == 0) {
                    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: Found Conn: close header ('%s')",
                               __func__, header);
                    closeflag = 1;
                }
            }
            else {
                header_process(header, "Transfer-Encoding", value_is_chunked, &chunked);
            }
        }
        free(header);
    }

    if (chunked) {
        // The length of a chunked body comes from its chunks alone.
        netcam->receiving->content_length = 0;
        netcam->caps.content_length = 0;
        // Must wait until the whole header has been read: from then on all that is left in the
        // reader is chunked body.
        rbuf_start_chunked(netcam);
    }

    // What follows decides about keep-alive, which matters just for cameras that are asked again
    // for each picture.
    if (netcam->caps.streaming != NETCAM_STREAM_NONE || !netcam->connect_keepalive)
        return ret;

    // Contradictory headers are tolerated three times; the fourth gives up keep-alive. The counter
    // is shared with the case below where neither header comes, so the two add up.
    if (aliveflag && closeflag) {
        if (++netcam->warning_count > 3) {
            netcam->warning_count = 0;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Both 'Connection: Keep-Alive' and 'Connection: close' header "
                       "received. Kestal removes keepalive.",
                       __func__);
            netcam_keepalive_off(netcam);
        }
        else {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Both 'Connection: Keep-Alive' and 'Connection: close' header "
                       "received. Kestal continues unchanged.",
                       __func__);
        }
    }
    else if (aliveflag) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Received a Keep-Alive field in thisset of headers.",
                   __func__);
    }
    else if (closeflag) {
        // Keep-Alive was not in this response, so the mark comes from an earlier one on the same
        // connection: the camera does support it and has merely used up this connection. Without
        // the mark it never did, and keep-alive is dropped for good.
        if (netcam->keepalive_thisconn) {
            netcam->keepalive_timeup = 1;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "Keep-Alive has reached end of valid period.\nKestal will close netcam, "
                       "then resume Keep-Alive with a new socket.");
        }
        else {
            netcam_keepalive_off(netcam);
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Removed netcam Keep-Alive flag because 'Connection: close' header "
                       "received.\n Netcam does not support Keep-Alive. Kestal continues in "
                       "non-Keep-Alive.",
                       __func__);
        }
    }
    else {
        if (++netcam->warning_count > 3) {
            netcam->warning_count = 0;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: No 'Connection: Keep-Alive' nor 'Connection: close' header "
                       "received.\n Kestal removes keepalive.",
                       __func__);
            netcam_keepalive_off(netcam);
        }
        else {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: No 'Connection: Keep-Alive' nor 'Connection: close' header "
                       "received.\n Kestal continues unchanged.",
                       __func__);
        }
    }
    return ret;
}

int netcam_read_next_header(netcam_context* netcam)
{
    // Moves to the next picture of an open connection: past the boundary when the camera streams
    // multipart, then through the part's header to its blank line. 0 with the reader at the
    // picture, or -1. The connection is not closed here.
    if (netcam->sock < 0 || !netcam->response)
        return -1;
    // A part without a length must not inherit that of the part before, or its picture would be
    // cut at the wrong place.
    netcam->caps.content_length = 0;
    netcam->receiving->content_length = 0;
    io_deadline deadline(netcam, HEADER_TIME_MS);

    if (netcam->caps.streaming == NETCAM_STREAM_MULTIPART) {
        // A camera that never sends the boundary is given up after a picture's worth.
        size_t skipped = 0;
        for (;;) {
            char* header = nullptr;
            // Everything up to the boundary is read as if it were header lines: the line end after
            // the last picture, an unused rest of it, or text before the first part.
            int rc = header_get(netcam, &header, HG_NONE);
            if (rc != HG_OK) {
                if (header && *header)
                    netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                       "%s: Error reading image header, streaming mode (1). "
                                       "Unknown header '%.200s'",
                                       __func__, header);
                else
                    netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                       "%s: Error reading image header, streaming mode (1). "
                                       "Null header.",
                                       __func__);
                free(header);
                return -1;
            }
            // The boundary may stand anywhere in the line, so the leading "--" does not matter.
            // Without a known boundary none is ever found, and the byte limit below ends the
            // search.
            bool found = netcam->boundary && strstr(header, netcam->boundary);
            skipped += strlen(header) + 1;
            free(header);
            if (found)
                break;
            if (skipped > NETCAM_MAX_PICTURE) {
                netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                                   "%s: No boundary in %zu bytes of the stream - reconnecting",
                                   __func__, skipped);
                return -1;
            }
        }
    }

    size_t header_bytes = 0;
    for (;;) {
        char* header = nullptr;
        if (header_get(netcam, &header, HG_NONE) != HG_OK) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error reading image header (2)",
                               __func__);
            free(header);
            return -1;
        }
        if (!*header) {
            free(header);
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Found image header record", __func__);
            return 0;
        }
        header_bytes += strlen(header) + 1;
        if (header_bytes > HEADER_BLOCK_MAX) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "%s: Part header longer than %zu bytes - reconnecting", __func__,
                               HEADER_BLOCK_MAX);
            free(header);
            return -1;
        }
        int ctype = netcam_check_content_type(header);
        // -1 means the line is another header; any content type but a single JPEG ends the read.
        if (ctype >= 0 && ctype != 1) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Header not JPEG", __func__);
            free(header);
            return -1;
        }
        if (ctype < 0) {
            long len = netcam_check_content_length(header);
            if (len == 0) {
                netcam->receiving->content_length = 0;
                netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Content-Length 0", __func__);
                free(header);
                return -1;
            }
            if (len > 0 && (size_t)len > NETCAM_MAX_PICTURE) {
                kestal_log(ERR, TYPE_NET, NO_ERRNO,
                           "%s: Content-Length %ld is larger than any picture (%zu bytes)",
                           __func__, len, NETCAM_MAX_PICTURE);
                free(header);
                return -1;
            }
            if (len > 0) {
                netcam->caps.content_length = 1;
                netcam->receiving->content_length = (int)len;
            }
        }
        free(header);
    }
}

// ---- pictures ----

static void netcam_stamp(netcam_buff_ptr buff)
{
    // The time is taken when the picture has fully arrived, not when its first byte came.
    if (gettimeofday(&buff->image_time, nullptr) < 0)
        kestal_log(WRN, TYPE_NET, SHOW_ERRNO, "%s: gettimeofday", __func__);
}

static void netcam_append(netcam_buff_ptr buff, const char* data, size_t n)
{
    // Room is made before buff->ptr is read, so the copy goes to the buffer as it stands after
    // growing.
    netcam_check_buffsize(buff, n);
    memcpy(buff->ptr + buff->used, data, n);
    buff->used += n;
}

int netcam_read_html_jpeg(netcam_context* netcam)
{
    // Collects one picture into `receiving`. It ends at the announced length, at the boundary of a
    // multipart stream, or when the stream ends or HTML_PICTURE_MAX bytes are in. `remaining`
    // carries all of these: finding the boundary simply lowers it.
    rbuf* r = netcam->response;
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    size_t remaining = buff->content_length ? (size_t)buff->content_length : HTML_PICTURE_MAX;
    io_deadline deadline(netcam, PICTURE_TIME_MS);

    while (remaining > 0) {
        if (!r->buffer_left) {
            int n = rbuf_read_bufferful(netcam);
            // For a picture without a length the end of the stream is its regular end. For one
            // with a length, the check after the loop finds that bytes are missing.
            if (n <= 0)
                break;
            r->buffer_pos = r->buffer;
            r->buffer_left = (size_t)n;
        }
        // A part that announced its length is taken by that length: the boundary text
        // may well occur inside picture data (a camera announcing "b" as boundary).
        // Without a length the part ends at a boundary that starts a line (after a
        // line feed, or after the "--" of the delimiter when the announced boundary
        // lacks it).
        if (netcam->boundary && netcam->caps.streaming == NETCAM_STREAM_MULTIPART &&
            !netcam->caps.content_length && remaining >= netcam->boundary_length) {
            // The search covers the bytes at hand that may still belong to this picture.
            size_t window = r->buffer_left < remaining ? r->buffer_left : remaining;
            char* end = r->buffer_pos + window;
            // A boundary cut off at the end of the window can continue in the next receive only if
            // the window ends where the received bytes end, and not at the size limit.
            bool at_end = window == r->buffer_left;
            bool rescan = false;
            for (char* p = r->buffer_pos; p < end; p++) {
                if (*p != netcam->boundary[0])
                    continue;
                // The byte before the candidate may already have been stored in the picture, so it
                // is looked up there. At the very start of the picture a line start is assumed.
                char prev = p > r->buffer_pos ? p[-1]
                            : buff->used   ? buff->ptr[buff->used - 1]
                                           : '\n';
                if (prev != '\n' && prev != '-')
                    continue;
                size_t avail = (size_t)(end - p);
                // Near the end of the window fewer bytes than the whole boundary can be compared;
                // a match of those alone is a possible split boundary.
                size_t cmp = avail < netcam->boundary_length ? avail : netcam->boundary_length;
                if (memcmp(p, netcam->boundary, cmp) != 0)
                    continue;
                if (cmp == netcam->boundary_length) {
                    // The picture ends in front of the boundary. Found at offset 120, it sets
                    // `remaining` to 120; the copy below takes those and the loop ends. The
                    // boundary itself stays in the reader, where netcam_read_next_header has to
                    // find it.
                    size_t upto = (size_t)(p - r->buffer_pos);
                    if (upto < remaining)
                        remaining = upto;
                    break;
                }
                if (!at_end)
                    break;
                // The boundary may continue in the next receive.
                size_t flushed = (size_t)(p - r->buffer_pos);
                // Example: with the boundary "--frame" and a receive ending in "--f", all before
                // these 3 bytes goes to the picture, and the 3 move to the front of the buffer so
                // that the next bytes can be joined to them.
                size_t kept = avail;
                netcam_append(buff, r->buffer_pos, flushed);
                remaining -= flushed;
                kestal_log(DBG, TYPE_NET, NO_ERRNO,
                           "%s: Potential split boundary - %d chars flushed, %d re-positioned",
                           __func__, (int)flushed, (int)kept);
                memmove(r->buffer, p, kept);
                r->buffer_pos = r->buffer;
                r->buffer_left = kept;
                // Receives behind the kept bytes. rbuf_read_bufferful would write from the start
                // of the buffer and destroy them.
                int n = netcam_body_recv(netcam, r->buffer + kept, RBUF_SIZE - kept);
                if (n <= 0) {
                    kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: recv() fail after boundary string",
                               __func__);
                    return -1;
                }
                r->buffer_left += (size_t)n;
                // The same position is compared again with more bytes. The byte before it now lies
                // in the picture, where the look-up above finds it.
                rescan = true;
                break;
            }
            if (rescan)
                continue;
        }
        size_t k = r->buffer_left < remaining ? r->buffer_left : remaining;
        netcam_append(buff, r->buffer_pos, k);
        r->buffer_pos += k;
        r->buffer_left -= k;
        remaining -= k;
    }

    // A picture that stops short of its announced length is not handed on: the
    // connection broke (a camera that closes after half a picture), and the capture
    // thread reconnects after its pause.
    if (buff->content_length && remaining > 0) {
        netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                           "%s: Picture cut off after %zu of %d bytes - the connection broke",
                           __func__, buff->used, buff->content_length);
        // The reader may stand in the middle of a picture, so the connection cannot be used for
        // another one.
        buff->used = 0;
        netcam_disconnect(netcam);
        return -1;
    }

    // The time and the header repair must be done before netcam_image_complete, which passes the
    // picture on.
    netcam_stamp(buff);
    netcam_fix_jpeg_header(netcam);
    netcam_image_complete(netcam);

    // A single-picture camera has answered its one request, and the next picture needs a new one.
    // A multipart stream keeps its connection for the parts that follow.
    if (netcam->caps.streaming == NETCAM_STREAM_NONE) {
        if (!netcam->connect_keepalive) {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam since keep-alive not set.",
                       __func__);
            netcam_disconnect(netcam);
        }
        else {
            kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: leaving netcam connected.", __func__);
        }
    }
    return 0;
}

int netcam_mjpg_buffer_refill(netcam_context* netcam)
{
    // Makes sure that at least one byte is buffered and returns how many are, or -1. It may
    // reconnect on the way, so the bytes can come from a new connection; callers compare
    // netcam->reconnects before and after to find out.
    rbuf* r = netcam->response;
    if (r->buffer_left)
        return (int)r->buffer_left;
    int n = rbuf_read_bufferful(netcam);
    // One reconnect per refill: a camera that answers and then sends nothing would
    // otherwise be asked again without end. The caller pauses before the next try.
    if (n <= 0 && !netcam_finishing(netcam)) {
        netcam_log_limited(netcam->log, ALR, NO_ERRNO, "%s: Read error, trying to reconnect..",
                           __func__);
        netcam_disconnect(netcam);
        // Counted before the attempt, so that the caller learns of the break and drops what it had
        // collected.
        netcam->reconnects++;
        if (netcam_retry_pause(netcam, &netcam->reconnect_retry) < 0 ||
            netcam_http_request(netcam) < 0) {
            if (!netcam_finishing(netcam)) // a camera being stopped is not lost
                netcam_log_limited(netcam->log, CRT, NO_ERRNO, "%s: lost the cam.", __func__);
            return -1;
        }
        // Reading the response header usually brings the first body bytes along. They must be used
        // first, because another read would overwrite them.
        if (r->buffer_left)
            return (int)r->buffer_left;
        n = rbuf_read_bufferful(netcam);
    }
    // The new connection brought nothing either, and the caller has to give up this picture.
    if (n <= 0)
        return -1;
    r->buffer_pos = r->buffer;
    r->buffer_left = (size_t)n;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Refilled buffer with [%d] bytes from the network.",
               __func__, n);
    return n;
}

// Puts the fields together byte by byte, lowest byte first, so the result does not depend on the
// machine's byte order or on structure padding. The bytes 0x10 0x27 0x00 0x00 give 10000. `p` must
// hold 48 bytes, the last 30 being the reserved field.
void mjpg_header_decode(const unsigned char* p, mjpg_header* h)
{
    memcpy(h->mh_magic, p, 4);
    // The top byte is made unsigned before the shift; as a plain int, a value of 128 or more would
    // be shifted into the sign bit.
    h->mh_framesize = p[4] | (p[5] << 8) | (p[6] << 16) | ((unsigned)p[7] << 24);
    h->mh_framewidth = (unsigned short)(p[8] | (p[9] << 8));
    h->mh_frameheight = (unsigned short)(p[10] | (p[11] << 8));
    h->mh_frameoffset = p[12] | (p[13] << 8) | (p[14] << 16) | ((unsigned)p[15] << 24);
    h->mh_chunksize = (unsigned short)(p[16] | (p[17] << 8));
    memcpy(h->mh_reserved, p + 18, 30);
}

// Collects one picture from a stream of chunks, each a header of MJPG_HEADER_SIZE bytes followed
// by its data. Every header repeats the size of the whole picture, and the picture is complete
// when the stored bytes reach it. 0, or -1 when the read failed or needed too many connections.
int netcam_read_mjpg_jpeg(netcam_context* netcam)
{
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    io_deadline deadline(netcam, PICTURE_TIME_MS);
    // Connections this read may open: one to get in step again after a bad header or
    // a broken connection. A camera that needs more (one that serves plain files, or
    // breaks every connection) fails the read, and the capture thread pauses.
    const int reconnects_at_start = netcam->reconnects;
    const int reconnects_max = 1;
    if (netcam_mjpg_buffer_refill(netcam) < 0)
        return -1;
    unsigned int framesize = 0; // of the picture being collected
    // The connection the collected bytes belong to. A difference from netcam->reconnects means
    // that the refill has opened another one since.
    int reconnects_seen = netcam->reconnects;

    for (;;) {
        if (netcam->reconnects != reconnects_seen) {
            // Bytes of the old connection and the new one never make one picture.
            reconnects_seen = netcam->reconnects;
            buff->used = 0;
            framesize = 0;
        }
        // With the count at 7 on entry, a reconnect to 8 is allowed and one to 9 ends the read.
        if (netcam->reconnects - reconnects_at_start > reconnects_max)
            return -1;
        unsigned char raw[MJPG_HEADER_SIZE];
        size_t got = 0;
        // The header may be spread over several receives, so it is gathered piece by piece.
        while (got < MJPG_HEADER_SIZE) {
            if (netcam_mjpg_buffer_refill(netcam) < 0)
                return -1;
            // The bytes just received are left in the reader: they start the new stream, and a
            // fresh header is read from there.
            if (netcam->reconnects != reconnects_seen)
                break;
            got += (size_t)rbuf_flush(netcam, (char*)raw + got, (int)(MJPG_HEADER_SIZE - got));
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Read [%d/%d] header bytes.", __func__,
                       (int)got, (int)MJPG_HEADER_SIZE);
        }
        if (netcam->reconnects != reconnects_seen)
            continue; // a header begun on the old connection is not finished on the new
        mjpg_header mh;
        mjpg_header_decode(raw, &mh);

        // A wrong mark means that the reader is out of step, and a picture size of 0 or beyond the
        // limit cannot be collected. There is no way to find the next header in the data, so the
        // connection is opened anew.
        if (memcmp(mh.mh_magic, "MJPG", 4) != 0 || mh.mh_framesize == 0 ||
            mh.mh_framesize > NETCAM_MAX_PICTURE) {
            if (memcmp(mh.mh_magic, "MJPG", 4) != 0)
                netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                   "%s: Invalid header received, reconnecting", __func__);
            else
                netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                   "%s: MJPG frame size %u out of range, reconnecting", __func__,
                                   mh.mh_framesize);
            netcam_disconnect(netcam);
            // The allowance is checked before reconnecting, so the failing read does not open a
            // connection it would not use.
            if (netcam->reconnects - reconnects_at_start >= reconnects_max) {
                netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                                   "%s: No MJPG chunks from the camera after reconnecting - is "
                                   "it an MJPG camera? (an http:// netcam_url reads single "
                                   "pictures and multipart streams)",
                                   __func__);
                return -1;
            }
            netcam->reconnects++;
            if (netcam_retry_pause(netcam, &netcam->reconnect_retry) < 0 ||
                netcam_http_request(netcam) < 0)
                return -1;
            // The state is reset here by hand, because setting reconnects_seen keeps the check at
            // the head of the loop from noticing this reconnect.
            reconnects_seen = netcam->reconnects;
            buff->used = 0;
            framesize = 0;
            continue;
        }

        // A chunk of another picture, or chunks running past the announced size: the
        // partial picture is dropped and collecting starts again with this chunk.
        if (buff->used && (mh.mh_framesize != framesize ||
                           buff->used + mh.mh_chunksize > mh.mh_framesize)) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: MJPG chunks do not add up to the frame size %u - picture of "
                               "%d bytes dropped",
                               __func__, framesize, (int)buff->used);
            buff->used = 0;
        }
        framesize = mh.mh_framesize;
        // Such a chunk can never fit its own picture. Its data is still read to the end, though
        // not stored, so that the next header is found where it should be.
        bool overflow = mh.mh_chunksize > mh.mh_framesize;

        netcam_check_buffsize(buff, mh.mh_chunksize);
        size_t read_bytes = 0;
        while (read_bytes < mh.mh_chunksize) {
            if (netcam_mjpg_buffer_refill(netcam) < 0)
                return -1;
            // The rest of the chunk was lost with the old connection; the new bytes are not
            // touched before the loop starts again.
            if (netcam->reconnects != reconnects_seen)
                break;
            int n = rbuf_flush(netcam, overflow ? nullptr : buff->ptr + buff->used,
                               (int)(mh.mh_chunksize - read_bytes));
            read_bytes += (size_t)n;
            if (!overflow)
                buff->used += (size_t)n;
            kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Read [%d/%d] chunk bytes, [%d/%d] total",
                       __func__, (int)read_bytes, (int)mh.mh_chunksize, (int)buff->used,
                       (int)mh.mh_framesize);
        }
        if (netcam->reconnects != reconnects_seen)
            continue; // the picture is dropped at the head of the loop
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Chunk complete, buffer used [%d] bytes.",
                   __func__, (int)buff->used);
        if (overflow) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: MJPG chunk of %u bytes is larger than its frame size %u - "
                               "dropped",
                               __func__, (unsigned)mh.mh_chunksize, mh.mh_framesize);
            buff->used = 0;
            framesize = 0;
            continue;
        }

        // The checks above keep the stored size from passing the announced one, so testing for
        // equality is enough. Until then the loop goes on with the next chunk header.
        if (buff->used == mh.mh_framesize) {
            kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Image complete, buffer used [%d] bytes.",
                       __func__, (int)buff->used);
            netcam_stamp(buff);
            netcam_image_complete(netcam);
            // The connection stays open, and bytes already received beyond this picture wait in
            // the reader for the next call.
            return 0;
        }
    }
}
