#include "http/webhttpd.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/logger.h"
#include "http/stream_auth.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_metrics.h"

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

// ---- the web control server ----

bool webcontrol_has_auth = false;

#define KESTAL_HTTPD_SERVER "Server: Kestal-httpd/" KESTAL_VERSION "\r\n"

static const char ok_response[] =
    "HTTP/1.1 200 OK\r\n" KESTAL_HTTPD_SERVER "Connection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache\r\nCache-Control: private\r\nPragma: no-cache\r\n"
    "Content-type: text/html\r\n\r\n";
static const char ok_response_raw[] =
    "HTTP/1.1 200 OK\r\n" KESTAL_HTTPD_SERVER "Connection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache\r\nCache-Control: private\r\nPragma: no-cache\r\n"
    "Content-type: text/plain\r\n\r\n";
static const char end_template[] = "</body>\n</html>\n";

const char* webcontrol_text(int which, int html)
{
    switch (which) {
    case WEB_INI_TEMPLATE:
        return "<html><head><title>Kestal " KESTAL_VERSION "</title></head>\n<body>\n";
    case WEB_SET_TEMPLATE:
        return "<html><head><script language='javascript'>function show() "
               "{top.location.href='set?'+document.n.onames.options[document.n.onames."
               "selectedIndex].value+'='+document.s.valor.value;}</script>\n<title>Kestal "
               KESTAL_VERSION "</title>\n</head><body>\n";
    case WEB_BAD_REQUEST:
        return html ? "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Bad Request</h1>\n<p>The server did not understand your "
                      "request.</p>\n</body>\n</html>\n"
                    : "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request";
    case WEB_BAD_METHOD:
        return html ? "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/html\r\n\r\n"
                      "<html>\n<body>\n<h1>Method Not Implemented</h1>\n<p>The method is not "
                      "implemented by this server.</p>\n</body>\n</html>\n"
                    : "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/plain\r\n\r\n"
                      "Method Not Implemented\n";
    case WEB_REQUEST_AUTH:
        return "HTTP/1.0 401 Authorization Required\r\n"
               "WWW-Authenticate: Basic realm=\"Kestal Security Access\"\r\n";
    case WEB_NOT_FOUND:
        return html ? "HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Not Found</h1>\n<p>The requested URL was not found on the "
                      "server.</p>\n</body>\n</html>\n"
                    : "HTTP/1.0 404 Not Found\r\nContent-type: text/plain\r\n\r\nNot Found";
    case WEB_NOT_VALID:
        return html ? "HTTP/1.0 404 Not Valid\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Not Valid</h1>\n<p>The requested URL is not valid.</p>\n</body>\n"
                      "</html>\n"
                    : "HTTP/1.0 404 Not Valid\r\nContent-type: text/plain\r\n\r\nThe requested "
                      "URL is not valid.";
    case WEB_NOT_VALID_COMMAND:
        return html ? "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/html\r\n\r\n<html>\n"
                      "<body>\n<h1>Not Valid Command</h1>\n<p>The requested URL is not valid "
                      "Command.</p>\n</body>\n</html>\n"
                    : "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/plain\n\nNot Valid "
                      "Command\n";
    case WEB_NOT_VALID_SYNTAX:
        return html ? "HTTP/1.0 404 Not Valid Syntax\r\nContent-type: text/html\r\n\r\n<html>\n"
                      "<body>\n<h1>Not Valid Syntax</h1>\n</body>\n</html>\n"
                    : "HTTP/1.0 404 Not Valid Syntax\r\nContent-type: text/plain\r\n\r\nNot Valid "
                      "Syntax\n";
    case WEB_NOT_TRACK:
        return html ? "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Tracking Not Enabled</h1>\n"
                    : "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTracking Not Enabled";
    case WEB_TRACK_ERROR:
        return html ? "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Track Error</h1>\n"
                    : "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTrack Error";
    case WEB_ERROR_VALUE:
        return html ? "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Value Error</h1>\n"
                    : "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error";
    case WEB_FORBIDDEN:
        return html ? "HTTP/1.0 403 Forbidden\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n"
                      "<h1>Forbidden</h1>\n"
                    : "HTTP/1.0 403 Forbidden\r\nContent-type: text/plain\r\n\r\n";
    }
    return "";
}

static bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p = {fd, events, 0};
    for (;;) {
        int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

ssize_t read_nonblock(int fd, void* buf, ssize_t size)
{
    if (!wait_fd(fd, POLLIN, NONBLOCK_TIMEOUT * 1000))
        return -1;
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
        if (!wait_fd(fd, POLLOUT, NONBLOCK_TIMEOUT * 1000))
            break;
        ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done == 0 && size > 0 ? -1 : (ssize_t)done;
}

void send_template_ini_client(int client_socket, const char* template_)
{
    size_t a = strlen(ok_response), b = strlen(template_);
    ssize_t n = write_nonblock(client_socket, ok_response, a);
    if (n == (ssize_t)a)
        n += write_nonblock(client_socket, template_, b);
    if (n != (ssize_t)(a + b))
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

void send_template(int client_socket, const char* res)
{
    size_t n = strlen(res);
    if (write_nonblock(client_socket, res, n) != (ssize_t)n)
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

void send_template_end_client(int client_socket)
{
    if (write_nonblock(client_socket, end_template, strlen(end_template)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
}

void send_template_ini_client_raw(int client_socket)
{
    size_t n = strlen(ok_response_raw);
    if (write_nonblock(client_socket, ok_response_raw, n) != (ssize_t)n)
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

void send_template_raw(int client_socket, const char* res)
{
    if (write_nonblock(client_socket, res, strlen(res)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
}

void response_client(int client_socket, const char* template_, const char* back)
{
    if (write_nonblock(client_socket, template_, strlen(template_)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
    if (back) {
        send_template(client_socket, back);
        send_template_end_client(client_socket);
    }
}

static long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

unsigned int read_client(int client, context** list, const char* userpass)
{
    const char* who = "read_client";
    int html = list[0]->conf.webcontrol_html_output ? 1 : 0;
    char buffer[WEBCONTROL_REQUEST_MAX + 1] = {};
    long deadline = monotonic_ms() + WEBCONTROL_REQUEST_SECONDS * 1000;

    ssize_t nread = read_nonblock(client, buffer, WEBCONTROL_REQUEST_MAX);
    if (nread <= 0) {
        kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: kestal-httpd First Read Error", who);
        return 1;
    }
    buffer[nread] = '\0';

    char method[10] = "", url[512] = "", protocol[10] = "";
    if (sscanf(buffer, "%9s %511s %9s", method, url, protocol) != 3) {
        response_client(client, webcontrol_text(WEB_BAD_REQUEST, html), nullptr);
        return 1;
    }

    // The rest of the headers, bounded by the buffer and by one deadline for the whole
    // request, so that a client sending a byte at a time cannot hold the server.
    while (!strstr(buffer, "\r\n\r\n") && nread < WEBCONTROL_REQUEST_MAX) {
        if (monotonic_ms() > deadline) {
            kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: kestal-httpd READ give up!", who);
            return 1;
        }
        ssize_t r = read_nonblock(client, buffer + nread, WEBCONTROL_REQUEST_MAX - nread);
        if (r == 0)
            break;
        if (r < 0) {
            kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: kestal-httpd READ give up!", who);
            return 1;
        }
        nread += r;
        buffer[nread] = '\0';
    }
    if (!strstr(buffer, "\r\n\r\n") && nread >= WEBCONTROL_REQUEST_MAX)
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: kestal-httpd End buffer reached waiting for buffer ending", who);

    if (strcmp(protocol, "HTTP/1.0") != 0 && strcmp(protocol, "HTTP/1.1") != 0) {
        response_client(client, webcontrol_text(WEB_BAD_REQUEST, html), nullptr);
        return 1;
    }
    if (strcmp(method, "GET") != 0) {
        response_client(client, webcontrol_text(WEB_BAD_METHOD, html), nullptr);
        return 1;
    }
    // The credentials are taken from the Authorization header line only and compared
    // in constant time; they are never logged.
    if (userpass && *userpass && stream_basic_check(buffer, userpass) != 1) {
        explicit_bzero(buffer, sizeof(buffer));
        response_client(client, webcontrol_text(WEB_REQUEST_AUTH, html), nullptr);
        return 1;
    }
    explicit_bzero(buffer, sizeof(buffer));
    if (webcontrol_is_metrics(url)) {
        webcontrol_send_metrics(client);
        return 1;
    }
    return handle_get(client, url, list);
}

// The listening socket for the web control, with the server's own messages; -1 when
// no address could be bound.
static int httpd_bind(context* main_cnt)
{
    const char* who = "httpd_run";
    char portnumber[10];
    snprintf(portnumber, sizeof(portnumber), "%u", (unsigned int)main_cnt->conf.webcontrol_port);
    addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = main_cnt->conf.ipv6_enabled ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(main_cnt->conf.webcontrol_localhost ? "localhost" : nullptr, portnumber,
                         &hints, &found);
    if (rc != 0) {
        kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: getaddrinfo() for httpd socket failed: %s", who,
                   gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_free> list(found);
    char hbuf[1025] = "", sbuf[NI_MAXSERV] = "";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        getnameinfo(ai->ai_addr, ai->ai_addrlen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        const char* fam = ai->ai_family == AF_INET ? "IPV4" : "IPV6";
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd testing : %s addr: %s port: %s", who,
                   fam, hbuf, sbuf);
        if (sd >= 0) {
            int yes = 1;
            setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            if (bind(sd, ai->ai_addr, ai->ai_addrlen) == 0) {
                kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd Bound : %s addr: %s port: %s",
                           who, fam, hbuf, sbuf);
                list.reset();
                if (listen(sd, 10) != 0) {
                    kestal_log(CRT, TYPE_STR, SHOW_ERRNO,
                               "%s: kestal-httpd ERROR listen() [interface %s port %s]", who, hbuf,
                               sbuf);
                    close(sd);
                    return -1;
                }
                kestal_log(NTC, TYPE_STR, NO_ERRNO,
                           "%s: kestal-httpd/" KESTAL_VERSION " running, accepting connections",
                           who);
                kestal_log(NTC, TYPE_STR, NO_ERRNO,
                           "%s: kestal-httpd: waiting for data on %s port TCP %s", who, hbuf, sbuf);
                return sd;
            }
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO,
                       "%s: kestal-httpd failed bind() interface %s / port %s, retrying", who, hbuf,
                       sbuf);
            close(sd);
        }
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO,
                   "%s: kestal-httpd socket failed interface %s / port %s, retrying", who, hbuf,
                   sbuf);
    }
    kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: kestal-httpd ERROR bind() [interface %s port %s]",
               who, hbuf, sbuf);
    return -1;
}

void httpd_run(context** cnt)
{
    const char* who = "httpd_run";
    pthread_mutex_t httpd_mutex;
    pthread_mutex_init(&httpd_mutex, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Event commands are reaped by the daemon's own SIGCHLD handler, which also lets it
    // wait for the commands it runs; so SIGCHLD keeps its disposition here.

    int sd = httpd_bind(cnt[0]);
    if (sd < 0) {
        pthread_mutex_destroy(&httpd_mutex);
        return;
    }
    // The credentials are read once: changing them needs a restart.
    std::string userpass;
    if (cnt[0]->conf.webcontrol_authentication)
        userpass = (const char*)cnt[0]->conf.webcontrol_authentication;
    webcontrol_has_auth = !userpass.empty();

    unsigned int client_sent_quit_message = 1;
    while (client_sent_quit_message) {
        int client = -1;
        if (wait_fd(sd, POLLIN, 1000))
            client = accept4(sd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (!cnt[0] || cnt[0]->webcontrol_finish) {
                kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd - Finishing", who);
                break;
            }
            continue;
        }
        pthread_mutex_lock(&httpd_mutex);
        client_sent_quit_message = read_client(client, cnt, userpass.c_str());
        pthread_mutex_unlock(&httpd_mutex);
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd - Read from client", who);
        close(client);
    }
    explicit_bzero(userpass.data(), userpass.size());
    close(sd);
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd Closing", who);
    pthread_mutex_destroy(&httpd_mutex);
}

void* kestal_web_control(void* arg)
{
    context** list = (context**)arg;
    httpd_run(list);
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    list[0]->webcontrol_running = 0;
    pthread_mutex_unlock(&global_lock);
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd thread exit", "kestal_web_control");
    return nullptr;
}
