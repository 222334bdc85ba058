/*
 * Holds the fixed texts of the web control's answers and sends them. Every sender goes through
 * webcontrol_write, which writes to the client's socket or, while a webcontrol_capture exists on
 * the thread, appends to its string. An HTML page is sent in order: send_template_ini_client for
 * header and opening tags, send_template for the content, send_template_end_client for the closing
 * tags. Plain text needs only send_template_ini_client_raw and then send_template_raw. Errors go
 * out through response_client, whose texts bring their own status line. The senders return
 * nothing; failures are only logged.
 */
#include "http/webhttpd_page.h"

#include <cstring>

#include "base/logger.h"
#include "base/version.h"
#include "http/http_socket.h"

// Ends in its own line break, so it can stand between other header lines when the literals are
// joined.
#define KESTAL_HTTPD_SERVER "Server: Kestal-httpd/" KESTAL_VERSION "\r\n"

// No Content-Length is given because the page is sent in pieces; closing the connection marks its
// end. The blank line at the end closes the header, so whatever is written next is body.
static const char ok_response[] =
    "HTTP/1.1 200 OK\r\n" KESTAL_HTTPD_SERVER "Connection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache\r\nCache-Control: private\r\nPragma: no-cache\r\n"
    "Content-type: text/html\r\n\r\n";
static const char ok_response_raw[] =
    "HTTP/1.1 200 OK\r\n" KESTAL_HTTPD_SERVER "Connection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache\r\nCache-Control: private\r\nPragma: no-cache\r\n"
    "Content-type: text/plain\r\n\r\n";
// Closes the tags that the opening templates and the unfinished HTML error texts leave open.
static const char end_template[] = "</body>\n</html>\n";

// The answer being composed on this thread, if any.
static thread_local std::string* capture_to = nullptr;

// The previous target is kept, so captures may nest: the inner one takes the output until it ends,
// then the outer one resumes. They must end in reverse order and on the thread that made them, and
// *out must outlive the capture.
webcontrol_capture::webcontrol_capture(std::string* out) : prev(capture_to) { capture_to = out; }
webcontrol_capture::~webcontrol_capture() { capture_to = prev; }

ssize_t webcontrol_write(int client_socket, const char* data, size_t len)
{
    if (capture_to) {
        // The socket is not touched here. Reporting the full length keeps the senders' checks for
        // short writes quiet.
        capture_to->append(data, len);
        return (ssize_t)len;
    }
    return write_nonblock(client_socket, data, len);
}

// Returns string literals, which the caller must not free or change. `html` chooses between the
// two forms where a text has both; the page openings ignore it.
const char* webcontrol_text(int which, int html)
{
    switch (which) {
    // Carries no status line, because send_template_ini_client puts ok_response in front of it.
    case WEB_INI_TEMPLATE:
        return "<html><head><title>Kestal " KESTAL_VERSION "</title></head>\n<body>\n";
    // The script builds a relative address such as set?name=value from the form fields, so a page
    // opened with this must contain a form `n` with the list `onames` and a form `s` with the
    // field `valor`.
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
    // Answered with status 200, as are the two cases below: the request was understood, but the
    // operation did not succeed. The HTML form leaves body and html open, so that response_client
    // can add the `back` text and the closing tags.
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
    // An unknown `which` gives an empty text rather than null, so the senders can still take its
    // strlen.
    return "";
}

void send_template_ini_client(int client_socket, const char* template_)
{
    size_t a = strlen(ok_response), b = strlen(template_);
    ssize_t n = webcontrol_write(client_socket, ok_response, a);
    // The template follows only a completely sent header. If its write then returns -1, n becomes
    // a - 1, which differs from a + b, so one comparison catches a failure of either write.
    if (n == (ssize_t)a)
        n += webcontrol_write(client_socket, template_, b);
    if (n != (ssize_t)(a + b))
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

void send_template(int client_socket, const char* res)
{
    size_t n = strlen(res);
    // A short write counts as a failure too, but the caller is not told and goes on with the next
    // piece.
    if (webcontrol_write(client_socket, res, n) != (ssize_t)n)
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

void send_template_end_client(int client_socket)
{
    // Only a negative result is noted, at debug level.
    if (webcontrol_write(client_socket, end_template, strlen(end_template)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
}

void send_template_ini_client_raw(int client_socket)
{
    size_t n = strlen(ok_response_raw);
    if (webcontrol_write(client_socket, ok_response_raw, n) != (ssize_t)n)
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: failure write", __func__);
}

// Sends `res` as it stands, without header or markup; the header must have gone out before.
void send_template_raw(int client_socket, const char* res)
{
    if (webcontrol_write(client_socket, res, strlen(res)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
}

// `template_` must bring its own status line and header, so no opening sender may run first. Pass
// `back` with an HTML text whose tags are still open, and null with plain text or a page that is
// already closed.
void response_client(int client_socket, const char* template_, const char* back)
{
    if (webcontrol_write(client_socket, template_, strlen(template_)) < 0)
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: write_nonblock returned value less than zero.",
                   __func__);
    // Reached even when the first write failed, since that is only logged.
    if (back) {
        send_template(client_socket, back);
        send_template_end_client(client_socket);
    }
}
