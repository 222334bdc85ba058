// The stream's authentication threads (Basic and Digest without qop) and the parsing
// of their requests. See stream.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>

#include "base/base64.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "http/http_request.h"
#include "http/http_socket.h"
#include "http/md5.h"
#include "http/stream_auth.h"
#include "http/stream_list.h"
#include "http/webhttpd_login.h"
#include "http/webhttpd_session.h"

#define STREAM_REALM "Kestal Stream Security Access"
// Without a receive time-out on the socket, a request must arrive within this.
constexpr int KEEP_ALIVE_TIMEOUT = 100; // seconds
constexpr int AUTH_BUFFER = 1024;
constexpr int AUTH_URI = 512; // 511 characters and the zero
constexpr int NONCE_LEN = 16;
// Most bytes of an oversized request dropped after the part that is kept, and how long
// a refused client may take to close after its answer.
constexpr size_t REQUEST_REST_MAX = 64 * 1024;
constexpr int LINGER_MS = 1000;

// The head both refusals share, up to their WWW-Authenticate line.
#define AUTH_401_HEAD                                                                      \
    "HTTP/1.0 401 Authorization Required\r\n"                                              \
    "Server: Kestal/" KESTAL_VERSION "\r\n"                                                \
    "Max-Age: 0\r\n"                                                                       \
    "Expires: 0\r\n"                                                                       \
    "Cache-Control: no-cache, private\r\n"                                                 \
    "Pragma: no-cache\r\n"

static const char basic_401[] =
    AUTH_401_HEAD "WWW-Authenticate: Basic realm=\"" STREAM_REALM "\"\r\n\r\n";

static const char digest_401_start[] = AUTH_401_HEAD "WWW-Authenticate: Digest";

static const char digest_401_rest[] =
    "%s realm=\"" STREAM_REALM "\", nonce=\"%s\"%s\r\n"
    "Content-Type: text/html\r\n"
    "Keep-Alive: timeout=%i\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: %zu\r\n\r\n";

static const char auth_failed_html[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<HTML><HEAD>\r\n"
    "<TITLE>401 Authorization Required</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<H1>Authorization Required</H1>\r\n"
    "This server could not verify that you are authorized to access the document "
    "requested.  Either you supplied the wrong credentials (e.g., bad password), or your "
    "browser doesn't understand how to supply the credentials required.\r\n"
    "</BODY></HTML>\r\n";

static const char internal_error[] =
    "HTTP/1.0 500 Internal Server Error\r\n"
    "Server: Kestal/" KESTAL_VERSION "\r\n"
    "Content-Type: text/html\r\n"
    "Connection: Close\r\n\r\n"
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<HTML><HEAD>\r\n"
    "<TITLE>500 Internal Server Error</TITLE>\r\n"
    "</HEAD><BODY>\r\n"
    "<H1>500 Internal Server Error</H1>\r\n"
    "</BODY></HTML>\r\n";

static const char bad_request_response[] =
    "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request\n";
static const char bad_method_response[] =
    "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/plain\r\n\r\nMethod Not Implemented\n";
static const char timeout_response[] =
    "HTTP/1.0 408 Request Timeout\r\nContent-type: text/plain\r\n\r\nRequest Timeout\n";

// ---- the table of running authentication threads ----

// One running thread: whose camera, which connection, and whether the camera has
// stopped its stream meanwhile (the connection is then closed, never added).
struct auth_slot {
    context* cnt = nullptr;
    int sock = -1;
    bool stop = false;
};

// thread_count is the number of used slots.
static int thread_count GUARDED_BY(stream_auth_mutex) = 0;
static auth_slot auth_slots[STREAM_MAX_AUTH_THREADS] GUARDED_BY(stream_auth_mutex);
static cond_monotonic auth_slot_freed;

bool stream_auth_thread_free() { return thread_count < STREAM_MAX_AUTH_THREADS; }

int stream_auth_threads()
{
    lock_hold guard(stream_auth_mutex);
    return thread_count;
}

static bool camera_has_auth_threads(const context* cnt) REQUIRES(stream_auth_mutex)
{
    for (const auth_slot& s : auth_slots)
        if (s.cnt == cnt)
            return true;
    return false;
}

void stream_auth_stop(context* cnt)
{
    for (auth_slot& s : auth_slots) {
        if (s.cnt == cnt && !s.stop) {
            s.stop = true;
            shutdown(s.sock, SHUT_RDWR); // wakes the thread from its read
        }
    }
    const struct timespec until = monotonic_after_ms(5000);
    bool ended = true;
    while (camera_has_auth_threads(cnt))
        if (!auth_slot_freed.wait_until(stream_auth_mutex, until)) {
            ended = !camera_has_auth_threads(cnt);
            break;
        }
    if (!ended)
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: authentication threads did not end within 5 seconds", __func__);
}

// Discards unread input before a close, so that the close does not reset the
// connection and lose the answer just written.
static void drain_input(int fd)
{
    char scratch[4096];
    for (int i = 0; i < 16; i++)
        if (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0)
            break;
}

// Ends an authentication thread: the connection joins the camera's clients when
// `admitted` (and the stream still runs), else it is closed; the slot is freed.
static void auth_end(auth_param* p, bool admitted)
{
    // A refused client reads its answer before the connection goes. The wait is made
    // without the lock; stream_stop's shutdown of the socket ends it at once.
    if (!admitted) {
        if (p->tls)
            http_tls_close(p->tls.get());
        http_linger(p->sock, LINGER_MS, REQUEST_REST_MAX);
    }
    {
        lock_hold guard(stream_auth_mutex);
        auth_slot& s = auth_slots[p->slot];
        if (admitted && !s.stop) {
            stream_add_client(&p->cnt->stream.clients, p->sock, std::move(p->tls));
            p->cnt->stream.count++;
        } else {
            drain_input(p->sock);
            close(p->sock);
        }
        s = auth_slot();
        (*p->thread_count)--;
        auth_slot_freed.broadcast();
    }
    p->~auth_param();
    free(p);
}

void do_client_auth(context* cnt, int sc, tls_ptr tls)
{
    const char* who = "do_client_auth";
    int flags = fcntl(sc, F_GETFL, 0);
    if (flags < 0 || fcntl(sc, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: fcntl", who);
        close(sc);
        return;
    }
    if (thread_count >= STREAM_MAX_AUTH_THREADS) {
        close(sc);
        return;
    }
    int slot = 0;
    while (auth_slots[slot].cnt)
        slot++;

    auth_param* p = new (mymalloc(sizeof(auth_param))) auth_param();
    p->cnt = cnt;
    p->sock = sc;
    p->sock_flags = flags;
    p->thread_count = &thread_count;
    p->conf = &cnt->conf;
    p->slot = slot;
    p->tls = std::move(tls);

    // Counted here rather than in the thread, so that the limit holds even when the
    // camera accepts faster than threads start.
    auth_slots[slot].cnt = cnt;
    auth_slots[slot].sock = sc;
    auth_slots[slot].stop = false;
    thread_count++;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: Error pthread_attr_init", who);
    } else {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        void* (*body)(void*) = cnt->conf.stream_auth_method == 2 ? handle_md5_digest : handle_basic_auth;
        int rc = pthread_create(&tid, &attr, body, p);
        if (pthread_attr_destroy(&attr) != 0 && rc == 0)
            kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: Error pthread_attr_destroy", who);
        if (rc == 0)
            return;
        kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: Error pthread_create", who);
    }
    auth_slots[slot] = auth_slot();
    thread_count--;
    close(sc);
    p->~auth_param();
    free(p);
}

// ---- small helpers ----

// Reads what is there (the socket or TLS): the bytes read, 0 at the end, or -1 with
// errno (EAGAIN when nothing is there yet).
static ssize_t recv_some(int sock, SSL* tls, char* buf, size_t n)
{
    if (!tls)
        return recv(sock, buf, n, MSG_DONTWAIT);
    tls_want want;
    ssize_t got = http_tls_read(tls, buf, n, &want);
    if (got == -1)
        errno = EAGAIN;
    else if (got == -2)
        errno = ECONNRESET;
    return got < 0 ? -1 : got;
}

static int send_all(int sock, const char* data, size_t len, SSL* tls = nullptr)
{
    while (len > 0) {
        ssize_t n;
        if (tls) {
            // The socket blocks (up to its time-out) while the thread runs.
            tls_want want;
            n = http_tls_write(tls, data, len, &want);
            if (n < 0)
                return -1;
        } else {
            n = send(sock, data, len, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// Equality of two byte strings whose time depends only on the lengths.
static bool equal_ct(const char* a, size_t alen, const char* b, size_t blen)
{
    volatile unsigned char diff = alen != blen;
    for (size_t i = 0; i < alen; i++) {
        unsigned char bc = i < blen ? (unsigned char)b[i] : 0;
        diff = diff | ((unsigned char)a[i] ^ bc);
    }
    return diff == 0;
}

static void set_sock_timeout_ms(int sock, int ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: set socket timeout failed", "set_sock_timeout");
}

// The Keep-Alive time-out announced with a Digest refusal: the request time-out.
static int keep_alive_seconds()
{
    int ms = stream_request_ms.load();
    return ms < 1000 ? 1 : (ms + 999) / 1000;
}

// A fresh nonce of 16 lower-case hexadecimal characters from the kernel's random
// source; 0, or -1 when no random bytes could be had.
static int make_nonce(char* out)
{
    unsigned char r[NONCE_LEN / 2];
    size_t got = 0;
    while (got < sizeof(r)) {
        ssize_t n = getrandom(r + got, sizeof(r) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(r); i++) {
        out[2 * i] = hex[r[i] >> 4];
        out[2 * i + 1] = hex[r[i] & 15];
    }
    out[NONCE_LEN] = '\0';
    return 0;
}

// ---- the nonces issued by this server ----

// Players (ffmpeg, VLC) and browsers answer a Digest challenge on a new connection, so
// a nonce is good on any connection, once, within its life. The set is bounded; when it
// is full the oldest entry goes (its client is told it is stale and asks again).
namespace {
constexpr int NONCE_SLOTS = 64;
struct issued_nonce {
    char text[NONCE_LEN + 1] = "";
    long long issued_ms = 0;
};
kestal_mutex nonce_lock;
issued_nonce nonce_set[NONCE_SLOTS] GUARDED_BY(nonce_lock);
} // namespace

int stream_nonce_issue(char* out)
{
    if (make_nonce(out) != 0)
        return -1;
    const long long now = http_now_ms();
    nonce_lock.lock();
    issued_nonce* slot = &nonce_set[0];
    for (issued_nonce& n : nonce_set) {
        if (!n.text[0]) {
            slot = &n;
            break;
        }
        if (n.issued_ms < slot->issued_ms)
            slot = &n;
    }
    memcpy(slot->text, out, NONCE_LEN + 1);
    slot->issued_ms = now;
    nonce_lock.unlock();
    return 0;
}

int stream_nonce_take(const char* nonce)
{
    if (!nonce || strlen(nonce) != NONCE_LEN)
        return 0;
    const long long now = http_now_ms();
    const long long life = stream_nonce_life_ms.load();
    int found = 0;
    nonce_lock.lock();
    for (issued_nonce& n : nonce_set) {
        if (!n.text[0])
            continue;
        if (now - n.issued_ms > life) { // expired: forget it
            n = issued_nonce();
            continue;
        }
        if (!found && equal_ct(n.text, NONCE_LEN, nonce, NONCE_LEN)) {
            n = issued_nonce(); // once only: a recorded answer cannot be played again
            found = 1;
        }
    }
    nonce_lock.unlock();
    return found;
}

void CvtHex(const unsigned char* Bin, char* Hex)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        Hex[2 * i] = hex[Bin[i] >> 4];
        Hex[2 * i + 1] = hex[Bin[i] & 15];
    }
    Hex[32] = '\0';
}

// ---- request parsing ----

int http_parse_request(const char* text, char* uri, int uri_len)
{
    char method[10] = "", url[512] = "", protocol[10] = "";
    if (sscanf(text, "%9s %511s %9s", method, url, protocol) < 3)
        return HTTP_REQUEST_BAD;
    if (strcmp(protocol, "HTTP/1.0") != 0 && strcmp(protocol, "HTTP/1.1") != 0)
        return HTTP_REQUEST_BAD;
    if (strcmp(method, "GET") != 0)
        return HTTP_REQUEST_BAD_METHOD;
    if (uri && uri_len > 0)
        snprintf(uri, (size_t)uri_len, "%s", url);
    return HTTP_REQUEST_GET;
}

int read_http_request(int sock, char* buffer, int buflen, char* uri, int uri_len, SSL* tls)
{
    const char* who = "read_http_request";
    // The receive time-out bounds the whole request, not each read.
    struct timeval tv = {0, 0};
    socklen_t tvlen = sizeof(tv);
    long long timeout_ms = KEEP_ALIVE_TIMEOUT * 1000LL;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen) == 0 && (tv.tv_sec || tv.tv_usec))
        timeout_ms = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    const long long deadline = http_now_ms() + timeout_ms;

    int length = 0;
    buffer[0] = '\0';
    while (length < buflen - 1) {
        long long left = deadline - http_now_ms();
        struct pollfd pfd = {sock, POLLIN, 0};
        // What TLS holds already is not seen by poll.
        int pr = tls && http_tls_pending(tls) > 0 ? 1
                 : left > 0                       ? poll(&pfd, 1, (int)(left > 60000 ? 60000 : left))
                                                  : 0;
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0) {
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream READ give up!", who);
            return 0;
        }
        if (pr == 0 && deadline - http_now_ms() > 0)
            continue; // a long wait in pieces
        if (pr == 0) {
            send_all(sock, timeout_response, sizeof(timeout_response) - 1, tls);
            return 0;
        }
        ssize_t n = recv_some(sock, tls, buffer + length, (size_t)(buflen - 1 - length));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue; // poll decides on the time-out
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream READ give up!", who);
            return 0;
        }
        if (n == 0)
            break;
        length += (int)n;
        buffer[length] = '\0';
        if (memmem(buffer, (size_t)length, "\r\n\r\n", 4))
            break;
    }
    if (length >= buflen - 1 && !memmem(buffer, (size_t)length, "\r\n\r\n", 4)) {
        // A client's oversized request: logged below the default level, since any
        // client can send one. Its rest is dropped, so that it is not taken for the
        // next request on a Digest connection, nor resets the connection at the close.
        kestal_log(INF, TYPE_STR, NO_ERRNO,
                   "%s: kestal-stream End buffer reached waiting for buffer ending", who);
        if (!tls) // over TLS the rest cannot be skipped unread: the answer ends it
            http_skip_request_rest(sock, buffer, (size_t)length, REQUEST_REST_MAX, deadline);
    }

    switch (http_parse_request(buffer, uri, uri_len)) {
    case HTTP_REQUEST_GET:
        return 1;
    case HTTP_REQUEST_BAD_METHOD:
        send_all(sock, bad_method_response, sizeof(bad_method_response) - 1, tls);
        return 0;
    default:
        send_all(sock, bad_request_response, sizeof(bad_request_response) - 1, tls);
        return 0;
    }
}

int stream_basic_check(const char* request, const char* userpass)
{
    if (!userpass || !*userpass)
        return 0;
    size_t clen = 0;
    const char* cred = http_authorization(request, "Basic", &clen);
    if (!cred)
        return 0;
    size_t n = strlen(userpass);
    size_t elen = 4 * ((n + 2) / 3);
    char* expected = (char*)mymalloc(elen + 1);
    base64_encode(userpass, expected, n);
    bool ok = equal_ct(expected, elen, cred, clen);
    explicit_bzero(expected, elen);
    free(expected);
    return ok ? 1 : 0;
}

namespace {
struct digest_value {
    const char* p = nullptr;
    size_t len = 0;
};
struct digest_fields {
    digest_value username, realm, uri, nonce, response;
};
} // namespace

// Splits the parameters of an "Authorization: Digest" line (key="value" or key=token,
// separated by commas); the first occurrence of each wanted key counts, and only in
// quoted form.
static bool parse_digest(const char* line, size_t len, digest_fields* f)
{
    const char* p = line;
    const char* end = line + len;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ',' || *p == '\t'))
            p++;
        const char* key = p;
        while (p < end && *p != '=' && *p != ' ' && *p != ',')
            p++;
        size_t klen = (size_t)(p - key);
        if (p >= end || *p != '=')
            break;
        p++;
        digest_value v;
        bool quoted = p < end && *p == '"';
        if (quoted) {
            const char* q = (const char*)memchr(p + 1, '"', (size_t)(end - p - 1));
            if (!q)
                break;
            v.p = p + 1;
            v.len = (size_t)(q - v.p);
            p = q + 1;
        } else {
            v.p = p;
            while (p < end && *p != ',' && *p != ' ')
                p++;
            v.len = (size_t)(p - v.p);
        }
        digest_value* slot = nullptr;
        auto is = [&](const char* k) { return klen == strlen(k) && memcmp(key, k, klen) == 0; };
        if (is("username"))
            slot = &f->username;
        else if (is("realm"))
            slot = &f->realm;
        else if (is("uri"))
            slot = &f->uri;
        else if (is("nonce"))
            slot = &f->nonce;
        else if (is("response"))
            slot = &f->response;
        if (slot && !slot->p && quoted)
            *slot = v;
    }
    auto present = [](const digest_value& v) { return v.p && v.len > 0; };
    return present(f->username) && present(f->realm) && present(f->uri) &&
           present(f->nonce) && present(f->response);
}

static void md5_hex_update(MD5_CTX* c, const char* s)
{
    MD5Update(c, (const unsigned char*)s, (unsigned int)strlen(s));
}

void stream_digest_response(const char* user, const char* pass, const char* nonce,
                            const char* uri, char* out)
{
    unsigned char d[16];
    char ha1[33], ha2[33];
    MD5_CTX c;
    MD5Init(&c);
    md5_hex_update(&c, user);
    md5_hex_update(&c, ":" STREAM_REALM ":");
    md5_hex_update(&c, pass);
    MD5Final(d, &c);
    CvtHex(d, ha1);

    MD5Init(&c);
    md5_hex_update(&c, "GET:");
    md5_hex_update(&c, uri);
    MD5Final(d, &c);
    CvtHex(d, ha2);

    MD5Init(&c);
    md5_hex_update(&c, ha1);
    md5_hex_update(&c, ":");
    md5_hex_update(&c, nonce);
    md5_hex_update(&c, ":");
    md5_hex_update(&c, ha2);
    MD5Final(d, &c);
    CvtHex(d, out);
    explicit_bzero(ha1, sizeof(ha1));
}

int stream_digest_verify(const char* request, const char* user, const char* pass,
                         const char* uri, char* nonce)
{
    nonce[0] = '\0';
    size_t llen = 0;
    const char* line = http_authorization(request, "Digest", &llen);
    if (!line)
        return 0;
    digest_fields f;
    if (!parse_digest(line, llen, &f))
        return 0;
    if (f.nonce.len != NONCE_LEN)
        return 0;
    memcpy(nonce, f.nonce.p, NONCE_LEN);
    nonce[NONCE_LEN] = '\0';
    char expected[33];
    stream_digest_response(user, pass, nonce, uri, expected);
    bool ok = equal_ct(expected, 32, f.response.p, f.response.len);
    explicit_bzero(expected, sizeof(expected));
    return ok ? 1 : 0;
}

int stream_digest_check(const char* request, const char* user, const char* pass,
                        const char* nonce, const char* uri)
{
    char sent[NONCE_LEN + 1];
    if (stream_digest_verify(request, user, pass, uri, sent) != 1)
        return 0;
    return equal_ct(nonce, strlen(nonce), sent, strlen(sent)) ? 1 : 0;
}

// ---- the threads ----

// The client of an authentication thread, for the count of its wrong logins and the log.
struct auth_peer {
    sockaddr_storage addr = {};
    const sockaddr* sa = nullptr; // none when the address cannot be had
    char who[INET6_ADDRSTRLEN] = "?";
    explicit auth_peer(int sock)
    {
        socklen_t len = sizeof(addr);
        if (getpeername(sock, (sockaddr*)&addr, &len) == 0)
            sa = (const sockaddr*)&addr;
        login_peer_text(sa, who, sizeof(who));
    }
};

// Whether a login offered by `peer` may be checked now. While the address waits out its
// delay after repeated wrong logins, its logins are refused unchecked: the thread does
// not sit out the delay, so that a guesser cannot hold the ten threads for everyone.
static bool login_checkable(const auth_peer& peer)
{
    return stream_login_wait(peer.sa, http_now_ms()) <= 0;
}

// Counts a login that was checked.
static void login_checked(const auth_peer& peer, bool right, const char* func)
{
    if (right)
        stream_login_passed(peer.sa);
    else
        stream_login_failed(func, peer.sa, peer.who, http_now_ms());
}

// Whether the request's path carries "token=" with the stream token of a session of
// the web page (webcontrol_page): the page's pictures come in without the stream's
// own login, which the page does not know. The token is random and ends with its
// session.
static bool page_token_admits(const char* request)
{
    const char* sp = strchr(request, ' ');
    if (!sp)
        return false;
    const char* end = sp + 1 + strcspn(sp + 1, " \r\n");
    const char* q = (const char*)memchr(sp + 1, '?', (size_t)(end - sp - 1));
    for (const char* p = q; p && p < end;) {
        p++;
        const char* amp = (const char*)memchr(p, '&', (size_t)(end - p));
        const char* stop = amp ? amp : end;
        if (stop - p > 6 && strncmp(p, "token=", 6) == 0)
            return web_session_stream_token_valid(p + 6, (size_t)(stop - p - 6), http_now_ms());
        p = amp;
    }
    return false;
}

// The TLS handshake of the thread's client, within the request time-out: false (logged)
// when it fails. Without TLS there is none to make.
static bool auth_handshake(auth_param* p, const char* who)
{
    if (!p->tls)
        return true;
    const long long deadline = http_now_ms() + stream_request_ms.load();
    for (;;) {
        tls_want want;
        std::string why;
        const int rc = http_tls_handshake(p->tls.get(), &want, &why);
        if (rc == 1)
            return true;
        const long long left = deadline - http_now_ms();
        if (rc < 0 || left <= 0) {
            // Any client can cause this line (a port scan, a plain-text request).
            kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: no TLS connection with a kestal-stream client: %s",
                       who, rc < 0 ? why.c_str() : "the handshake took too long");
            return false;
        }
        struct pollfd pfd = {p->sock, (short)(want == TLS_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (poll(&pfd, 1, (int)std::min(left, 1000LL)) < 0 && errno != EINTR)
            return false;
    }
}

void* handle_basic_auth(void* param)
{
    auth_param* p = (auth_param*)param;
    kestal_set_threadnr(p->cnt->threadnr);
    // A silent or trickling client would otherwise hold one of the ten thread slots.
    set_sock_timeout_ms(p->sock, stream_request_ms.load());
    if (!auth_handshake(p, "handle_basic_auth")) {
        auth_end(p, false);
        return nullptr;
    }

    const auth_peer peer(p->sock);
    char buffer[AUTH_BUFFER];
    if (!read_http_request(p->sock, buffer, sizeof(buffer), nullptr, 0, p->tls.get())) {
        explicit_bzero(buffer, sizeof(buffer));
        auth_end(p, false);
        return nullptr;
    }
    // A request without credentials asks for the login: it is no wrong one.
    size_t clen = 0;
    const bool offered = http_authorization(buffer, "Basic", &clen) != nullptr;
    bool ok = page_token_admits(buffer);
    if (!ok && offered && login_checkable(peer)) {
        ok = stream_basic_check(buffer, p->conf->stream_authentication) == 1;
        login_checked(peer, ok, "handle_basic_auth");
    }
    explicit_bzero(buffer, sizeof(buffer));
    if (ok) {
        if (fcntl(p->sock, F_SETFL, p->sock_flags) < 0) {
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: fcntl", "handle_basic_auth");
            ok = false;
        }
    }
    if (ok) {
        auth_end(p, true);
        return nullptr;
    }
    if (send_all(p->sock, basic_401, sizeof(basic_401) - 1, p->tls.get()) != 0)
        kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: write failure 1:handle_basic_auth",
                   "handle_basic_auth");
    auth_end(p, false);
    return nullptr;
}

// Frees a secret copy after wiping it.
static void free_secret(char* s)
{
    if (s) {
        explicit_bzero(s, strlen(s));
        free(s);
    }
}

void* handle_md5_digest(void* param)
{
    const char* who = "handle_md5_digest";
    auth_param* p = (auth_param*)param;
    kestal_set_threadnr(p->cnt->threadnr);
    set_sock_timeout_ms(p->sock, stream_request_ms.load());
    if (!auth_handshake(p, who)) {
        auth_end(p, false);
        return nullptr;
    }

    char* server_user = nullptr;
    char* server_pass = nullptr;
    const char* auth = p->conf->stream_authentication;
    const char* colon = auth ? strchr(auth, ':') : nullptr;
    bool ready = false;
    if (!auth || !*auth) {
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: Error no authentication data", who);
    } else if (!colon) {
        kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: Error no authentication data (no ':' found)", who);
    } else {
        size_t ulen = (size_t)(colon - auth);
        server_user = (char*)mymalloc(ulen + 1);
        memcpy(server_user, auth, ulen);
        server_pass = (char*)mymalloc(strlen(colon + 1) + 1);
        strcpy(server_pass, colon + 1);
        ready = true;
    }
    if (!ready) {
        if (send_all(p->sock, internal_error, sizeof(internal_error) - 1, p->tls.get()) != 0)
            kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: write failure 3:handle_md5_digest", who);
        auth_end(p, false);
        return nullptr;
    }

    const auth_peer peer(p->sock);
    char buffer[AUTH_BUFFER];
    char server_uri[AUTH_URI];
    char server_nonce[NONCE_LEN + 1];
    char client_nonce[NONCE_LEN + 1];
    for (;;) {
        if (!read_http_request(p->sock, buffer, sizeof(buffer), server_uri, sizeof(server_uri),
                               p->tls.get()))
            break;
        // A request without credentials asks for the challenge: it is no wrong login.
        size_t llen = 0;
        const bool offered = http_authorization(buffer, "Digest", &llen) != nullptr;
        const bool checkable = offered && login_checkable(peer);
        // A right answer to a nonce that is no longer good (expired, used, or never
        // ours) is refused as stale: the client asks again with the new nonce without
        // asking its user.
        const bool by_page = page_token_admits(buffer);
        bool right = !by_page && checkable &&
                     stream_digest_verify(buffer, server_user, server_pass, server_uri,
                                          client_nonce) == 1;
        explicit_bzero(buffer, sizeof(buffer));
        if (checkable && !by_page)
            login_checked(peer, right, who);
        bool stale = right && stream_nonce_take(client_nonce) != 1;
        right = right || by_page;
        if (right && !stale) {
            if (fcntl(p->sock, F_SETFL, p->sock_flags) < 0) {
                kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: fcntl", who);
            } else {
                free_secret(server_user);
                free_secret(server_pass);
                auth_end(p, true);
                return nullptr;
            }
        }
        if (stream_nonce_issue(server_nonce) != 0) {
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: Error no random source for the nonce", who);
            send_all(p->sock, internal_error, sizeof(internal_error) - 1, p->tls.get());
            break;
        }
        snprintf(buffer, sizeof(buffer), digest_401_rest, digest_401_start, server_nonce,
                 stale ? ", stale=true" : "", keep_alive_seconds(),
                 sizeof(auth_failed_html) - 1);
        if (send_all(p->sock, buffer, strlen(buffer), p->tls.get()) != 0)
            kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: write failure 1:handle_md5_digest", who);
        if (send_all(p->sock, auth_failed_html, sizeof(auth_failed_html) - 1, p->tls.get()) != 0)
            kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: write failure 2:handle_md5_digest", who);
    }
    explicit_bzero(buffer, sizeof(buffer));
    free_secret(server_user);
    free_secret(server_pass);
    auth_end(p, false);
    return nullptr;
}
