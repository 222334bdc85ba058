#include "http/webhttpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/json_out.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/process.h"
#include "http/http_request.h"
#include "http/http_socket.h"
#include "http/http_tls.h"
#include "http/stream_auth.h"
#include "http/webhttpd_api.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_login.h"
#include "http/webhttpd_metrics.h"
#include "http/webhttpd_origin.h"
#include "http/webhttpd_page.h"
#include "http/webhttpd_session.h"
#include "http/webhttpd_ui.h"

namespace {

// Time limits of a connection, in milliseconds from its accept (the first two) or from
// the start of its answer and of its close.
constexpr long long FIRST_BYTE_MS = NONBLOCK_TIMEOUT * 1000;
constexpr long long REQUEST_MS = WEBCONTROL_REQUEST_SECONDS * 1000;
constexpr long long ANSWER_MS = 10000;
constexpr long long LINGER_MS = 2000;
// The most a TLS handshake may take, from the accept; the request's own limits count
// from its end.
constexpr long long HANDSHAKE_MS = 5000;
// What a client may still send after its answer (the rest of an oversized request)
// before the connection is closed anyway.
constexpr size_t LINGER_BYTES = 64 * 1024;
// Bytes of a file sent to one connection in one turn of the loop, so that a fast
// client of a large movie does not hold up the others.
constexpr size_t FILE_TURN_BYTES = 1 << 20;
// A file's bytes over TLS go through a buffer of the connection, a part at a time.
constexpr size_t TLS_CHUNK_BYTES = 64 * 1024;

const char restarting_response[] =
    "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nRetry-After: 5\r\n\r\n"
    "Kestal is restarting: try again in a few seconds\n";

// The server's own options, taken from the main context whenever a list is handed
// over (the login is read only then); the form of the answers and the accepted host
// names also after every request, since the command tree may change them.
struct web_settings {
    int port = 0;
    int localhost = 1;
    int ipv6 = 0;
    int html = 1;
    int api = 0;  // webcontrol_api
    int page = 0; // webcontrol_page: the page under /ui/, and the API
    int tls = 0;  // tls_enabled of the main configuration: every connection is TLS
    long long session_seconds = 86400;
    std::string userpass;
    std::string hosts;
    ~web_settings() { explicit_bzero(userpass.data(), userpass.size()); }
};

void refresh_settings(context** list, web_settings* s)
{
    if (!list || !list[0])
        return;
    const config& c = list[0]->conf;
    s->html = c.webcontrol_html_output ? 1 : 0;
    s->api = c.webcontrol_api ? 1 : 0;
    s->page = c.webcontrol_page ? 1 : 0;
    s->session_seconds = (long long)c.webcontrol_session_hours * 3600;
    const char* hosts = c.webcontrol_hosts;
    s->hosts = hosts ? hosts : "";
}

void take_settings(context** list, web_settings* s)
{
    const config& c = list[0]->conf;
    s->port = c.webcontrol_port;
    s->localhost = c.webcontrol_localhost;
    s->ipv6 = c.ipv6_enabled;
    s->tls = c.tls_enabled ? 1 : 0;
    explicit_bzero(s->userpass.data(), s->userpass.size());
    const char* up = c.webcontrol_authentication;
    s->userpass = up ? up : "";
    refresh_settings(list, s);
}

// A line that clients can make the server repeat goes out at most once a minute; the
// next one counts the lines held back.
struct log_quota {
    long long last_ms = -1;
    int held = 0;
};

bool quota_take(log_quota* q, long long now, int* held)
{
    if (q->last_ms >= 0 && now - q->last_ms < 60000) {
        q->held++;
        return false;
    }
    *held = q->held;
    q->held = 0;
    q->last_ms = now;
    return true;
}

std::string held_text(int held)
{
    return held ? "; " + std::to_string(held) + " more in the last minute not logged" : "";
}

// Guarded by httpd_mutex (the server's requests) like the rest of the server's state.
log_quota refused_host_quota, foreign_site_quota;

// One request as it came, and what is known of its connection.
struct web_request {
    const char* text;     // terminated
    bool cut;             // its header block did not end within WEBCONTROL_REQUEST_MAX
    const sockaddr* local;
    const char* who;      // the client's address, for the log
    bool login_delayed;   // the client's credentials are not to be checked yet
    size_t head_len;      // where the body starts (the length of the text without one)
    bool tls;             // the connection is TLS
};

enum { LOGIN_NONE, LOGIN_PASSED, LOGIN_FAILED, LOGIN_WAIT };

struct web_outcome {
    std::string answer; // none: the connection is closed without one
    http_file_body body; // a file that follows the answer (the API's)
    int login = LOGIN_NONE;
};

const char api_login_header[] = "WWW-Authenticate: Basic realm=\"Kestal Security Access\"\r\n";

// A refusal of this server's own checks, with its reason on a line.
std::string forbidden(int html, const std::string& reason)
{
    std::string a = webcontrol_text(WEB_FORBIDDEN, html);
    if (html)
        return a + "<p>" + reason + "</p>\n</body>\n</html>\n";
    return a + reason + "\n";
}

// Whether `url` is `path`, or `path` with a query.
bool path_is(const char* url, const char* path)
{
    const size_t n = strlen(path);
    return strncmp(url, path, n) == 0 && (url[n] == '\0' || url[n] == '?');
}

// Whether the request comes from a script or a picture of a page (fetch, <img>)
// rather than from the user's own navigation or a program: its 401 then asks for no
// Basic login, which would open the browser's own login window over the page's form.
bool from_page(const char* text)
{
    size_t len = 0;
    const char* v = http_header(text, "Sec-Fetch-Mode", &len);
    return v && !(len == 8 && strncasecmp(v, "navigate", 8) == 0);
}

constexpr const char* SESSION_PATH = "/api/v1/session";
constexpr const char* LOGOUT_PATH = "/api/v1/session/logout";

// The answer about the login of the request: "session" (with the page's token and the
// seconds left), "basic" or "none" (the control has no login).
std::string session_answer(int status, const char* login, const web_session* session,
                           long long now, const std::string& headers = "")
{
    json_out j;
    json_object_begin(&j);
    json_string(&j, "login", login);
    if (session) {
        json_string(&j, "token", session->csrf.c_str());
        json_int(&j, "expires_in", std::max(0LL, (session->expires_ms - now) / 1000));
    }
    json_object_end(&j);
    return webcontrol_api_json(status, j, headers);
}

// The login form of the page: the user and password of its body, checked as a Basic
// login is (and counted as one). A right one starts a session.
void form_login(const web_request& rq, const web_settings& s, long long now, web_outcome* o)
{
    const char* body = rq.text + rq.head_len;
    const size_t blen = strlen(body);
    std::string user, pass;
    http_form_value(body, blen, "user", &user);
    http_form_value(body, blen, "password", &pass);
    std::string given = user + ":" + pass;
    const bool right = web_login_matches(given, s.userpass);
    explicit_bzero(given.data(), given.size());
    explicit_bzero(pass.data(), pass.size());
    if (!right) {
        o->login = LOGIN_FAILED;
        o->answer = webcontrol_api_error(401, "wrong user or password");
        return;
    }
    o->login = LOGIN_PASSED;
    web_session session;
    if (!web_session_create(now, s.session_seconds, &session)) {
        o->answer = webcontrol_api_error(503, "no random bytes for a session: try again", "Retry-After: 5\r\n");
        return;
    }
    kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: kestal-httpd: %s logged in on the page", "read_client",
               rq.who);
    o->answer = session_answer(200, "session", &session, now,
                               web_session_cookie(session.id, s.session_seconds, rq.tls));
}

// The answer to one whole request. REQUIRES: httpd_mutex held when the server runs;
// `list` none while the daemon reloads.
web_outcome answer_request(const web_request& rq, const web_settings& s, context** list)
{
    const char* who = "read_client";
    web_outcome o;
    const int html = s.html;
    char method[10] = "", url[512] = "", protocol[10] = "";
    if (sscanf(rq.text, "%9s %511s %9s", method, url, protocol) != 3 ||
        (strcmp(protocol, "HTTP/1.0") != 0 && strcmp(protocol, "HTTP/1.1") != 0)) {
        o.answer = webcontrol_text(WEB_BAD_REQUEST, html);
        return o;
    }
    // The API takes POST for its actions and answers every refusal in JSON; the page
    // (which asks the API for everything) brings the API with it.
    const bool api = (s.api || s.page) && webcontrol_is_api(url);
    const bool ui = s.page && webcontrol_is_ui(url);
    if (!api && strcmp(method, "GET") != 0) {
        o.answer = webcontrol_text(WEB_BAD_METHOD, html);
        return o;
    }

    const long long now = http_now_ms();
    int held = 0;
    std::string host;
    if (!webcontrol_host_allowed(rq.text, s.hosts.c_str(), rq.local, &host)) {
        if (quota_take(&refused_host_quota, now, &held))
            kestal_log(WRN, TYPE_STR, NO_ERRNO,
                       "%s: kestal-httpd refused a request from %s for host %s: not a name of "
                       "this server (see webcontrol_hosts)%s",
                       who, rq.who, host.c_str(), held_text(held).c_str());
        const std::string text = "This server does not answer for the name " + host +
                                 ": add it to webcontrol_hosts to reach it by that name.";
        o.answer = api ? webcontrol_api_error(403, text) : forbidden(ui ? 1 : html, text);
        return o;
    }
    if (api && rq.cut) {
        o.answer = webcontrol_api_error(413, "the request's headers are longer than " +
                                                 std::to_string(WEBCONTROL_REQUEST_MAX) + " bytes");
        return o;
    }
    std::string why;
    const bool foreign = webcontrol_foreign_site(rq.text, s.hosts.c_str(), rq.local, s.port, &why);
    const bool changes = api ? strcmp(method, "GET") != 0 : webcontrol_changes_state(url);
    if (changes && (foreign || rq.cut)) {
        if (quota_take(&foreign_site_quota, now, &held))
            kestal_log(WRN, TYPE_STR, NO_ERRNO, "%s: kestal-httpd refused a change from %s that %s%s",
                       who, rq.who,
                       foreign ? ("comes from another site (" + why + ")").c_str()
                               : "has headers too long to check where it comes from",
                       held_text(held).c_str());
        o.answer = api ? webcontrol_api_error(403, "A page of another site may not change anything here.")
                       : forbidden(html, foreign ? "A page of another site may not change anything here."
                                                 : "The request's headers are too long to check.");
        return o;
    }

    const bool session_path = api && path_is(url, SESSION_PATH);
    const bool logout_path = api && path_is(url, LOGOUT_PATH);
    const bool is_post = strcmp(method, "POST") == 0;
    if ((session_path && !is_post && strcmp(method, "GET") != 0) || (logout_path && !is_post)) {
        o.answer = webcontrol_api_error(
            405, std::string(method) + " is not taken here",
            session_path ? "Allow: GET, POST\r\n" : "Allow: POST\r\n");
        return o;
    }
    web_session session;
    bool by_session = false;
    if (!s.userpass.empty()) {
        if (session_path && is_post) {
            // Held back like a Basic login while the address waits out its delay.
            if (rq.login_delayed)
                o.login = LOGIN_WAIT;
            else
                form_login(rq, s, now, &o);
            return o;
        }
        // The page's session stands for the login on the page and the API; the
        // control's own pages and /metrics keep to Basic. The page's files hold no
        // data: they are served without the login, and show the page's own form.
        by_session = (api || ui) && web_session_of_request(rq.text, now, &session);
        if (!by_session && !ui) {
            size_t clen = 0;
            const std::string refused =
                api ? webcontrol_api_error(401, "a login is needed: the web control's user and password",
                                           from_page(rq.text) ? "" : api_login_header)
                    : webcontrol_text(WEB_REQUEST_AUTH, html);
            if (!http_authorization(rq.text, "Basic", &clen)) {
                o.answer = refused;
                return o;
            }
            // A page of another site that sends wrong credentials through the browser is
            // refused, but not counted: it could otherwise delay the user's own logins.
            if (rq.login_delayed && !foreign) {
                o.login = LOGIN_WAIT;
                return o;
            }
            if (stream_basic_check(rq.text, s.userpass.c_str()) != 1) {
                o.login = foreign ? LOGIN_NONE : LOGIN_FAILED;
                o.answer = refused;
                return o;
            }
            o.login = LOGIN_PASSED;
        }
        // What a session changes carries the page's token: no other page can read it,
        // so no other page can make the browser send a change in the user's name.
        if (by_session && changes && !web_session_token_matches(rq.text, session)) {
            o.answer = webcontrol_api_error(403, std::string("the page's token (") + WEB_TOKEN_HEADER +
                                                     ") is missing or wrong: load the page again");
            return o;
        }
    }

    const char* login = by_session ? "session" : s.userpass.empty() ? "none" : "basic";
    if (session_path) {
        o.answer = session_answer(200, login, by_session ? &session : nullptr, now);
        return o;
    }
    if (logout_path) {
        if (by_session)
            web_session_end(session.id);
        o.answer = session_answer(200, login, nullptr, now,
                                  by_session ? web_session_cookie("", 0, rq.tls) : "");
        return o;
    }
    if (ui) {
        o.answer = webcontrol_ui_answer(url);
        return o;
    }
    if (api) {
        api_answer a;
        api_request ar{method, url, rq.text, list};
        ar.body = rq.text + rq.head_len;
        ar.stream_token = by_session ? session.stream_token.c_str() : nullptr;
        webcontrol_api_answer(ar, &a);
        o.answer = std::move(a.head);
        o.body = std::move(a.body);
        return o;
    }
    webcontrol_capture into(&o.answer);
    if (webcontrol_is_metrics(url))
        webcontrol_send_metrics(-1);
    else if (!list)
        o.answer = restarting_response;
    else
        handle_get(-1, url, list); // a restart or quit goes through the signals; serving goes on
    return o;
}

// ---- the server ----

// One connection, from its accept to its close.
enum conn_state {
    CONN_HANDSHAKE, CONN_READING, CONN_PARKED, CONN_WRITING, CONN_LINGERING, CONN_CLOSED
};

struct web_conn {
    int fd = -1;
    tls_ptr tls; // over TLS: every byte goes through it
    tls_want want = TLS_OK; // what its last step waits for
    conn_state state = CONN_READING;
    long long opened_ms = 0;
    long long deadline_ms = 0; // of the state
    sockaddr_storage peer = {};
    sockaddr_storage local = {};
    char who[INET6_ADDRSTRLEN] = "?";
    std::string in;
    bool cut = false;
    std::string out;
    size_t out_pos = 0;
    http_file_body body; // sent after `out`
    std::string chunk;   // over TLS: the part of the file in hand, from chunk_pos on
    size_t chunk_pos = 0;
    size_t lingered = 0;
};

// The server, owned by this module: its thread runs httpd_run; the main thread hands
// lists over and stops it.
struct web_server {
    // Guards the fields below, and the contexts of `list` while a request is handled
    // (the command tree reads and writes them).
    kestal_mutex httpd_mutex;
    context** list GUARDED_BY(httpd_mutex) = nullptr; // none while the daemon reloads
    // a list was handed over since the server last looked
    bool list_new GUARDED_BY(httpd_mutex) = false;
    web_settings handed GUARDED_BY(httpd_mutex); // the settings of the list handed over last
    bool running GUARDED_BY(httpd_mutex) = false; // the thread runs
    bool stop GUARDED_BY(httpd_mutex) = false;
    cond_monotonic ended;
    int wake = -1; // an eventfd that ends the server's poll: a new list, a stop
};
web_server server;

void wake_server()
{
    if (server.wake >= 0) {
        uint64_t one = 1;
        ssize_t r = write(server.wake, &one, sizeof(one));
        (void)r;
    }
}

void close_conn(web_conn& c)
{
    c.tls.reset();
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.body.reset();
    explicit_bzero(c.in.data(), c.in.size());
    c.state = CONN_CLOSED;
}

// The web control's own messages while it binds.
const http_bind_texts httpd_texts = {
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

// The listening socket for the web control (non-blocking: every waiting connection is
// accepted in a turn); -1 when no address could be bound.
int httpd_bind(const web_settings& s)
{
    // Never in plain text instead: the reason was logged when the files were loaded.
    if (s.tls && !http_tls_ready()) {
        kestal_log(ERR, TYPE_STR, NO_ERRNO,
                   "%s: kestal-httpd does not start: tls_enabled is on and no certificate is "
                   "loaded (see tls_cert_file and tls_key_file)",
                   httpd_texts.who);
        return -1;
    }
    int sd = http_listen(s.localhost ? "localhost" : nullptr, s.port, s.ipv6, httpd_texts);
    if (sd < 0)
        return -1;
    fcntl(sd, F_SETFL, fcntl(sd, F_GETFL, 0) | O_NONBLOCK);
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
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd: waiting for data on %s port TCP %s%s",
               httpd_texts.who, hbuf, sbuf, s.tls ? " (TLS)" : "");
    return sd;
}

// The address of a client as the log shows it.
void name_peer(web_conn& c)
{
    const sockaddr* sa = (const sockaddr*)&c.peer;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in*)sa)->sin_addr, c.who, sizeof(c.who));
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6*)sa)->sin6_addr, c.who, sizeof(c.who));
}

// The bytes of the whole request once its header block has come: the block and the
// body its Content-Length announces, when that is at most API_BODY_MAX (a larger one
// is not read: the answer refuses it); 0 before.
size_t request_bytes(const web_conn& c)
{
    const char* end = http_headers_end(c.in.data(), c.in.size());
    if (!end)
        return 0;
    const size_t head = (size_t)(end - c.in.data());
    size_t len = 0;
    const char* v = http_header(c.in.c_str(), "Content-Length", &len);
    long long body = 0;
    for (size_t i = 0; v && i < len && body <= API_BODY_MAX; i++)
        body = isdigit((unsigned char)v[i]) ? body * 10 + (v[i] - '0') : API_BODY_MAX + 1;
    return head + (body <= API_BODY_MAX ? (size_t)body : 0);
}

// Whether the request has come whole (its header block and body), filled the buffer
// of its header block, or ended with the client.
bool request_complete(const web_conn& c, bool at_end)
{
    const size_t whole = request_bytes(c);
    if (whole)
        return c.in.size() >= whole || at_end;
    return c.in.size() >= (size_t)WEBCONTROL_REQUEST_MAX || (at_end && !c.in.empty());
}

// Room for what the request may still send: its header block up to
// WEBCONTROL_REQUEST_MAX, then the rest of its body.
size_t request_room(const web_conn& c)
{
    const size_t whole = request_bytes(c);
    const size_t most = whole ? whole : (size_t)WEBCONTROL_REQUEST_MAX;
    return c.in.size() < most ? most - c.in.size() : 0;
}

// A whole request: judged and answered, or parked until its login may be checked.
// The list is the server's (`own` none), or the caller's own.
void serve(web_conn& c, web_settings& s, long long now, context** own = nullptr)
{
    if (!http_headers_end(c.in.data(), c.in.size()) && c.in.size() >= (size_t)WEBCONTROL_REQUEST_MAX) {
        c.cut = true;
        kestal_log(INF, TYPE_STR, NO_ERRNO,
                   "%s: kestal-httpd End buffer reached waiting for buffer ending", "read_client");
    }
    const long long wait = webcontrol_login_wait((const sockaddr*)&c.peer, now);
    const char* head_end = http_headers_end(c.in.data(), c.in.size());
    const size_t head_len = head_end ? (size_t)(head_end - c.in.data()) : c.in.size();
    web_request rq = {c.in.c_str(), c.cut, (const sockaddr*)&c.local, c.who, wait > 0, head_len,
                      c.tls != nullptr};
    web_outcome o;
    {
        lock_hold hold(server.httpd_mutex);
        context** list = own ? own : server.list;
        o = answer_request(rq, s, list);
        refresh_settings(list, &s);
    }
    c.want = TLS_OK;
    if (o.login == LOGIN_WAIT) {
        c.state = CONN_PARKED;
        c.deadline_ms = now + wait;
        return;
    }
    if (o.login == LOGIN_FAILED)
        webcontrol_login_failed((const sockaddr*)&c.peer, c.who, now);
    else if (o.login == LOGIN_PASSED)
        webcontrol_login_passed((const sockaddr*)&c.peer);
    kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: kestal-httpd - Read from client", "httpd_run");
    explicit_bzero(c.in.data(), c.in.size());
    c.out = std::move(o.answer);
    c.out_pos = 0;
    c.body = std::move(o.body);
    c.state = CONN_WRITING;
    c.deadline_ms = now + ANSWER_MS;
}

// Sends out[*pos..) as far as the connection takes it; false when the connection failed
// (it is then closed).
bool send_part(web_conn& c, const std::string& out, size_t* pos)
{
    while (*pos < out.size()) {
        ssize_t n;
        if (c.tls) {
            n = http_tls_write(c.tls.get(), out.data() + *pos, out.size() - *pos, &c.want);
            if (n == -1)
                return true;
        } else {
            n = send(c.fd, out.data() + *pos, out.size() - *pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c.want = TLS_WANT_WRITE;
                return true;
            }
        }
        if (n <= 0) {
            close_conn(c);
            return false;
        }
        *pos += (size_t)n;
    }
    return true;
}

// Bytes of the file sent in this turn, at most FILE_TURN_BYTES: from the file to the
// socket, or over TLS through the connection's buffer. False when the connection
// failed, or the file got shorter than its answer said (the connection is closed).
bool send_file_part(web_conn& c, size_t* sent)
{
    while (c.body.pos < c.body.end && *sent < FILE_TURN_BYTES) {
        if (c.tls) {
            if (c.chunk_pos >= c.chunk.size()) {
                c.chunk.resize((size_t)std::min<long long>(c.body.end - c.body.pos, TLS_CHUNK_BYTES));
                ssize_t n = pread(c.body.fd, c.chunk.data(), c.chunk.size(), (off_t)c.body.pos);
                if (n <= 0) {
                    close_conn(c);
                    return false;
                }
                c.chunk.resize((size_t)n);
                c.chunk_pos = 0;
            }
            const size_t before = c.chunk_pos;
            if (!send_part(c, c.chunk, &c.chunk_pos))
                return false;
            c.body.pos += (long long)(c.chunk_pos - before);
            *sent += c.chunk_pos - before;
            if (c.chunk_pos < c.chunk.size())
                return true; // the socket is full
            continue;
        }
        off_t off = (off_t)c.body.pos;
        size_t want = (size_t)std::min<long long>(c.body.end - c.body.pos, FILE_TURN_BYTES - *sent);
        ssize_t n = sendfile(c.fd, c.body.fd, &off, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.want = TLS_WANT_WRITE;
            return true;
        }
        if (n <= 0) {
            close_conn(c);
            return false;
        }
        c.body.pos = (long long)off;
        *sent += (size_t)n;
    }
    return true;
}

// The rest of the answer, as far as the socket takes it; then the gentle close.
void write_answer(web_conn& c, long long now)
{
    c.want = TLS_OK;
    const size_t before = c.out_pos;
    if (!send_part(c, c.out, &c.out_pos))
        return;
    // A file's bytes follow, a part at a time; a file answer keeps its connection as
    // long as the client takes them.
    size_t sent = c.out_pos - before;
    if (c.out_pos == c.out.size() && !send_file_part(c, &sent))
        return;
    if (sent > 0)
        c.deadline_ms = now + ANSWER_MS;
    if (c.out_pos < c.out.size() || c.body.pos < c.body.end) {
        if (now >= c.deadline_ms) {
            kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: kestal-httpd: %s did not take its answer",
                       "httpd_run", c.who);
            close_conn(c);
        }
        return;
    }
    std::string().swap(c.out);
    std::string().swap(c.chunk);
    c.body.reset();
    if (c.tls)
        http_tls_close(c.tls.get());
    shutdown(c.fd, SHUT_WR);
    c.state = CONN_LINGERING;
    c.want = TLS_OK;
    c.deadline_ms = now + LINGER_MS;
}

// Reads what the socket has of a request; true when the request is whole (or as whole
// as it gets). A connection silent at first, or too slow, is closed without an answer.
bool read_request(web_conn& c, short revents, long long now)
{
    bool at_end = false;
    if (c.tls) {
        // What TLS holds already is not seen by poll: read until it wants the socket.
        c.want = TLS_OK;
        char buf[4096];
        for (size_t room; (room = request_room(c)) > 0;) {
            ssize_t n = http_tls_read(c.tls.get(), buf, std::min(room, sizeof(buf)), &c.want);
            if (n > 0) {
                c.in.append(buf, (size_t)n);
                continue;
            }
            at_end = n == 0 || n == -2;
            break;
        }
        explicit_bzero(buf, sizeof(buf));
    } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        size_t room = request_room(c);
        ssize_t n = room ? recv(c.fd, buf, std::min(room, sizeof(buf)), MSG_DONTWAIT) : 0;
        if (n > 0)
            c.in.append(buf, (size_t)n);
        else if (room && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)))
            at_end = true;
    }
    if (request_complete(c, at_end))
        return true;
    if (at_end || (c.in.empty() && now >= c.opened_ms + FIRST_BYTE_MS)) {
        kestal_log(DBG, TYPE_STR, NO_ERRNO, "%s: kestal-httpd First Read Error", "read_client");
        close_conn(c);
    } else if (now >= c.opened_ms + REQUEST_MS) {
        // Any client can cause this line: it stays below the default level.
        kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: kestal-httpd READ give up! (%s)", "read_client",
                   c.who);
        close_conn(c);
    } else {
        c.deadline_ms = c.in.empty() ? c.opened_ms + FIRST_BYTE_MS : c.opened_ms + REQUEST_MS;
    }
    return false;
}

// One turn for a connection of the server: what its socket has, and its deadlines.
void step(web_conn& c, web_settings& s, short revents, long long now)
{
    if (c.state == CONN_HANDSHAKE) {
        std::string why;
        const int rc = http_tls_handshake(c.tls.get(), &c.want, &why);
        if (rc < 0 || (rc == 0 && now >= c.deadline_ms)) {
            // Any client can cause this line (a port scan, a plain-text request).
            kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: kestal-httpd: no TLS connection with %s: %s",
                       "httpd_run", c.who, rc < 0 ? why.c_str() : "the handshake took too long");
            close_conn(c);
            return;
        }
        if (rc == 0)
            return;
        // The request's own time limits count from here.
        c.state = CONN_READING;
        c.opened_ms = now;
        c.deadline_ms = now + FIRST_BYTE_MS;
        revents = POLLIN;
    }
    if (c.state == CONN_READING) {
        if (!read_request(c, revents, now))
            return;
        serve(c, s, now);
    } else if (c.state == CONN_PARKED) {
        // A client that gave up waiting for its login is not checked (nor counted).
        if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            close_conn(c);
            return;
        }
        if (now >= c.deadline_ms)
            serve(c, s, now);
    }
    if (c.state == CONN_WRITING)
        write_answer(c, now);
    if (c.state == CONN_LINGERING) {
        char scratch[4096];
        for (;;) {
            ssize_t n = recv(c.fd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n > 0) {
                c.lingered += (size_t)n;
                if (c.lingered < LINGER_BYTES)
                    continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (now < c.deadline_ms)
                    return;
            }
            close_conn(c); // the client closed, sent too much, or took too long
            return;
        }
    }
}

// Closes the oldest connection that is still sending its request (or waiting for its
// login), to make room for a new one; false when there is none.
bool make_room(std::vector<web_conn>& conns)
{
    web_conn* oldest = nullptr;
    for (web_conn& c : conns)
        if (c.fd >= 0 && (c.state == CONN_HANDSHAKE || c.state == CONN_READING || c.state == CONN_PARKED) &&
            (!oldest || c.opened_ms < oldest->opened_ms))
            oldest = &c;
    if (!oldest)
        return false;
    kestal_log(INF, TYPE_STR, NO_ERRNO,
               "%s: kestal-httpd: %d connections at once, the oldest unfinished one (from %s) "
               "makes room",
               "httpd_run", WEBCONTROL_MAX_CONNECTIONS, oldest->who);
    close_conn(*oldest);
    return true;
}

// Every waiting connection, appended to `conns` (closed ones stay in place until the
// end of the turn).
void accept_all(int sd, std::vector<web_conn>& conns, long long now, bool tls)
{
    for (;;) {
        size_t open = (size_t)std::count_if(conns.begin(), conns.end(), [](const web_conn& c) {
            return c.state != CONN_CLOSED;
        });
        if (open >= (size_t)WEBCONTROL_MAX_CONNECTIONS && !make_room(conns))
            return;
        web_conn c;
        socklen_t len = sizeof(c.peer);
        c.fd = accept4(sd, (sockaddr*)&c.peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        len = sizeof(c.local);
        getsockname(c.fd, (sockaddr*)&c.local, &len);
        name_peer(c);
        c.opened_ms = now;
        c.deadline_ms = now + FIRST_BYTE_MS;
        if (tls) {
            c.tls = http_tls_accept(c.fd);
            if (!c.tls) {
                kestal_log(ERR, TYPE_STR, NO_ERRNO,
                           "%s: kestal-httpd: no TLS connection could be made for %s", "httpd_run",
                           c.who);
                close_conn(c);
                continue;
            }
            c.state = CONN_HANDSHAKE;
            c.deadline_ms = now + HANDSHAKE_MS;
        }
        conns.push_back(std::move(c));
    }
}

bool same_binding(const web_settings& a, const web_settings& b)
{
    return a.port == b.port && a.localhost == b.localhost && a.ipv6 == b.ipv6 && a.tls == b.tls;
}

void httpd_run()
{
    const char* who = "httpd_run";
    web_settings s;
    {
        lock_hold hold(server.httpd_mutex);
        s = server.handed;
        webcontrol_has_auth = !s.userpass.empty();
        server.list_new = false;
    }
    int sd = httpd_bind(s);
    if (sd < 0)
        return;

    std::vector<web_conn> conns;
    conns.reserve(WEBCONTROL_MAX_CONNECTIONS);
    std::vector<pollfd> fds;
    fds.reserve(WEBCONTROL_MAX_CONNECTIONS + 2);
    for (;;) {
        bool stop, rebind = false;
        {
            lock_hold hold(server.httpd_mutex);
            stop = server.stop;
            if (server.list_new) {
                rebind = !same_binding(s, server.handed);
                if (rebind && server.handed.port)
                    kestal_log(NTC, TYPE_STR, NO_ERRNO,
                               "%s: kestal-httpd: the new configuration moves the control from "
                               "port %d to %d", who, s.port, server.handed.port);
                else if (rebind)
                    kestal_log(NTC, TYPE_STR, NO_ERRNO,
                               "%s: kestal-httpd: the new configuration has no webcontrol_port",
                               who);
                // A login that changed ends the page's sessions of the old one.
                if (server.handed.userpass != s.userpass)
                    web_session_end_all();
                s = server.handed;
                webcontrol_has_auth = !s.userpass.empty();
            }
            server.list_new = false;
        }
        if (stop) {
            kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd - Finishing", who);
            break;
        }
        if (rebind) {
            close(sd);
            sd = s.port ? httpd_bind(s) : -1;
            if (sd < 0)
                break;
        }

        const long long now = http_now_ms();
        long long next = now + 1000;
        fds.clear();
        fds.push_back({server.wake, POLLIN, 0});
        fds.push_back({sd, POLLIN, 0});
        for (const web_conn& c : conns) {
            short ev = c.want == TLS_WANT_WRITE ? POLLOUT
                       : c.want == TLS_WANT_READ ? POLLIN
                       : c.state == CONN_WRITING ? POLLOUT
                       : c.state == CONN_PARKED  ? POLLRDHUP
                                                 : POLLIN;
            fds.push_back({c.fd, ev, 0});
            next = std::min(next, c.deadline_ms);
        }
        int timeout = (int)std::max(0LL, next - now);
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) {
            kestal_log(ERR, TYPE_STR, SHOW_ERRNO, "%s: kestal-httpd poll", who);
            break;
        }
        const long long t = http_now_ms();
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            uint64_t n;
            ssize_t r = read(server.wake, &n, sizeof(n));
            (void)r;
        }
        // The connections as they were polled, then the new ones.
        const size_t polled = conns.size();
        for (size_t i = 0; i < polled; i++)
            step(conns[i], s, rc > 0 ? fds[i + 2].revents : 0, t);
        if (rc > 0 && (fds[1].revents & POLLIN))
            accept_all(sd, conns, t, s.tls);
        for (size_t i = polled; i < conns.size(); i++)
            step(conns[i], s, POLLIN, t);
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](const web_conn& c) { return c.state == CONN_CLOSED; }),
                    conns.end());
    }
    for (web_conn& c : conns)
        close_conn(c);
    if (sd >= 0)
        close(sd);
    web_session_end_all();
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd Closing", who);
}

void* kestal_web_control(void*)
{
    // Writes to closed sockets fail with an error instead of ending the process. Event
    // commands are reaped by the daemon's own SIGCHLD handler, which also lets it wait
    // for the commands it runs; so SIGCHLD keeps its disposition here.
    signal(SIGPIPE, SIG_IGN);
    httpd_run();
    kestal_threads_running_add(-1);
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: kestal-httpd thread exit", "kestal_web_control");
    lock_hold hold(server.httpd_mutex);
    server.running = false;
    server.ended.broadcast();
    return nullptr;
}

} // namespace

void webcontrol_start(context** list, pthread_attr_t* attr)
{
    lock_hold hold(server.httpd_mutex);
    server.list = list;
    take_settings(list, &server.handed);
    server.list_new = true;
    if (server.wake < 0)
        server.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server.running) {
        wake_server();
        return;
    }
    if (!list[0]->conf.webcontrol_port)
        return;
    server.running = true;
    server.stop = false;
    kestal_threads_running_add(1);
    pthread_t tid;
    if (pthread_create(&tid, attr, kestal_web_control, nullptr) != 0) {
        server.running = false;
        kestal_threads_running_add(-1);
    }
}

void webcontrol_release_list()
{
    lock_hold hold(server.httpd_mutex);
    server.list = nullptr;
}

void webcontrol_stop()
{
    lock_hold hold(server.httpd_mutex);
    if (!server.running)
        return;
    server.stop = true;
    wake_server();
    const struct timespec until = monotonic_after_ms(5000);
    while (server.running && server.ended.wait_until(server.httpd_mutex, until)) {
    }
    if (server.running)
        kestal_log(WRN, TYPE_STR, NO_ERRNO, "%s: the web control did not end within 5 seconds",
                   __func__);
}

unsigned int read_client(int client, context** list, const char* userpass)
{
    web_settings s;
    if (list && list[0]) {
        take_settings(list, &s);
        s.userpass = userpass ? userpass : "";
    }
    // A descriptor of its own for the connection: the caller closes `client`.
    web_conn c;
    c.fd = dup(client);
    if (c.fd < 0)
        return 1;
    socklen_t len = sizeof(c.local);
    getsockname(c.fd, (sockaddr*)&c.local, &len);
    c.opened_ms = http_now_ms();
    c.deadline_ms = c.opened_ms + FIRST_BYTE_MS;
    // The server's reading and answer, waiting on this one connection.
    for (;;) {
        const long long now = http_now_ms();
        const bool ready = now < c.deadline_ms &&
                           http_wait(c.fd, POLLIN, (int)(c.deadline_ms - now));
        if (read_request(c, ready ? POLLIN : 0, http_now_ms()))
            break;
        if (c.state == CONN_CLOSED)
            return 1;
    }
    serve(c, s, http_now_ms(), list);
    if (!c.out.empty() &&
        write_nonblock(client, c.out.data(), c.out.size()) != (ssize_t)c.out.size())
        kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: failure write", "read_client");
    // A file after the answer, in parts.
    char part[65536];
    while (c.body.pos < c.body.end) {
        ssize_t n = pread(c.body.fd, part, (size_t)std::min<long long>(sizeof part, c.body.end - c.body.pos),
                          (off_t)c.body.pos);
        if (n <= 0 || write_nonblock(client, part, (size_t)n) != n)
            break;
        c.body.pos += n;
    }
    // What the client still sent, as far as it is there.
    char scratch[4096];
    for (int i = 0; i < 16 && recv(client, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; i++) {
    }
    close_conn(c);
    return 1;
}
