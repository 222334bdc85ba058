#include "http/webhttpd_origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "http/http_request.h"

namespace {

// Host and port of a URL or a Host header; port -1 when none is given.
struct authority {
    std::string host; // lower case, without brackets or a trailing dot
    int port = -1;
};

// "host", "host:port", "[v6]" or "[v6]:port", after any "user@" part; false when it is
// none of these.
bool parse_authority(const char* p, size_t len, authority* a)
{
    const char* end = p + len;
    for (const char* q = p; q < end; q++)
        if (*q == '@')
            p = q + 1;
    const char* host_end;
    const char* rest;
    if (p < end && *p == '[') {
        const char* close = (const char*)memchr(p, ']', (size_t)(end - p));
        if (!close)
            return false;
        a->host.assign(p + 1, close);
        host_end = close;
        rest = close + 1;
    } else {
        const char* colon = nullptr;
        for (const char* q = p; q < end; q++)
            if (*q == ':')
                colon = q;
        host_end = colon ? colon : end;
        a->host.assign(p, host_end);
        rest = host_end;
    }
    if (rest < end) {
        if (*rest != ':' || rest + 1 == end || end - rest > 6)
            return false;
        int port = 0;
        for (const char* q = rest + 1; q < end; q++) {
            if (!isdigit((unsigned char)*q))
                return false;
            port = port * 10 + (*q - '0');
        }
        if (port > 65535)
            return false;
        a->port = port;
    }
    for (char& c : a->host)
        c = (char)tolower((unsigned char)c);
    if (!a->host.empty() && a->host.back() == '.')
        a->host.pop_back();
    if (a->host.empty())
        return false;
    for (char c : a->host)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_' && c != ':')
            return false;
    return true;
}

// The site of an Origin or Referer ("http://host:port/..."), with the port of its
// scheme when none is given; false for anything but an http or https address.
bool parse_site(const char* v, size_t len, authority* a)
{
    const char* end = v + len;
    const char* sep = (const char*)memmem(v, len, "://", 3);
    if (!sep)
        return false;
    std::string scheme(v, sep);
    int default_port;
    if (strcasecmp(scheme.c_str(), "http") == 0)
        default_port = 80;
    else if (strcasecmp(scheme.c_str(), "https") == 0)
        default_port = 443;
    else
        return false;
    const char* from = sep + 3;
    const char* to = from;
    while (to < end && *to != '/' && *to != '?' && *to != '#')
        to++;
    if (!parse_authority(from, (size_t)(to - from), a))
        return false;
    if (a->port < 0)
        a->port = default_port;
    return true;
}

bool is_loopback(const std::string& host)
{
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6) ||
               (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    return false;
}

// Whether the address text `host` is `sa`'s address (IPv4-mapped forms match too).
bool same_address(const std::string& host, const sockaddr* sa)
{
    if (!sa)
        return false;
    unsigned char want[16];
    int wlen;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), want) == 1) {
        wlen = 4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            memcpy(want, a6.s6_addr + 12, 4);
            wlen = 4;
        } else {
            memcpy(want, a6.s6_addr, 16);
            wlen = 16;
        }
    } else {
        return false;
    }
    if (sa->sa_family == AF_INET)
        return wlen == 4 && memcmp(want, &((const sockaddr_in*)sa)->sin_addr, 4) == 0;
    if (sa->sa_family == AF_INET6) {
        const in6_addr& h = ((const sockaddr_in6*)sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&h))
            return wlen == 4 && memcmp(want, h.s6_addr + 12, 4) == 0;
        return wlen == 16 && memcmp(want, h.s6_addr, 16) == 0;
    }
    return false;
}

bool is_address(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Whether the address text is one of the machine's interface addresses.
bool machine_address(const std::string& host)
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = all; i && !found; i = i->ifa_next)
        found = i->ifa_addr && same_address(host, i->ifa_addr);
    freeifaddrs(all);
    return found;
}

// Whether `host` is in the webcontrol_hosts text (or that holds "*").
bool listed(const std::string& host, const char* hosts)
{
    if (!hosts)
        return false;
    const char* p = hosts;
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        if (p == start)
            continue;
        if (p - start == 1 && *start == '*')
            return true;
        authority a;
        if (parse_authority(start, (size_t)(p - start), &a) && a.host == host)
            return true;
    }
    return false;
}

// A name or address this server answers for.
bool name_allowed(const std::string& host, const char* hosts, const sockaddr* local)
{
    if (host == "localhost" || listed(host, hosts))
        return true;
    if (is_address(host))
        return is_loopback(host) || same_address(host, local) || machine_address(host);
    char own[256] = "";
    if (gethostname(own, sizeof(own) - 1) == 0 && own[0] && strcasecmp(own, host.c_str()) == 0)
        return true;
    return false;
}

// A header value as it may be shown in the log or an answer: printable characters
// that are neither markup nor quotes, at most 120 of them.
std::string shown(const char* v, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len && out.size() < 120; i++) {
        char c = v[i];
        bool plain = isalnum((unsigned char)c) || strchr(".-_:/[]?=%+,;@~#", c);
        out += plain ? c : '?';
    }
    return out;
}

// Whether the site a page came from (`from`) is the site the request names.
bool same_site(const authority& from, const char* request, const char* hosts,
               const sockaddr* local, int port)
{
    size_t hlen = 0;
    const char* h = http_header(request, "Host", &hlen);
    authority host;
    if (h && hlen && parse_authority(h, hlen, &host)) {
        if (from.host != host.host)
            return false;
        // Without a port the Host names the default port of whichever scheme the page
        // used (a proxy in front may speak https).
        return host.port < 0 ? (from.port == 80 || from.port == 443) : from.port == host.port;
    }
    return name_allowed(from.host, hosts, local) && from.port == port;
}

} // namespace

bool webcontrol_host_allowed(const char* request, const char* hosts, const sockaddr* local,
                             std::string* host)
{
    size_t len = 0;
    const char* v = http_header(request, "Host", &len);
    host->clear();
    if (!v || len == 0)
        return true; // HTTP/1.0 clients and scripts may send none
    *host = shown(v, len);
    authority a;
    return parse_authority(v, len, &a) && name_allowed(a.host, hosts, local);
}

bool webcontrol_foreign_site(const char* request, const char* hosts, const sockaddr* local,
                             int port, std::string* why)
{
    size_t len = 0;
    const char* v = http_header(request, "Sec-Fetch-Site", &len);
    if (v && ((len == 10 && strncasecmp(v, "cross-site", 10) == 0) ||
              (len == 9 && strncasecmp(v, "same-site", 9) == 0))) {
        *why = "Sec-Fetch-Site: " + shown(v, len);
        return true;
    }
    for (const char* name : {"Origin", "Referer"}) {
        v = http_header(request, name, &len);
        if (!v || len == 0)
            continue;
        authority from;
        if (!parse_site(v, len, &from) || !same_site(from, request, hosts, local, port)) {
            *why = std::string(name) + ": " + shown(v, len);
            return true;
        }
    }
    return false;
}
