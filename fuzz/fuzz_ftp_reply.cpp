// FTP server replies of any content: the control connection's reply reader takes
// reply after reply until the text ends.
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/logger.h"
#include "netcam/netcam_ftp.h"

// Inputs above this are skipped: the whole input must fit the socket's buffer.
constexpr size_t FEED_MAX = 128 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
    if (size > FEED_MAX)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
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

    ftp_context* ctxt = ftp_new_context();
    ctxt->control_file_desc = sv[0];
    ctxt->reply_timeout_ms = 50;
    for (int i = 0; i < 256 && ftp_get_response(ctxt) > 0; i++)
        ;
    ftp_free_context(ctxt); // closes sv[0]
    close(sv[1]);
    return 0;
}
