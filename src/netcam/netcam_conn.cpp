// The connection of the HTTP client of network cameras: opening the socket (a new one
// per request, or the kept-alive one), connecting with a time-out, receiving within
// the camera's time-out and the read's deadline, sending, and closing. Called by the
// request and header code (netcam_http_request.cpp), the readers (netcam_chunked.cpp,
// netcam_http_pictures.cpp) and netcam.cpp. Every wait gives way at once when the
// camera is being stopped.
#include "netcam/netcam_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/logger.h"
#include "camera/context.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_retry.h"

// Waits up to timeout_ms for `events` on the camera's socket, in slices so that a
// camera being stopped is let go at once: 1 ready, 0 time-out, -1 error or finishing.
static int netcam_wait_socket(netcam_context* netcam, short events, long long timeout_ms)
{
    return netcam_wait_fd(netcam->sock, events, timeout_ms,
                          [netcam] { return netcam_finishing(netcam); });
}

void netcam_disconnect(netcam_context* netcam)
{
    if (netcam->sock > 0) {
        if (close(netcam->sock) < 0)
            kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: netcam_disconnect", __func__);
    }
    netcam->sock = -1;
}

// The address family of the camera's host: an IPv6 literal ("[::1]") is reached over
// IPv6, everything else over IPv4. `addr` receives the host without brackets.
static int netcam_host_family(const char* host, std::string* addr)
{
    size_t n = host ? strlen(host) : 0;
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        *addr = std::string(host + 1, n - 2);
        return AF_INET6;
    }
    *addr = host ? host : "";
    return AF_INET;
}

// A socket for the next request: 1 when the kept-alive connection carries it, 0 for a
// new socket, -1 when none could be made.
static int netcam_open_socket(netcam_context* netcam)
{
    std::string addr;
    const int family = netcam_host_family(netcam->connect_host, &addr);
    // the texts name the function that the camera's user sees in the log
    const char* fn = "netcam_connect";
    if (!netcam->connect_keepalive) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam since keep-alive not set.",
                   fn);
        netcam_disconnect(netcam);
        netcam->sock = socket(family, SOCK_STREAM, 0);
        if (netcam->sock < 0) {
            kestal_log(WRN, TYPE_NET, SHOW_ERRNO,
                       "%s:  with no keepalive, attempt to create socket failed.", fn);
            netcam->sock = -1;
            return -1;
        }
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: with no keepalive, new socket created fd %d",
                   fn, netcam->sock);
        return 0;
    }
    if (netcam->sock != -1) {
        // Already connected: the kept-alive connection carries the next request.
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: re-using socket %d since keepalive is set.", fn,
                   netcam->sock);
        return 1;
    }
    netcam->sock = socket(family, SOCK_STREAM, 0);
    if (netcam->sock < 0) {
        kestal_log(WRN, TYPE_NET, SHOW_ERRNO,
                   "%s: with keepalive set, invalid socket.This could be the first time. "
                   "Creating a new one failed.",
                   fn);
        netcam->sock = -1;
        return -1;
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO,
               "%s: with keepalive set, invalid socket.This could be first time, created "
               "a new one with fd %d",
               fn, netcam->sock);
    netcam->keepalive_thisconn = 0;
    int optval = 0;
    socklen_t optlen = sizeof(optval);
    const char* failed = nullptr;
    if (getsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, &optlen) < 0) {
        failed = "getsockopt()";
    }
    else {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: SO_KEEPALIVE is %s", fn, optval ? "ON" : "OFF");
        optval = 1;
        if (setsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, sizeof(optval)) < 0)
            failed = "setsockopt()";
    }
    if (failed) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: %s", fn, failed);
        netcam_disconnect(netcam);
        return -1;
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: SO_KEEPALIVE set on socket.", fn);
    return 0;
}

// The address of connect_host:connect_port into *server (*server_len its size); 0, or
// -1 (logged unless err_flag).
static int netcam_resolve(netcam_context* netcam, int err_flag, struct sockaddr_storage* server,
                          socklen_t* server_len)
{
    std::string addr;
    struct addrinfo hints = {};
    hints.ai_family = netcam_host_family(netcam->connect_host, &addr);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = getaddrinfo(addr.c_str(), nullptr, &hints, &res);
    if (gai != 0 || !res || res->ai_addrlen > sizeof(*server)) {
        if (!err_flag)
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: getaddrinfo() failed (%s): %s",
                               "netcam_connect", netcam->connect_host, gai_strerror(gai));
        if (res)
            freeaddrinfo(res);
        return -1;
    }
    *server = {};
    memcpy(server, res->ai_addr, res->ai_addrlen);
    *server_len = res->ai_addrlen;
    freeaddrinfo(res);
    const unsigned short port = htons((unsigned short)netcam->connect_port);
    if (server->ss_family == AF_INET6)
        ((struct sockaddr_in6*)server)->sin6_port = port;
    else
        ((struct sockaddr_in*)server)->sin_port = port;
    return 0;
}

int netcam_connect(netcam_context* netcam, int err_flag)
{
    int opened = netcam_open_socket(netcam);
    if (opened != 0)
        return opened > 0 ? 0 : -1;

    // Each failure below is logged where it is seen, and leaves through the one exit
    // at the end, which says which step gave up ("disconnecting netcam (N)", 0: the
    // failure's own line says it all) and closes the socket.
    int step = 0;
    struct sockaddr_storage server;
    socklen_t server_len = 0;
    int flags, rc, pr, so_error = 0;
    socklen_t len = sizeof(so_error);
    if (netcam_resolve(netcam, err_flag, &server, &server_len) < 0) {
        step = 1;
        goto fail;
    }
    flags = fcntl(netcam->sock, F_GETFL, 0);
    if (flags < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: fcntl(1) on socket", __func__);
        goto fail;
    }
    if (fcntl(netcam->sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: fcntl(2) on socket", __func__);
        goto fail;
    }
    rc = connect(netcam->sock, (struct sockaddr*)&server, server_len);
    if (rc < 0 && errno != EINPROGRESS) {
        if (!err_flag)
            netcam_log_limited(netcam->log, ERR, SHOW_ERRNO, "%s: connect() failed (%d)", __func__,
                               errno);
        step = 4;
        goto fail;
    }
    pr = netcam_wait_socket(netcam, POLLOUT, 10000);
    if (pr <= 0) {
        if (!err_flag && pr == 0)
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: timeout on connect()", __func__);
        step = 2;
        goto fail;
    }
    if (getsockopt(netcam->sock, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: getsockopt after connect", __func__);
        goto fail;
    }
    if (so_error) {
        if (!err_flag) {
            errno = so_error;
            netcam_log_limited(netcam->log, ERR, SHOW_ERRNO, "%s: connect returned error",
                               __func__);
        }
        step = 3;
        goto fail;
    }
    rbuf_initialize(netcam);
    return 0;

fail:
    if (step)
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam (%d)", __func__, step);
    netcam_disconnect(netcam);
    return -1;
}

int netcam_recv(netcam_context* netcam, void* buffer, size_t size)
{
    if (netcam->sock < 0)
        return -1;
    long long end = netcam_now_ms() + netcam->timeout.tv_sec * 1000LL +
                    netcam->timeout.tv_usec / 1000;
    bool by_deadline = netcam->io_deadline && netcam->io_deadline < end;
    if (by_deadline)
        end = netcam->io_deadline;
    for (;;) {
        int pr = netcam_wait_socket(netcam, POLLIN, end - netcam_now_ms());
        if (pr == 0 && by_deadline)
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: the camera's answer did not complete in time - giving up on "
                               "this connection",
                               __func__);
        if (pr <= 0)
            return -1;
        ssize_t n = recv(netcam->sock, buffer, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return (int)n;
    }
}

int netcam_send_all(netcam_context* netcam, const char* text, size_t len)
{
    if (netcam->sock < 0)
        return -1;
    // the whole request within the camera's time-out
    const long long end = netcam_now_ms() + netcam->timeout.tv_sec * 1000;
    return netcam_send_fd(netcam->sock, text, len, [netcam, end] {
        long long left = end - netcam_now_ms();
        return left > 0 && netcam_wait_socket(netcam, POLLOUT, left) >= 0;
    });
}
