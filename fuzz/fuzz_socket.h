// Shared by the fuzz targets whose reader reads from a socket: the log kept quiet, and a
// socket pair whose reading end holds the whole input followed by end of stream.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"

// Inputs above this are skipped: the whole input must fit the socket's buffer.
constexpr size_t FEED_MAX = 128 * 1024;

// Only emergencies are logged, once for the whole run.
inline void fuzz_quiet_log()
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
}

// Fills sv (sv[0] to read, sv[1] the peer, its writing side shut) with the input; 0, or
// -1 when no socket pair could be made.
inline int fuzz_socket_fed(const uint8_t* data, size_t size, int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return -1;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    shutdown(sv[1], SHUT_WR);
    return 0;
}
