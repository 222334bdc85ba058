// The HTTP client of network cameras: the request built from netcam_url, the request
// with its paced attempts, header lines and their fields, and the response and part
// headers, which set the kind of stream, its boundary, the picture length and
// keep-alive. Called by netcam.cpp (set-up and reconnects) and the picture readers
// (netcam_http_pictures.cpp). The connection is in netcam_conn.cpp, the buffered
// reader and chunked decoder in netcam_chunked.cpp, the picture readers in
// netcam_http_pictures.cpp.
#include "netcam/netcam_http_request.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_jpeg.h"

// Each template stops after the User-Agent line without the empty line that ends a request,
// because netcam_http_build_url still adds the Connection line and, when there are credentials,
// the Authorization line before it closes the header.
static const char* connect_req_http10 =
    "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Kestal-netcam/" KESTAL_VERSION "\r\n";
static const char* connect_req_http11 =
    "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Kestal-netcam/" KESTAL_VERSION "\r\n";
static const char* connect_req_keepalive = "Connection: Keep-Alive\r\n";
static const char* connect_req_close = "Connection: close\r\n";
static const char* connect_auth_req = "Authorization: Basic %s\r\n";

// Longest header line kept; a longer one comes back cut, the rest as further lines.
static const size_t HEADER_LINE_MAX = 64 * 1024;
// Whole response or part header: its lines together, and the time it may take.
static const size_t HEADER_BLOCK_MAX = 64 * 1024;
static const int HEADER_TIME_MS = 10000;
// netcam_http_request: pause between attempts, and the time after which no further
// attempt is started.
static const int REQUEST_PAUSE_MS = 1000;
static const int REQUEST_BUDGET_MS = 20000;

// ---- requests ----

int netcam_http_build_url(netcam_context* netcam, url_t* url)
{
    context* cnt = netcam->cnt;
    netcam->response = new rbuf();
    rbuf_initialize(netcam);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Netcam has flags: HTTP/1.0: %s HTTP/1.1: %s Keep-Alive %s.",
               __func__, netcam->connect_http_10 ? "1" : "0", netcam->connect_http_11 ? "1" : "0",
               netcam->connect_keepalive ? "ON" : "OFF");

    // The configured netcam_userpass wins over the user and password in the URL. With neither,
    // auth stays empty and the request carries no Authorization line.
    const char* userpass = nullptr;
    if (cnt && cnt->conf.netcam_userpass)
        userpass = cnt->conf.netcam_userpass;
    else if (url->userpass)
        userpass = url->userpass;
    std::string auth;
    if (userpass) {
        size_t len = strlen(userpass);
        // Base64 gives four characters for every started group of three bytes, and one more byte
        // holds the terminator: for 10 bytes that is 4 * 4 + 1 = 17.
        std::string encoded(4 * ((len + 2) / 3) + 1, '\0');
        base64_encode(userpass, encoded.data(), len);
        char line[8192];
        snprintf(line, sizeof(line), connect_auth_req, encoded.c_str());
        auth = line;
        std::fill(encoded.begin(), encoded.end(), '\0');
    }

    // A proxy needs the absolute URL as the request target, the camera itself only the path. A
    // port of 0 is left out of the URL, and an empty or absent path asked of the camera directly
    // becomes "/".
    std::string target;
    if (cnt && cnt->conf.netcam_proxy) {
        char buf[8192];
        if (url->port)
            snprintf(buf, sizeof(buf), "http://%s:%d%s", url->host, url->port,
                     url->path ? url->path : "");
        else
            snprintf(buf, sizeof(buf), "http://%s%s", url->host, url->path ? url->path : "");
        target = buf;
        // This has to come before the Connection line is chosen below, since that choice reads
        // connect_keepalive.
        netcam_keepalive_off(netcam);
        kestal_log(NTC, TYPE_NET, NO_ERRNO,
                   "%s: Removed netcam_keepalive flag due to proxy set.Proxy is incompatible "
                   "with Keep-Alive.",
                   __func__);
    }
    else {
        target = url->path && url->path[0] ? url->path : "/";
    }

    const char* tmpl = netcam->connect_http_11 ? connect_req_http11 : connect_req_http10;
    std::string req;
    {
        // The room is enough for the whole line: the two "%s" of the template are counted although
        // they are replaced, which leaves four bytes over besides the terminator.
        size_t n = strlen(tmpl) + target.size() + strlen(netcam->connect_host) + 1;
        std::string first(n, '\0');
        snprintf(first.data(), n, tmpl, target.c_str(), netcam->connect_host);
        // Assigning through c_str() drops the unused zero bytes at the end of first. Copying the
        // string whole would leave them in the middle of the request, and strlen at sending time
        // would stop there.
        req = first.c_str();
    }
    req += netcam->connect_keepalive ? connect_req_keepalive : connect_req_close;
    // The copy for the log has asterisks where the credentials would be. It is built before auth
    // is appended to req, so the real line does not get into it.
    std::string shown = req + (auth.empty() ? "" : "Authorization: Basic ********\r\n") + "\r\n";
    req += auth;
    req += "\r\n";
    // The request is kept for the life of the connection settings, not for one use:
    // netcam_read_first_header sends it again for each new answer, and netcam_log_http_status
    // reads the target back out of it.
    free(netcam->connect_request);
    netcam->connect_request = mystrdup(req.c_str());
    std::fill(auth.begin(), auth.end(), '\0');

    // Everything needed from url has been copied into the request by now; the caller must not use
    // its strings after this call.
    netcam_url_free(url);
    kestal_log(INF, TYPE_NET, NO_ERRNO,
               "%s: Camera connect string is ''%s'' End of camera connect string.", __func__,
               shown.c_str());
    return 0;
}

// Connects, sends the request and reads the answer's header, in up to five attempts. Only a failed
// header read is tried again: a failed connect ends the loop, and an HTTP status returns at once.
// On 0 the connection is open and the reader stands at the body; after a failed header read it has
// been closed.
int netcam_http_request(netcam_context* netcam)
{
    // The budget is checked before an attempt starts, not during one. If each attempt connects at
    // once and then uses up the 10 s for its header, the second starts at about 11 s and ends at
    // about 21 s; that is past 20 s, so there is no third.
    long long t0 = netcam_now_ms();
    for (int ix = 0; ix < 5; ix++) {
        // Attempts are paced, and a camera that keeps each one waiting gets no more
        // than the budget: the camera thread must not stall on it.
        if (ix > 0 && (netcam_now_ms() - t0 > REQUEST_BUDGET_MS ||
                       netcam_sleep(netcam, REQUEST_PAUSE_MS) < 0))
            break;
        if (netcam_finishing(netcam))
            break;
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: about to try to connect, time #%d", __func__, ix);
        if (netcam_connect(netcam, 0) < 0) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "Failed to open camera - check your config and that netcamera is "
                               "online");
            break;
        }
        const int first = netcam_read_first_header(netcam);
        if (first >= 0 && !netcam_http_status(first))
            return 0;
        // What is left of a failed answer must not be taken for the start of the next one, so the
        // connection goes before another attempt as well as before giving up.
        netcam_disconnect(netcam);
        // The camera answered, and its status has been explained: what follows the
        // status is no picture, and asking again at once gets the same answer.
        if (netcam_http_status(first))
            return -1;
        netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error reading first header - re-trying",
                           __func__);
    }
    if (!netcam_finishing(netcam))
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: Failed to read first camera header - giving up for now",
                           __func__);
    return -1;
}

// Reads one header line, byte by byte, into a buffer from mymalloc. The caller owns *hdr and frees
// it whatever the result, as a failure also hands over the part read so far. White space at the
// end is trimmed, so the line that closes a header, "\r\n", comes back as an empty string; callers
// look for that to find the end.
int header_get(netcam_context* netcam, char** hdr, header_get_flags flags)
{
    rbuf* r = netcam->response;
    size_t bufsize = 80;
    char* s = (char*)mymalloc(bufsize);
    size_t i = 0;
    // every exit hands over the line as far as it was read
    auto done = [&](int result) {
        s[i] = '\0';
        *hdr = s;
        return result;
    };
    // A peek result of 0 means the data ended and a negative one that reading failed. The raw
    // value stays in r->ret for whoever needs to tell more than HG_EOF from HG_ERROR.
    auto read_failed = [&](int res) {
        r->ret = res;
        return done(res == 0 ? HG_EOF : HG_ERROR);
    };
    for (;;) {
        // One byte is kept free for the terminator. The limit is compared with the buffer before
        // it grows: sizes run 80, 160 and so on to 40960, which is still below 65536, so the last
        // size is 81920 and a line is cut after 81919 characters. The rest stays in the reader for
        // the next call.
        if (i + 1 >= bufsize) {
            if (bufsize >= HEADER_LINE_MAX)
                return done(HG_OK);
            bufsize *= 2;
            s = (char*)myrealloc(s, bufsize, "header_get");
        }
        char ch;
        int res = rbuf_peek(netcam, &ch);
        if (res <= 0)
            return read_failed(res);
        // The peek leaves the byte in the reader; these two steps consume it and must go together,
        // or position and count no longer agree.
        r->buffer_pos++;
        r->buffer_left--;
        if (ch == '\n') {
            if (i == 0)
                return done(HG_OK);
            // After a lone "\r" the header is over and the next byte belongs to the body. Looking
            // at it for a continuation could wait for data the camera has not sent yet, or take
            // picture data for header text.
            if (!(flags & HG_NO_CONTINUATIONS) && !(i == 1 && s[0] == '\r')) {
                char next;
                int pr = rbuf_peek(netcam, &next);
                if (pr <= 0)
                    return read_failed(pr);
                // A line that starts with a blank continues the one before. Only the line feed is
                // stored here; the blank is still in the reader and follows on the next pass. So
                // "multipart/mixed;" with "boundary=b" on an indented second line comes back as
                // one line that holds both.
                if (next == ' ' || next == '\t') {
                    s[i++] = '\n';
                    continue;
                }
            }
            while (i > 0 && strchr(" \t\r\n", s[i - 1]))
                i--;
            return done(HG_OK);
        }
        s[i++] = ch;
    }
}

// Hands the value of the field to procfun when the line is that field, with the name compared
// without regard to case and the colon directly after it. The result is 0 for another field, but
// also when procfun returns 0, so a caller that must tell the two apart looks at what arg holds.
int header_process(const char* header, const char* name,
                   int (*procfun)(const char*, void*), void* arg)
{
    size_t n = strlen(name);
    if (strncasecmp(header, name, n) != 0 || header[n] != ':')
        return 0;
    header += n + 1;
    while (*header == ' ' || *header == '\t' || *header == '\r' || *header == '\n')
        header++;
    return procfun(header, arg);
}

// Stores the leading digits and returns 1 only when nothing but white space follows them. For
// "1234 bytes" it stores 1234 and returns 0; for "abc" it returns 0 and leaves *closure as it was.
int header_extract_number(const char* p, void* closure)
{
    const char* orig = p;
    long result = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Once the number is this large, further digits are read but no longer added, so a long
        // row of digits cannot make it grow on. The value stays above NETCAM_MAX_PICTURE, and the
        // header readers refuse it as too large.
        if (result > (long)NETCAM_MAX_PICTURE * 16) // far beyond any picture
            continue;
        result = 10 * result + (*p - '0');
    }
    if (p == orig)
        return 0;
    *(long*)closure = result;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return *p ? 0 : 1;
}

// Copies the characters from beg up to but not including end, which must not lie before beg. The
// caller frees the copy.
char* strdupdelim(const char* beg, const char* end)
{
    size_t n = (size_t)(end - beg);
    char* res = (char*)mymalloc(n + 1);
    memcpy(res, beg, n);
    res[n] = '\0';
    return res;
}

// Takes the media type without its parameters: "multipart/mixed ; boundary=b" gives
// "multipart/mixed". The copy put in *arg belongs to the caller.
int http_process_type(const char* hdr, void* arg)
{
    const char* end = strchr(hdr, ';');
    if (!end)
        end = hdr + strlen(hdr);
    while (end > hdr && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        end--;
    *(char**)arg = strdupdelim(hdr, end);
    return 1;
}

// Takes the number after the first space of a status line: "HTTP/1.1 404 Not Found" gives 404.
// Returns -1 when the line does not begin with "HTTP" or no digit follows the space.
int http_result_code(const char* header)
{
    if (strncmp(header, "HTTP", 4) != 0)
        return -1;
    const char* p = strchr(header, ' ');
    if (!p)
        return -1;
    p++;
    if (*p < '0' || *p > '9')
        return -1;
    return (int)strtol(p, nullptr, 10);
}

// Returns -1 when the line is not a Content-type field, 0 for a type not known here, 1 for a JPEG
// picture, 2 for a multipart stream and 3 for application/octet-stream. The callers depend on -1
// and 0 being different: the first means try other fields, the second refuses the answer.
int netcam_check_content_type(char* header)
{
    char* content_type = nullptr;
    if (!header_process(header, "Content-type", http_process_type, &content_type))
        return -1;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-type %s", __func__, content_type);
    int ret = 0;
    if (strcmp(content_type, "image/jpeg") == 0)
        ret = 1;
    else if (strcmp(content_type, "multipart/x-mixed-replace") == 0 ||
             strcmp(content_type, "multipart/mixed") == 0)
        ret = 2;
    else if (strcmp(content_type, "application/octet-stream") == 0)
        ret = 3;
    free(content_type);
    return ret;
}

long netcam_check_content_length(char* header)
{
    long length = -1;
    // A number with other text behind it is warned about but still used. The result is -1 both for
    // another field and for a Content-Length that does not start with a digit.
    if (!header_process(header, "Content-Length", header_extract_number, &length)) {
        if (length != -1)
            kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: malformed token Content-Length but value %ld",
                       __func__, length);
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-Length %ld", __func__, length);
    return length;
}

// Looks for the word anywhere in the value, so a list such as "gzip, chunked" counts too.
static int value_is_chunked(const char* value, void* arg)
{
    *(int*)arg = strcasestr(value, "chunked") != nullptr;
    return 1;
}

// ---- response headers ----

// A line of header_get, freed when it goes, whichever way the reader leaves.
using header_line = std::unique_ptr<char, void (*)(void*)>;

// Logs at ERR what a status other than 200 means for the user: the Part-like INF line
// alone reads as a broken picture later on.
static void netcam_log_http_status(netcam_context* netcam, int code, const char* status_line)
{
    // The request target (the path, or the absolute URL through a proxy) is in the
    // request line; it never holds credentials.
    char target[512] = "";
    // The target stands between the first two spaces of the request: "GET /img.jpg HTTP/1.1" gives
    // "/img.jpg". It is cut to 511 characters to fit.
    const char* req = netcam->connect_request;
    const char* sp = req ? strchr(req, ' ') : nullptr;
    if (sp) {
        const char* end = strchr(sp + 1, ' ');
        size_t n = end ? (size_t)(end - sp - 1) : 0;
        if (n >= sizeof(target))
            n = sizeof(target) - 1;
        memcpy(target, sp + 1, n);
        target[n] = '\0';
    }
    if (code == 401 || code == 403)
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera refused the picture request: '%.100s' - check "
                           "netcam_userpass (or the user and password in netcam_url) and the "
                           "camera's access rights for %s",
                           "netcam_read_first_header", status_line, target);
    else if (code == 404)
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera has no picture at the requested path: '%.100s' - "
                           "check the path of netcam_url (%s)",
                           "netcam_read_first_header", status_line, target);
    else
        netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                           "%s: The camera answered '%.100s' instead of a picture - check "
                           "netcam_url (%s) and the camera",
                           "netcam_read_first_header", status_line, target);
}

// The hint for a camera that sends its stream as application/octet-stream: the scheme
// that reads what its body holds. MJPG blocks (48-byte headers beginning "MJPG") are
// read by mjpg://; anything else such a camera sends (a multipart stream, JPEG pictures
// one after another) by the FFmpeg libraries' MJPEG reader, mjpeg://. The first body
// bytes stay in the reader.
static void netcam_suggest_scheme(netcam_context* netcam)
{
    char first;
    if (rbuf_peek(netcam, &first) <= 0)
        return; // no body to judge by: the read that follows fails anyway
    const rbuf* r = netcam->response;
    const size_t n = r->buffer_left < 4 ? r->buffer_left : 4;
    if (memcmp(r->buffer_pos, "MJPG", n) == 0)
        kestal_log(NTC, TYPE_NET, NO_ERRNO,
                   "%s: Streaming camera probably using MJPG-blocks, consider using mjpg:// "
                   "netcam_url.",
                   "netcam_read_first_header");
    else
        kestal_log(NTC, TYPE_NET, NO_ERRNO,
                   "%s: Streaming camera sends its MJPEG stream as application/octet-stream, "
                   "consider using mjpeg:// netcam_url.",
                   "netcam_read_first_header");
}

// Sends the stored request on the open connection and reads the answer's header through its empty
// line. Returns 1 for a single picture, 2 for a multipart stream, 3 for application/octet-stream,
// the status when the camera answers with one other than 200, and a negative number after a
// failure. It does not close the connection when it fails; that is left to the caller.
int netcam_read_first_header(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    io_deadline deadline(netcam, HEADER_TIME_MS);
    size_t header_bytes = 0;
    // A new response: its body is plain until its header says otherwise.
    r->chunked = 0;
    r->chunk_state = CHUNK_SIZE;
    // The buffers rotate: a length belongs only to the response that announced it.
    netcam->receiving->content_length = 0;
    netcam->caps.content_length = 0;
    if (netcam_send_all(netcam, netcam->connect_request, strlen(netcam->connect_request)) < 0) {
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: Error sending 'connect' request", __func__);
        return -1;
    }

    // This stands until a header line sets another result, so an answer that names no content type
    // ends as a failure.
    int ret = -3;
    int firstflag = 1;
    // Header fields may come in any order, so these are only noted while reading and acted on
    // after the empty line.
    int aliveflag = 0, closeflag = 0;
    int chunked = 0;
    int octet_stream = 0;
    for (;;) {
        char* header = nullptr;
        const int got = header_get(netcam, &header, HG_NONE);
        // Ownership is taken before the result is checked, since header_get hands over a line on
        // failure too.
        const header_line owned(header, free);
        if (got != HG_OK) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO, "%s: Error reading first header (%.200s)",
                               __func__, header ? header : "");
            return -1;
        }
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Received first header ('%s')", __func__, header);
        if (!*header)
            break;
        // The one added stands for the line feed that header_get took off. The sum is what stops a
        // camera that sends short lines without end, which the limit on a single line would not
        // catch.
        header_bytes += strlen(header) + 1;
        if (header_bytes > HEADER_BLOCK_MAX) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "%s: Response header longer than %zu bytes - giving up on this "
                               "connection",
                               __func__, HEADER_BLOCK_MAX);
            return -1;
        }
        if (firstflag) {
            firstflag = 0;
            int code = http_result_code(header);
            if (code != 200) {
                kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: HTTP Result code %d", __func__, code);
                // A status has three digits; a shorter number must not pass for one of
                // the content results (1 to 3): it makes a bad header.
                if (code >= 0 && !netcam_http_status(code))
                    code = 0;
                if (code > 999)
                    code = 999;
                if (netcam_http_status(code))
                    netcam_log_http_status(netcam, code, header);
                if (netcam->connect_keepalive) {
                    netcam_keepalive_off(netcam);
                    kestal_log(NTC, TYPE_NET, NO_ERRNO,
                               "%s: Removed netcam Keep-Alive flagdue to apparent closed HTTP "
                               "connection.",
                               __func__);
                }
                return code;
            }
            continue;
        }

        // From here each line is tried as a content type first, then as a length, then as one of
        // the connection fields; a line that is none of them is passed over.
        int ctype = netcam_check_content_type(header);
        if (ctype == 1) {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       netcam->connect_keepalive ? "%s: Non-streaming camera (keep-alive set)"
                                                 : "%s: Non-streaming camera (keep-alive not set)",
                       __func__);
            netcam->caps.streaming = NETCAM_STREAM_NONE;
            ret = 1;
        }
        else if (ctype == 2) {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Streaming camera", __func__);
            netcam->caps.streaming = NETCAM_STREAM_MULTIPART;
            const char* b = strstr(header, "boundary=");
            if (b) {
                b += 9;
                size_t len = strlen(b);
                // Quotes are dropped only when the same one stands at both ends: "frame" in quotes
                // has length 7 and becomes the 5 characters inside. The closing quote can be
                // looked for at the very end because header_get has trimmed the line.
                if (len >= 2 && (b[0] == '"' || b[0] == '\'') && b[len - 1] == b[0]) {
                    b++;
                    len -= 2;
                }
                if (len > 0) {
                    free(netcam->boundary);
                    netcam->boundary = strdupdelim(b, b + len);
                    netcam->boundary_length = len;
                    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Boundary string [%s]", __func__,
                               netcam->boundary);
                }
            }
            ret = 2;
        }
        else if (ctype == 3) {
            // Unlike the two types above, this one leaves caps.streaming as it was; the check
            // after the loop uses that to see whether the camera is already read as MJPG blocks.
            octet_stream = 1;
            ret = 3;
        }
        else if (ctype == 0) {
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Unrecognized content type", __func__);
            return -1;
        }
        else {
            long len = netcam_check_content_length(header);
            if (len >= 0) {
                kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Content-length present", __func__);
                if (len == 0) {
                    netcam->receiving->content_length = 0;
                    kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Content-length 0", __func__);
                    ret = -2;
                }
                else if ((size_t)len > NETCAM_MAX_PICTURE) {
                    kestal_log(ERR, TYPE_NET, NO_ERRNO,
                               "%s: Content-Length %ld is larger than any picture (%zu bytes)",
                               __func__, len, NETCAM_MAX_PICTURE);
                    return -1;
                }
                else {
                    // The two values serve different questions in netcam_read_html_jpeg:
                    // content_length of the buffer says how many bytes to take, the flag in caps
                    // turns off the search for a boundary inside the picture.
                    netcam->caps.content_length = 1;
                    netcam->receiving->content_length = (int)len;
                }
            }
            else if (strncasecmp(header, "Keep-Alive:", 11) == 0) {
                // keepalive_thisconn outlasts this answer, while aliveflag is only about this one.
                // A later "Connection: close" is judged by it.
                netcam->keepalive_thisconn = 1;
                aliveflag = 1;
            }
            else if (strncasecmp(header, "Connection:", 11) == 0) {
                const char* v = header + 11;
                while (*v == ' ' || *v == '\t')
                    v++;
                if (strcmp(v, "close") == 0) {
                    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Found Conn: close header ('%s')",
                               __func__, header);
                    closeflag = 1;
                }
            }
            else {
                header_process(header, "Transfer-Encoding", value_is_chunked, &chunked);
            }
        }
    }

    if (chunked) {
        // The length of a chunked body comes from its chunks alone.
        netcam->receiving->content_length = 0;
        netcam->caps.content_length = 0;
        // The decoder has to be started before the hint below peeks at the body, or the hint would
        // judge by a chunk's size line instead of the data.
        rbuf_start_chunked(netcam);
    }
    // A camera read as MJPG blocks is already read the way the hint would say.
    if (octet_stream && netcam->caps.streaming != NETCAM_STREAM_MJPG)
        netcam_suggest_scheme(netcam);

    // What follows only decides whether a connection can serve several single pictures; a stream,
    // or a camera without keep-alive, has nothing to decide.
    if (netcam->caps.streaming != NETCAM_STREAM_NONE || !netcam->connect_keepalive)
        return ret;

    if (aliveflag && closeflag) {
        // Three such answers are let pass and the fourth turns keep-alive off. The count is shared
        // with the case below where neither field came, so two answers of each kind also add up to
        // four.
        if (++netcam->warning_count > 3) {
            netcam->warning_count = 0;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Both 'Connection: Keep-Alive' and 'Connection: close' header "
                       "received. Kestal removes keepalive.",
                       __func__);
            netcam_keepalive_off(netcam);
        }
        else {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Both 'Connection: Keep-Alive' and 'Connection: close' header "
                       "received. Kestal continues unchanged.",
                       __func__);
        }
    }
    else if (aliveflag) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Received a Keep-Alive field in thisset of headers.",
                   __func__);
    }
    else if (closeflag) {
        // A camera that granted keep-alive before and now sends close has only ended this period.
        // The current picture is still read; http_jpeg_request sees keepalive_timeup before its
        // next request, closes the connection and opens a new one. A camera that never sent a
        // Keep-Alive field loses the setting instead.
        if (netcam->keepalive_thisconn) {
            netcam->keepalive_timeup = 1;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "Keep-Alive has reached end of valid period.\nKestal will close netcam, "
                       "then resume Keep-Alive with a new socket.");
        }
        else {
            netcam_keepalive_off(netcam);
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: Removed netcam Keep-Alive flag because 'Connection: close' header "
                       "received.\n Netcam does not support Keep-Alive. Kestal continues in "
                       "non-Keep-Alive.",
                       __func__);
        }
    }
    else {
        if (++netcam->warning_count > 3) {
            netcam->warning_count = 0;
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: No 'Connection: Keep-Alive' nor 'Connection: close' header "
                       "received.\n Kestal removes keepalive.",
                       __func__);
            netcam_keepalive_off(netcam);
        }
        else {
            kestal_log(INF, TYPE_NET, NO_ERRNO,
                       "%s: No 'Connection: Keep-Alive' nor 'Connection: close' header "
                       "received.\n Kestal continues unchanged.",
                       __func__);
        }
    }
    return ret;
}

// Leaves the reader at the first byte of the next picture: skips to a line with the boundary when
// the camera sends a multipart stream, then reads the part's header through its empty line.
// Returns -1 without reading when the connection is closed, which is how http_multipart_next_part
// comes to reconnect after a broken picture.
int netcam_read_next_header(netcam_context* netcam)
{
    if (netcam->sock < 0 || !netcam->response)
        return -1;
    // A part without a length must not take over the length of an earlier one: it would be cut or
    // run on by that number instead of ending at its boundary.
    netcam->caps.content_length = 0;
    netcam->receiving->content_length = 0;
    // One time limit covers both the search for the boundary and the part's header.
    io_deadline deadline(netcam, HEADER_TIME_MS);

    if (netcam->caps.streaming == NETCAM_STREAM_MULTIPART) {
        // A camera that never sends the boundary is given up after a picture's worth.
        size_t skipped = 0;
        for (;;) {
            char* header = nullptr;
            const int rc = header_get(netcam, &header, HG_NONE);
            const header_line owned(header, free);
            if (rc != HG_OK) {
                if (header && *header)
                    netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                       "%s: Error reading image header, streaming mode (1). "
                                       "Unknown header '%.200s'",
                                       __func__, header);
                else
                    netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                       "%s: Error reading image header, streaming mode (1). "
                                       "Null header.",
                                       __func__);
                return -1;
            }
            // The boundary may stand anywhere in the line, so "--frame" is found whether the
            // camera announced "frame" or "--frame". Lines before it, such as the empty one after
            // a picture taken by its length, are skipped and counted.
            bool found = netcam->boundary && strstr(header, netcam->boundary);
            skipped += strlen(header) + 1;
            if (found)
                break;
            if (skipped > NETCAM_MAX_PICTURE) {
                netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                                   "%s: No boundary in %zu bytes of the stream - reconnecting",
                                   __func__, skipped);
                return -1;
            }
        }
    }

    size_t header_bytes = 0;
    for (;;) {
        char* header = nullptr;
        const int got = header_get(netcam, &header, HG_NONE);
        const header_line owned(header, free);
        if (got != HG_OK) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error reading image header (2)",
                               __func__);
            return -1;
        }
        // The empty line ends the part's header. A part that named neither type nor length is
        // accepted as well, and its picture then ends at the next boundary.
        if (!*header) {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Found image header record", __func__);
            return 0;
        }
        header_bytes += strlen(header) + 1;
        if (header_bytes > HEADER_BLOCK_MAX) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "%s: Part header longer than %zu bytes - reconnecting", __func__,
                               HEADER_BLOCK_MAX);
            return -1;
        }
        int ctype = netcam_check_content_type(header);
        // Only a type that is present and not JPEG refuses the part; -1 means the line is some
        // other field and goes on to the length check.
        if (ctype >= 0 && ctype != 1) {
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Header not JPEG", __func__);
            return -1;
        }
        if (ctype < 0) {
            // A length of 0 or one above the limit fails the part, and -1 just means that this
            // line gave no length. The limit is checked before the value is narrowed to int.
            long len = netcam_check_content_length(header);
            if (len == 0) {
                netcam->receiving->content_length = 0;
                netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Content-Length 0", __func__);
                return -1;
            }
            if (len > 0 && (size_t)len > NETCAM_MAX_PICTURE) {
                kestal_log(ERR, TYPE_NET, NO_ERRNO,
                           "%s: Content-Length %ld is larger than any picture (%zu bytes)",
                           __func__, len, NETCAM_MAX_PICTURE);
                return -1;
            }
            if (len > 0) {
                netcam->caps.content_length = 1;
                netcam->receiving->content_length = (int)len;
            }
        }
    }
}
