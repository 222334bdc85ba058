// Fuzzes what a stream client sends before it is admitted: the request reader over a
// real socket pair, the request line, the header lines, and the Basic and Digest
// Authorization checks.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/logger.h"
#include "http/http_request.h"
#include "http/stream.h"
#include "http/stream_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] { set_log_level(EMG); return true; }();
    (void)once;
    if (size > 4096)
        return 0;

    // The reader: the client's bytes, then end of stream; what the reader answers is
    // discarded by the peer.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        struct timeval tv = {0, 100000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (size)
            send(sv[1], data, size, MSG_NOSIGNAL);
        shutdown(sv[1], SHUT_WR);
        char buf[1024];
        char uri[512];
        if (read_http_request(sv[0], buf, sizeof(buf), uri, sizeof(uri)) == 1) {
            stream_basic_check(buf, "user:pass");
            stream_digest_check(buf, "user", "pass", "0123456789abcdef", uri);
        }
        close(sv[0]);
        close(sv[1]);
    }

    // The checks on the whole text, beyond what the reader would keep.
    std::string text((const char*)data, size);
    text = text.c_str(); // up to the first zero, as the reader's buffer is read
    char uri[512];
    http_parse_request(text.c_str(), uri, sizeof(uri));
    stream_basic_check(text.c_str(), "user:pass");
    stream_basic_check(text.c_str(), "");
    stream_digest_check(text.c_str(), "user", "pass", "0123456789abcdef", "/");
    size_t len = 0;
    http_header(text.c_str(), "Host", &len);
    http_authorization(text.c_str(), "Digest", &len);
    http_headers_end((const char*)data, size);
    return 0;
}
