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
#include "http/http_socket.h"
#include "http/stream_auth.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_metrics.h"
#include "http/webhttpd_page.h"


// ---- the web control server ----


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

// The web control's own messages while it binds.
static const http_bind_texts httpd_texts = {
    "httpd_run",
    SHOW_ERRNO,
    "%s: getaddrinfo() for httpd socket failed: %s",
    true,
    "%s: kestal-httpd testing : %s addr: %s port: %s",
    "%s: kestal-httpd Bound : %s addr: %s port: %s",
    "%s: kestal-httpd ERROR listen() [interface %s port %s]",
    ERR,
    "%s: kestal-httpd failed bind() interface %s / port %s, retrying",
    "%s: kestal-httpd socket failed interface %s / port %s, retrying",
    "%s: kestal-httpd ERROR bind() [interface %s port %s]",
};

// The listening socket for the web control; -1 when no address could be bound.
static int httpd_bind(context* main_cnt)
{
    int sd = http_listen(main_cnt->conf.webcontrol_localhost ? "localhost" : nullptr,
                         main_cnt->conf.webcontrol_port, main_cnt->conf.ipv6_enabled,
                         httpd_texts);
    if (sd < 0)
        return -1;
    kestal_log(NTC, TYPE_STR, NO_ERRNO,
               "%s: kestal-httpd/" KESTAL_VERSION " running, accepting connections",
               httpd_texts.who);
    // the address and port as the system has them
    char hbuf[NI_MAXHOST] = "", sbuf[NI_MAXSERV] = "";
    sockaddr_storage addr = {};
    socklen_t len = sizeof(addr);
    if (getsockname(sd, (sockaddr*)&addr, &len) == 0)
        getnameinfo((sockaddr*)&addr, len, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                    NI_NUMERICHOST | NI_NUMERICSERV);
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd: waiting for data on %s port TCP %s",
               httpd_texts.who, hbuf, sbuf);
    return sd;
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
        if (http_wait(sd, POLLIN, 1000))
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
