// The web control's /metrics page: the counters of every camera and of the process in
// the Prometheus text format, without the control's HTML or text templates.
#include <string.h>

#include <cstdio>
#include <string>

#include "base/logger.h"
#include "base/metrics.h"
#include "http/http_socket.h"
#include "http/webhttpd_metrics.h"
#include "http/webhttpd_page.h"

bool webcontrol_is_metrics(const char* url)
{
    static const char path[] = "/metrics";
    return strncmp(url, path, sizeof(path) - 1) == 0 &&
           (url[sizeof(path) - 1] == '\0' || url[sizeof(path) - 1] == '?');
}

void webcontrol_send_metrics(int client)
{
    const std::string body = metrics_render();
    char head[512];
    int n = snprintf(head, sizeof(head),
                     "HTTP/1.1 200 OK\r\nServer: Kestal-httpd/" KESTAL_VERSION "\r\n"
                     "Connection: close\r\nCache-Control: no-cache\r\n"
                     "Content-Type: %s\r\nContent-Length: %zu\r\n\r\n",
                     METRICS_CONTENT_TYPE, body.size());
    if (webcontrol_write(client, head, (size_t)n) != (ssize_t)n ||
        webcontrol_write(client, body.data(), body.size()) != (ssize_t)body.size())
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failed to send the metrics page",
                   "webcontrol_send_metrics");
}
