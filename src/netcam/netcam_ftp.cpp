// FTP cameras: the FTP client (control connection, replies, passive data connections),
// the picture reader and the FTP source; and what the FTP and file sources share.
#include "netcam/netcam_ftp.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "netcam/netcam_jpeg.h"
#include "netcam/netcam_retry.h"

#define FTP_LOG(ctxt, level, errflag, ...) QUIET_LOG((ctxt)->quiet, level, errflag, __VA_ARGS__)

namespace {

// Failed pictures in a row that are logged in full; later ones are logged at debug
// level, with a summary every FAIL_SUMMARY_EVERY failures and when the camera recovers.
constexpr int FAIL_LOGGED = 3;
constexpr int FAIL_SUMMARY_EVERY = 100;
// A reply (with all its continuation lines) longer than this is refused.
constexpr size_t FTP_REPLY_MAX = 64 * 1024;

bool stopping(const std::atomic<int>* flag)
{
    return (flag && *flag) || ::finish;
}

// Waits until fd is ready for `events` or `ms` pass: 1 ready, 0 timed out, -1 the daemon
// finishing or a poll error.
int wait_fd(int fd, short events, int ms, const std::atomic<int>* flag)
{
    return netcam_wait_fd(fd, events, ms, [flag] { return stopping(flag); });
}

void close_fd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Connects a fresh non-blocking socket to addr within ms: the socket, or -1 with errno
// set (ETIMEDOUT for a time-out, ECANCELED when the daemon finishes).
int connect_within(const struct sockaddr_in* addr, int ms, const std::atomic<int>* flag)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (set_nonblock(fd) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (connect(fd, (const struct sockaddr*)addr, sizeof(*addr)) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    int w = wait_fd(fd, POLLOUT, ms, flag);
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (w <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0 || so_error) {
        close(fd);
        errno = w == 0 ? ETIMEDOUT : w < 0 ? ECANCELED : so_error;
        return -1;
    }
    return fd;
}

// Sends all of text on the control connection within the receive time-out; the bytes
// sent, or -1.
int ftp_send(ftp_context* ctxt, const char* text, size_t len)
{
    if (ctxt->control_file_desc < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const int fd = ctxt->control_file_desc;
    int r = netcam_send_fd(fd, text, len, [ctxt, fd] {
        // each wait for room has the whole time-out
        if (wait_fd(fd, POLLOUT, ctxt->timeout_ms, ctxt->finish) > 0)
            return true;
        errno = ETIMEDOUT;
        return false;
    });
    return r < 0 ? -1 : (int)len;
}

// Hides every occurrence of secret (when set) in text.
void mask_in(char* text, const char* secret)
{
    size_t n = secret ? strlen(secret) : 0;
    if (!n)
        return;
    for (char* p = strstr(text, secret); p; p = strstr(p + n, secret))
        memset(p, '*', n);
}

// Keeps a printable copy of a reply line for messages; a server that repeats the user
// name or password does not bring it into the log.
void keep_reply_text(ftp_context* ctxt, const char* line, int len)
{
    int n = 0;
    for (int i = 0; i < len && n < (int)sizeof(ctxt->reply_text) - 1; i++) {
        unsigned char c = (unsigned char)line[i];
        if (c == '\r' || c == '\n')
            continue;
        ctxt->reply_text[n++] = (c >= 0x20 && c < 0x7f) ? (char)c : '?';
    }
    ctxt->reply_text[n] = '\0';
    mask_in(ctxt->reply_text, ctxt->passwd);
    mask_in(ctxt->reply_text, ctxt->user);
}

// Looks through the complete lines held from control_buffer_index for the end of a
// reply: its first digit (1 to 5), or 0 when more text is needed. Continuation lines
// and plain text are skipped.
int ftp_scan_reply(ftp_context* ctxt)
{
    char* buf = ctxt->control_buffer;
    while (ctxt->control_buffer_index < ctxt->control_buffer_used) {
        char* line = buf + ctxt->control_buffer_index;
        char* nl = (char*)memchr(line, '\n', ctxt->control_buffer_used - ctxt->control_buffer_index);
        if (!nl)
            return 0; // the rest of the line is still to come
        int len = (int)(nl - line);
        ctxt->control_buffer_index += len + 1;
        if (ctxt->skip_line) {
            ctxt->skip_line = 0; // the end of a line too long to keep
            continue;
        }
        if (len < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
            !isdigit((unsigned char)line[2]))
            continue;
        int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (len > 3 && line[3] == '-') {
            if (!ctxt->multiline_code)
                ctxt->multiline_code = code;
            continue;
        }
        // Inside a multi-line reply only its own code ends it.
        if (ctxt->multiline_code && code != ctxt->multiline_code)
            continue;
        ctxt->multiline_code = 0;
        if (line[0] < '1' || line[0] > '5')
            continue; // no reply code: text of a confused server
        ctxt->control_buffer_answer = (int)(line - buf) + 3;
        keep_reply_text(ctxt, line, len);
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Server Response: %s", "ftp_get_response",
                   ctxt->reply_text);
        return line[0] - '0';
    }
    return 0;
}

// The digit of the next reply, waiting at most ms for it; -1 as ftp_get_response.
int ftp_get_response_within(ftp_context* ctxt, int ms)
{
    if (!ctxt)
        return -1;
    long long end = netcam_now_ms() + ms;
    size_t received = 0;
    ctxt->reply_text[0] = '\0';
    while (ctxt->control_file_desc >= 0) {
        int digit = ftp_scan_reply(ctxt);
        if (digit > 0)
            return digit;
        // Keep the unparsed text at the start of the buffer.
        int keep = ctxt->control_buffer_used - ctxt->control_buffer_index;
        memmove(ctxt->control_buffer, ctxt->control_buffer + ctxt->control_buffer_index, keep);
        ctxt->control_buffer_index = 0;
        ctxt->control_buffer_used = keep;
        if (keep >= FTP_BUF_SIZE) {
            // One line fills the buffer: it cannot be a reply worth reading.
            ctxt->skip_line = 1;
            ctxt->control_buffer_used = 0;
        }
        ctxt->control_buffer[ctxt->control_buffer_used] = '\0';

        long long left = end - netcam_now_ms();
        int w = left > 0 ? wait_fd(ctxt->control_file_desc, POLLIN, (int)left, ctxt->finish) : 0;
        if (w <= 0) {
            if (w == 0)
                FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: no reply from the ftp server within %d seconds",
                        "ftp_get_response", ms / 1000);
            ftp_disconnect(ctxt);
            return -1;
        }
        ssize_t n = recv(ctxt->control_file_desc, ctxt->control_buffer + ctxt->control_buffer_used,
                         FTP_BUF_SIZE - ctxt->control_buffer_used, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: recv failed in ftp_get_more", "ftp_get_response");
            ftp_disconnect(ctxt);
            return -1;
        }
        if (n == 0) {
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: the ftp server closed the control connection",
                    "ftp_get_response");
            ftp_disconnect(ctxt);
            return -1;
        }
        received += (size_t)n;
        if (received > FTP_REPLY_MAX) {
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server reply longer than %zu bytes",
                    "ftp_get_response", FTP_REPLY_MAX);
            ftp_disconnect(ctxt);
            return -1;
        }
        ctxt->control_buffer_used += (int)n;
        ctxt->control_buffer[ctxt->control_buffer_used] = '\0';
    }
    return -1;
}

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply line, or -1.
int pasv_port(const char* text)
{
    const char* p = text;
    while (*p && *p != '\n' && !isdigit((unsigned char)*p))
        p++;
    int v[6];
    for (int i = 0; i < 6; i++) {
        if (!isdigit((unsigned char)*p))
            return -1;
        long n = 0;
        while (isdigit((unsigned char)*p) && n <= 255)
            n = n * 10 + (*p++ - '0');
        if (n > 255)
            return -1;
        v[i] = (int)n;
        if (i < 5) {
            if (*p != ',')
                return -1;
            p++;
        }
    }
    int port = v[4] * 256 + v[5];
    return port > 0 ? port : -1;
}

char* copy_range(const char* s, size_t n)
{
    char* out = (char*)mymalloc(n + 1);
    memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

void wipe_free(char* s)
{
    if (!s)
        return;
    volatile char* p = s;
    while (*p)
        *p++ = '\0';
    free(s);
}

// Logs in again and sets the binary type: 0 or -1.
int ftp_login(netcam_context* netcam)
{
    if (ftp_connect(netcam) < 0)
        return -1;
    ftp_context* ftp = netcam_ftp(netcam);
    if (ftp_send_type(ftp, 'I') != 0) {
        FTP_LOG(ftp, ERR, NO_ERRNO, "%s: Error sending TYPE I to ftp server",
                "netcam_setup_ftp");
        ftp_disconnect(ftp);
        return -1;
    }
    return 0;
}

// Closes the connections and frees the strings (the password wiped first).
void ftp_release(ftp_context* ctxt)
{
    ftp_disconnect(ctxt);
    free(ctxt->path);
    ctxt->path = nullptr;
    free(ctxt->user);
    ctxt->user = nullptr;
    wipe_free(ctxt->passwd);
    ctxt->passwd = nullptr;
}

} // namespace

// ---- what the FTP and file sources share ----

static bool ftp_torn_down(const netcam_context* netcam) { return netcam->finish; }
static bool ftp_any_end(const netcam_context* netcam) { return netcam->finish || ::finish; }

void netcam_wait(netcam_context* netcam, int ms, bool any_end)
{
    netcam_sleep_until(netcam, ms, any_end ? ftp_any_end : ftp_torn_down);
}

bool netcam_stopping(netcam_context* netcam)
{
    return netcam->finish || ::finish;
}

void netcam_picture_done(netcam_context* netcam)
{
    if (gettimeofday(&netcam->receiving->image_time, nullptr) < 0)
        kestal_log(WRN, TYPE_NET, SHOW_ERRNO, "%s: gettimeofday", "picture_done");
    netcam_image_complete(netcam);
}

void netcam_failures_recovered(int* failures, int* quiet)
{
    if (*failures)
        kestal_log(NTC, TYPE_NET, NO_ERRNO,
                   "%s: camera delivers pictures again after %d failed attempts", "netcam_recover",
                   *failures);
    *failures = 0;
    *quiet = 0;
}

void netcam_failures_count(int* failures, int* quiet)
{
    ++*failures;
    if (!*quiet)
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error getting jpeg image", "netcam_handler_loop");
    if (*failures == FAIL_LOGGED) {
        kestal_log(WRN, TYPE_NET, NO_ERRNO,
                   "%s: camera keeps failing - its errors are logged at debug level until it "
                   "recovers",
                   "netcam_recover");
        *quiet = 1;
    }
    else if (*failures > FAIL_LOGGED && *failures % FAIL_SUMMARY_EVERY == 0) {
        kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: camera still failing after %d attempts",
                   "netcam_recover", *failures);
    }
}


ftp_context* netcam_ftp(netcam_context* netcam)
{
    return netcam_source(netcam) == &netcam_ftp_source ? capture_priv<ftp_context>(&netcam->src)
                                                       : nullptr;
}

// ---- the FTP client ----

ftp_context* ftp_new_context()
{
    ftp_context* ctxt = new ftp_context();
    ctxt->control_file_desc = -1;
    ctxt->data_file_desc = -1;
    return ctxt;
}

void ftp_disconnect(ftp_context* ctxt)
{
    if (!ctxt)
        return;
    close_fd(&ctxt->data_file_desc);
    close_fd(&ctxt->control_file_desc);
    ctxt->control_buffer_index = ctxt->control_buffer_used = ctxt->control_buffer_answer = 0;
    ctxt->control_buffer[0] = '\0';
    ctxt->multiline_code = ctxt->skip_line = 0;
}

void ftp_free_context(ftp_context* ctxt)
{
    if (!ctxt)
        return;
    ftp_release(ctxt);
    delete ctxt;
}

int ftp_get_response(ftp_context* ctxt)
{
    return ctxt ? ftp_get_response_within(ctxt, ctxt->reply_timeout_ms) : -1;
}

int ftp_connect(netcam_context* netcam)
{
    ftp_context* ctxt = netcam ? netcam_ftp(netcam) : nullptr;
    if (!ctxt || !netcam->connect_host)
        return -1;
    ctxt->finish = &netcam->finish;
    ftp_disconnect(ctxt);

    if (netcam->connect_host[0] == '[') {
        // Passive transfers here speak the IPv4 form (PASV); an IPv6 camera would need EPSV.
        FTP_LOG(ctxt, ERR, NO_ERRNO,
                "%s: FTP cameras at an IPv6 address (%s) are not supported - use the camera's "
                "IPv4 address or a host name that has one",
                __func__, netcam->connect_host);
        return -1;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = getaddrinfo(netcam->connect_host, nullptr, &hints, &res);
    if (gai != 0 || !res) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: gethostbyname failed in ftp_connect (%s: %s)",
                __func__, netcam->connect_host, gai_strerror(gai));
        if (res)
            freeaddrinfo(res);
        return -1;
    }
    if (res->ai_addrlen < sizeof(struct sockaddr_in)) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: gethostbyname address mismatch in ftp_connect",
                __func__);
        freeaddrinfo(res);
        return -1;
    }
    memcpy(&ctxt->ftp_address, res->ai_addr, sizeof(ctxt->ftp_address));
    freeaddrinfo(res);
    ctxt->ftp_address.sin_family = AF_INET;
    ctxt->ftp_address.sin_port = htons((unsigned short)(netcam->connect_port ? netcam->connect_port : 21));

    int fd = connect_within(&ctxt->ftp_address, ctxt->timeout_ms, ctxt->finish);
    if (fd < 0) {
        if (errno != ECANCELED)
            FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: Failed to create a connection", __func__);
        return -1;
    }
    ctxt->control_file_desc = fd;
    // Until the login is done, every way out closes the control connection again.
    struct close_unless_logged_in {
        ftp_context* ctxt;
        bool logged_in = false;
        ~close_unless_logged_in()
        {
            if (!logged_in)
                ftp_disconnect(ctxt);
        }
    } login{ctxt};

    // "120 ready in a moment": the greeting follows (a few such notes at most).
    int r = ftp_get_response(ctxt);
    for (int notes = 0; r == 1 && notes < 5; notes++)
        r = ftp_get_response(ctxt);
    if (r != 2) {
        if (r > 0)
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server greeting refused (%s)", __func__,
                    ctxt->reply_text);
        return -1;
    }

    char line[FTP_BUF_SIZE];
    int n = snprintf(line, sizeof(line), "USER %s\r\n", ctxt->user ? ctxt->user : "anonymous");
    if (n >= (int)sizeof(line) || strpbrk(line, "\r\n") != line + n - 2) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: unusable ftp user name", __func__);
        return -1;
    }
    if (ftp_send(ctxt, line, n) < 0) {
        FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: send failed in ftp_send_user", __func__);
        return -1;
    }
    r = ftp_get_response(ctxt);
    if (r == 2) {
        login.logged_in = true;
        return 0;
    }
    if (r != 3) {
        if (r > 0)
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server refused the user name (%s)", __func__,
                    ctxt->reply_text);
        return -1;
    }

    n = snprintf(line, sizeof(line), "PASS %s\r\n", ctxt->passwd ? ctxt->passwd : "anonymous@");
    bool usable = n < (int)sizeof(line) && strpbrk(line, "\r\n") == line + n - 2;
    int sent = usable ? ftp_send(ctxt, line, n) : -1;
    int e = errno;
    explicit_bzero(line, sizeof(line)); // the password goes no further than the socket
    if (!usable) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: unusable ftp password", __func__);
        return -1;
    }
    if (sent < 0) {
        errno = e;
        FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: send failed in ftp_send_passwd", __func__);
        return -1;
    }
    r = ftp_get_response(ctxt);
    if (r == 2) {
        login.logged_in = true;
        return 0;
    }
    if (r == 3)
        FTP_LOG(ctxt, WRN, NO_ERRNO, "%s: FTP server asking for ACCT on anonymous", __func__);
    else if (r > 0)
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server refused the login (%s)", __func__,
                ctxt->reply_text);
    return -1;
}

int ftp_send_type(ftp_context* ctxt, char type)
{
    if (!ctxt)
        return -1;
    char line[16];
    int n = snprintf(line, sizeof(line), "TYPE %c\r\n", toupper((unsigned char)type));
    int r = ftp_send(ctxt, line, n);
    if (r < 0) {
        FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: send failed in ftp_get_socket", __func__);
        close_fd(&ctxt->data_file_desc);
        return r;
    }
    r = ftp_get_response(ctxt);
    if (r == 2)
        return 0;
    close_fd(&ctxt->data_file_desc);
    return r < 0 ? r : -r;
}

int ftp_get_socket(ftp_context* ctxt)
{
    if (!ctxt || !ctxt->path)
        return -1;
    close_fd(&ctxt->data_file_desc);
    if (ctxt->control_file_desc < 0)
        return -1;

    if (ftp_send(ctxt, "PASV\r\n", 6) < 0) {
        FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: send failed in ftp_get_connection", __func__);
        ftp_disconnect(ctxt);
        return -1;
    }
    int r = ftp_get_response(ctxt);
    if (r != 2) {
        if (r > 0)
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server refused passive mode (%s)", __func__,
                    ctxt->reply_text);
        return r < 0 ? r : -r;
    }
    int port = pasv_port(ctxt->control_buffer + ctxt->control_buffer_answer);
    if (port < 0) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: unreadable passive mode reply (%s)", __func__,
                ctxt->reply_text);
        return -1;
    }
    // The data connection goes to the host of the control connection: an address named
    // in the reply is not followed, so that a server cannot send the client elsewhere.
    struct sockaddr_in data_addr;
    socklen_t alen = sizeof(data_addr);
    if (getpeername(ctxt->control_file_desc, (struct sockaddr*)&data_addr, &alen) < 0 ||
        data_addr.sin_family != AF_INET)
        data_addr = ctxt->ftp_address;
    data_addr.sin_port = htons((unsigned short)port);
    int fd = connect_within(&data_addr, ctxt->timeout_ms, ctxt->finish);
    if (fd < 0) {
        if (errno != ECANCELED)
            FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: data connection to port %d failed", __func__,
                    port);
        return -1;
    }
    ctxt->data_file_desc = fd;

    char line[FTP_BUF_SIZE];
    int n = snprintf(line, sizeof(line), "RETR %s\r\n", ctxt->path);
    if (n >= (int)sizeof(line) || strpbrk(line, "\r\n") != line + n - 2) {
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: unusable ftp file path", __func__);
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    r = ftp_send(ctxt, line, n);
    if (r < 0) {
        FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: send failed in ftp_get_socket", __func__);
        close_fd(&ctxt->data_file_desc);
        return r;
    }
    r = ftp_get_response(ctxt);
    if (r != 1) {
        if (r > 0)
            FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: ftp server refused to send %s (%s)", __func__,
                    ctxt->path, ctxt->reply_text);
        close_fd(&ctxt->data_file_desc);
        return r < 0 ? r : -r;
    }
    return ctxt->data_file_desc;
}

int ftp_read(ftp_context* ctxt, void* dest, int len)
{
    if (!ctxt || !dest)
        return -1;
    if (ctxt->data_file_desc < 0 || len <= 0)
        return 0;
    for (;;) {
        int w = wait_fd(ctxt->data_file_desc, POLLIN, ctxt->timeout_ms, ctxt->finish);
        if (w <= 0) {
            if (w == 0)
                FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: no data from the ftp server within %d seconds",
                        __func__, ctxt->timeout_ms / 1000);
            // The server's state is unknown: the next picture logs in anew.
            ftp_disconnect(ctxt);
            return -1;
        }
        ssize_t n = recv(ctxt->data_file_desc, dest, (size_t)len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            FTP_LOG(ctxt, ERR, SHOW_ERRNO, "%s: recv failed in ftp_read", __func__);
        if (n <= 0) {
            int rc = ftp_close_connection(ctxt);
            if (n == 0 && rc < 0)
                return -1; // the server reported the transfer as failed
            return (int)n;
        }
        return (int)n;
    }
}

int ftp_close_connection(ftp_context* ctxt)
{
    if (!ctxt || ctxt->control_file_desc < 0)
        return -1;
    close_fd(&ctxt->data_file_desc);
    // A server may send the transfer-complete reply in the same packet as the start
    // reply: then it is already held here and there is nothing to wait for.
    const char* held = ctxt->control_buffer + ctxt->control_buffer_index;
    int held_len = ctxt->control_buffer_used - ctxt->control_buffer_index;
    int w = held_len > 0 && memchr(held, '\n', (size_t)held_len)
                ? 1
                : wait_fd(ctxt->control_file_desc, POLLIN, ctxt->close_timeout_ms, ctxt->finish);
    if (w == 0) {
        // No word from the server: the picture stands, the next one logs in anew.
        FTP_LOG(ctxt, WRN, NO_ERRNO, "%s: no transfer-complete reply within %d seconds",
                __func__, ctxt->close_timeout_ms / 1000);
        ftp_disconnect(ctxt);
        return 0;
    }
    if (w < 0) {
        ftp_disconnect(ctxt);
        return -1;
    }
    int r = ftp_get_response_within(ctxt, ctxt->close_timeout_ms);
    if (r == 2)
        return 0;
    if (r > 0)
        FTP_LOG(ctxt, ERR, NO_ERRNO, "%s: transfer failed (%s)", __func__, ctxt->reply_text);
    ftp_disconnect(ctxt);
    return -1;
}

// ---- readers ----

bool netcam_jpeg_looks_complete(const char* buf, size_t len)
{
    if (len < 4 || (unsigned char)buf[0] != 0xFF || (unsigned char)buf[1] != 0xD8)
        return false;
    // Some cameras pad behind the end marker; a little slack is allowed.
    size_t from = len > 1024 ? len - 1024 : 2;
    for (size_t i = len - 1; i > from; i--)
        if ((unsigned char)buf[i - 1] == 0xFF && (unsigned char)buf[i] == 0xD9)
            return true;
    return false;
}

int netcam_read_ftp_jpeg(netcam_context* netcam)
{
    ftp_context* ftp = netcam_ftp(netcam);
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    buff->content_length = 0;

    // A control connection lost after the last picture (no transfer-complete reply in
    // time) is opened again before this one.
    if (ftp->control_file_desc < 0 && ftp_login(netcam) < 0)
        return -1;

    if (ftp_get_socket(ftp) <= 0) {
        FTP_LOG(ftp, ERR, NO_ERRNO, "%s: ftp_get_socket failed", __func__);
        return -1;
    }
    for (;;) {
        if (buff->used + FTP_BUF_SIZE > NETCAM_MAX_PICTURE) {
            FTP_LOG(ftp, ERR, NO_ERRNO, "%s: picture larger than %zu bytes - transfer abandoned",
                    __func__, NETCAM_MAX_PICTURE);
            ftp_disconnect(ftp);
            return -1;
        }
        netcam_check_buffsize(buff, FTP_BUF_SIZE);
        int n = ftp_read(ftp, buff->ptr + buff->used, FTP_BUF_SIZE);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        buff->used += (size_t)n;
    }
    if (!netcam_jpeg_looks_complete(buff->ptr, buff->used)) {
        FTP_LOG(ftp, ERR, NO_ERRNO, "%s: %s is not a complete JPEG picture (%zu bytes)", __func__,
                ftp->path, buff->used);
        return -1;
    }
    netcam_picture_done(netcam);
    netcam_failures_recovered(&ftp->failures, &ftp->quiet);
    return 0;
}

// ---- set-up and recovery ----

namespace {

int ftp_open(capture_ctx* c, context* cnt)
{
    netcam_context* netcam = c->netcam;
    url_t* url = c->url;
    const char* userpass = cnt ? (const char*)cnt->conf.netcam_userpass : nullptr;
    static const char* const fn = "netcam_setup_ftp"; // the step this stands for
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_ftp", fn);
    ftp_context* ftp = netcam_ftp(netcam);
    const char* path = url->path ? url->path : "";
    if (path[0] == '/' && path[1])
        path++;
    if (!path[0]) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: the ftp netcam_url names no file", fn);
        return -1;
    }
    ftp->path = mystrdup(path);

    const char* cred = (userpass && userpass[0]) ? userpass : url->userpass;
    if (cred && cred[0]) {
        const char* colon = strchr(cred, ':');
        if (colon) {
            ftp->user = copy_range(cred, (size_t)(colon - cred));
            ftp->passwd = mystrdup(colon + 1);
        }
        else {
            ftp->user = mystrdup(cred);
        }
    }

    if (ftp_connect(netcam) < 0)
        return -1;
    if (ftp_send_type(ftp, 'I') != 0) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error sending TYPE I to ftp server", fn);
        ftp_disconnect(ftp);
        return -1;
    }
    netcam->caps.streaming = NETCAM_STREAM_NONE;
    return 0;
}

int ftp_source_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    if (netcam_read_ftp_jpeg(netcam) == 0)
        return 0;
    if (!netcam_read_failed(netcam))
        return -1;
    if (::finish) {
        // Every wait gives way at once now: wait for the teardown instead of trying
        // again at full speed.
        netcam_wait(netcam, 1000, false);
        return -1;
    }
    // Logs the failure (a bounded number of times), logs in again (binary type sent
    // again) and pauses before the next attempt: 5 seconds when the server is
    // unreachable, else 1.
    ftp_context* ftp = netcam_ftp(netcam);
    netcam_failures_count(&ftp->failures, &ftp->quiet);
    ftp_disconnect(ftp);
    metrics_camera(netcam->cam_threadnr)->reconnects.fetch_add(1, std::memory_order_relaxed);
    if (ftp_login(netcam) < 0) {
        if (!netcam_stopping(netcam)) {
            netcam_count_error(netcam);
            FTP_LOG(ftp, ERR, NO_ERRNO, "%s: Trying to re-connect", "netcam_handler_loop");
        }
        netcam_wait(netcam, 5000);
    }
    else {
        netcam_wait(netcam, 1000);
    }
    return -1;
}

void ftp_close(capture_ctx* c) { ftp_disconnect(capture_priv<ftp_context>(c)); }

void ftp_priv_free(void* priv)
{
    ftp_context* ftp = static_cast<ftp_context*>(priv);
    ftp_release(ftp);
    ftp->~ftp_context();
}

} // namespace

const capture_source netcam_ftp_source = {
    .name = "FTP",
    .scheme = "ftp",
    .flags = CAPTURE_JPEG | CAPTURE_ON_REQUEST,
    .priv_data_size = sizeof(ftp_context),
    .priv_init = capture_priv_init<ftp_context>,
    .priv_free = ftp_priv_free,
    .open = ftp_open,
    .read = ftp_source_read,
    .next = netcam_next_jpeg,
    .close = ftp_close,
};
