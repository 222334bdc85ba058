#include "http/webhttpd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/logger.h"

namespace {
struct addrinfo_free {
    void operator()(addrinfo* a) const { if (a) freeaddrinfo(a); }
};
} // namespace

int http_bindsock(int port, int local, int ipv6_enabled)
{
    const char* who = "http_bindsock";
    char portnumber[10];
    snprintf(portnumber, sizeof(portnumber), "%u", (unsigned int)port);

    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ipv6_enabled ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* found = nullptr;
    int rc = getaddrinfo(local ? "localhost" : nullptr, portnumber, &hints, &found);
    if (rc != 0) {
        kestal_log(CRT, TYPE_STR, NO_ERRNO, "%s: getaddrinfo() for kestal-stream socket failed: %s",
                   who, gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_free> list(found);

    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        char hbuf[NI_MAXHOST] = "", sbuf[NI_MAXSERV] = "";
        getnameinfo(ai->ai_addr, ai->ai_addrlen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        if (sd >= 0) {
            int yes = 1;
            setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-stream testing : %s addr: %s port: %s",
                       who, ai->ai_family == AF_INET ? "IPV4" : "IPV6", hbuf, sbuf);
            if (bind(sd, ai->ai_addr, ai->ai_addrlen) == 0) {
                kestal_log(NTC, TYPE_STR, NO_ERRNO,
                           "%s: kestal-stream Bound : %s addr: %s port: %s", who,
                           ai->ai_family == AF_INET ? "IPV4" : "IPV6", hbuf, sbuf);
                list.reset();
                if (listen(sd, 10) != 0) {
                    kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream listen() ERROR", who);
                    close(sd);
                    return -1;
                }
                return sd;
            }
            kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream bind() failed, retrying", who);
            close(sd);
        }
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream socket failed, retrying", who);
    }

    kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream creating socket/bind ERROR", who);
    return -1;
}
