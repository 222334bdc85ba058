// TCP sockets on the loopback address for the tests and the benchmarks (header-only,
// so that the benchmarks take it without the test library): servers on a port the
// kernel chooses, and clients that connect to them.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt {

// A TCP socket bound to the loopback address (::1 with `ipv6`) on a port the kernel
// chose (bind port 0, read it back), listening with `backlog`, or not listening with 0;
// its port in *port. -1 when a step fails.
inline int listen_local(int* port, int backlog = 8, bool ipv6 = false)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss = {};
    socklen_t len;
    if (ipv6) {
        sockaddr_in6* a = (sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        sockaddr_in* a = (sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    if (bind(fd, (sockaddr*)&ss, len) != 0 || getsockname(fd, (sockaddr*)&ss, &len) != 0 ||
        (backlog > 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? ((sockaddr_in6*)&ss)->sin6_port : ((sockaddr_in*)&ss)->sin_port);
    return fd;
}

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline int free_port()
{
    int port = 0;
    int fd = listen_local(&port, 0);
    if (fd >= 0)
        close(fd);
    return port;
}

// A TCP connection to 127.0.0.1:port, or -1. With `rcvbuf` a small receive buffer, set
// before connecting so that the window is small from the start. With `nonblocking` the
// connection is only started: the socket is returned at once, and whether the server
// takes it (or refuses it) shows on the socket later.
inline int connect_local(int port, int rcvbuf = 0, bool nonblocking = false)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0 && !nonblocking) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace kt
