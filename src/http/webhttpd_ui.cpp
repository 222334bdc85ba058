#include "http/webhttpd_ui.h"

#include <string.h>

#include "base/version.h"

namespace {

// What the page may load: its own files and the API on this port, the pictures of
// the cameras' streams (on ports of their own, so from any origin), nothing else; it
// may not be framed by another page.
const char security_headers[] =
    "Content-Security-Policy: default-src 'self'; img-src 'self' data: blob: http: https:; "
    "media-src 'self' blob:; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

std::string head(const char* status, const char* type, size_t length, const char* extra)
{
    return std::string("HTTP/1.1 ") + status + "\r\nServer: Kestal-httpd/" KESTAL_VERSION
           "\r\nConnection: close\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + extra + security_headers + "\r\n";
}

} // namespace

bool webcontrol_is_ui(const char* url)
{
    return strncmp(url, "/ui", 3) == 0 && (url[3] == '\0' || url[3] == '/' || url[3] == '?');
}

std::string webcontrol_ui_answer(const char* url)
{
    std::string path = url + 3;
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty())
        return head("301 Moved Permanently", "text/plain", 0, "Location: /ui/\r\n");
    path.erase(0, 1);
    if (path.empty())
        path = "index.html";
    for (const ui_file* f = ui_files; f->path; f++) {
        if (path != f->path)
            continue;
        // Asked again at each load, so that a new release of the daemon is seen at once.
        return head("200 OK", f->type, f->size, "Cache-Control: no-cache\r\n") +
               std::string((const char*)f->data, f->size);
    }
    const char text[] = "There is no such file of the page.\n";
    return head("404 Not Found", "text/plain; charset=utf-8", sizeof(text) - 1, "") + text;
}
