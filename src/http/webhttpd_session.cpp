/*
 * Keeps the logins in a fixed table in memory and checks what requests bring against it.
 * web_session_create draws the random values and fills a slot; later requests find it by their
 * cookie, which also marks it as used. A slot with an empty id is free. The table is touched only
 * with sessions_lock held, and wipe counts on its callers for that. Callers get a copy of the
 * session, which may outlive its slot.
 */
#include "http/webhttpd_session.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include "base/helpers.h"
#include "http/http_request.h"

namespace {

// Random bytes of each value: 32 for the session's name, 16 for each token.
constexpr size_t ID_BYTES = 32;
constexpr size_t TOKEN_BYTES = 16;

struct session_slot {
    web_session s;
    long long used_ms = 0; // the last request that named it
};

pthread_mutex_t sessions_lock = PTHREAD_MUTEX_INITIALIZER; // guards sessions
session_slot sessions[WEB_SESSIONS_MAX];

bool random_hex(size_t bytes, std::string* out)
{
    // Room for the largest value asked for, so `bytes` must not pass 64; 32 bytes become 64 hex
    // digits.
    unsigned char r[64];
    size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the rest is
    // asked for again.
    while (got < bytes) {
        ssize_t n = getrandom(r + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (size_t i = 0; i < bytes; i++) {
        *out += hex[r[i] >> 4];
        *out += hex[r[i] & 15];
    }
    explicit_bzero(r, sizeof(r));
    return true;
}

bool equal_ct(const char* a, size_t alen, const char* b, size_t blen)
{
    // Every byte of a is looked at even after a difference, and volatile keeps the compiler from
    // ending the loop early. The time follows alen, so callers pass the stored value as a. With
    // "abcd" against "ab" the lengths already set diff, and the missing bytes count as 0 so that b
    // is not read past its end.
    volatile unsigned char diff = alen != blen;
    for (size_t i = 0; i < alen; i++)
        diff = diff | ((unsigned char)a[i] ^ (i < blen ? (unsigned char)b[i] : 0));
    return diff == 0;
}

void wipe(session_slot& slot)
{
    // The secrets are overwritten in place first, because replacing a string may leave its old
    // characters in memory.
    for (std::string* v : {&slot.s.id, &slot.s.csrf, &slot.s.stream_token})
        explicit_bzero(v->data(), v->size());
    slot = session_slot();
}

// The value of cookie `name` in the request's Cookie headers ("a=1; b=2"); none when
// it has none.
const char* cookie_value(const char* request, const char* name, size_t* len)
{
    size_t hlen = 0;
    const char* h = http_header(request, "Cookie", &hlen);
    if (!h)
        return nullptr;
    const size_t nlen = strlen(name);
    const char* end = h + hlen;
    for (const char* p = h; p < end;) {
        while (p < end && (*p == ' ' || *p == ';'))
            p++;
        const char* pair_end = (const char*)memchr(p, ';', (size_t)(end - p));
        if (!pair_end)
            pair_end = end;
        // The '=' must follow the name directly, so a cookie whose longer name merely begins with
        // this one does not match.
        if ((size_t)(pair_end - p) > nlen && strncmp(p, name, nlen) == 0 && p[nlen] == '=') {
            *len = (size_t)(pair_end - p - nlen - 1);
            return p + nlen + 1;
        }
        p = pair_end;
    }
    return nullptr;
}

} // namespace

bool web_session_create(long long now_ms, long long seconds, web_session* out)
{
    web_session s;
    if (!random_hex(ID_BYTES, &s.id) || !random_hex(TOKEN_BYTES, &s.csrf) ||
        !random_hex(TOKEN_BYTES, &s.stream_token))
        return false;
    s.expires_ms = now_ms + seconds * 1000;
    mutex_hold hold(&sessions_lock);
    session_slot* room = &sessions[0];
    // The first free or expired slot is taken; only when there is none does the smallest used_ms
    // decide.
    for (session_slot& slot : sessions) {
        if (slot.s.id.empty() || slot.s.expires_ms <= now_ms) {
            room = &slot;
            break;
        }
        if (slot.used_ms < room->used_ms)
            room = &slot;
    }
    wipe(*room);
    room->s = s;
    room->used_ms = now_ms;
    *out = std::move(s);
    return true;
}

bool web_session_of_request(const char* request, long long now_ms, web_session* out)
{
    size_t len = 0;
    const char* v = cookie_value(request, WEB_SESSION_COOKIE, &len);
    if (!v || len != 2 * ID_BYTES)
        return false;
    mutex_hold hold(&sessions_lock);
    for (session_slot& slot : sessions) {
        if (slot.s.id.empty() || !equal_ct(slot.s.id.data(), slot.s.id.size(), v, len))
            continue;
        if (slot.s.expires_ms <= now_ms) {
            wipe(slot);
            return false;
        }
        slot.used_ms = now_ms;
        *out = slot.s;
        return true;
    }
    return false;
}

void web_session_end(const std::string& id)
{
    mutex_hold hold(&sessions_lock);
    for (session_slot& slot : sessions)
        if (!slot.s.id.empty() && slot.s.id == id)
            wipe(slot);
}

void web_session_end_all()
{
    mutex_hold hold(&sessions_lock);
    for (session_slot& slot : sessions)
        wipe(slot);
}

bool web_session_stream_token_valid(const char* token, size_t len, long long now_ms)
{
    if (len != 2 * TOKEN_BYTES)
        return false;
    mutex_hold hold(&sessions_lock);
    bool found = false;
    // No early exit on a match, so the time does not tell which slot held the token. Unlike the
    // cookie, a stream token does not renew used_ms.
    for (const session_slot& slot : sessions)
        found |= !slot.s.id.empty() && slot.s.expires_ms > now_ms &&
                 equal_ct(slot.s.stream_token.data(), slot.s.stream_token.size(), token, len);
    return found;
}

bool web_session_token_matches(const char* request, const web_session& s)
{
    size_t len = 0;
    const char* v = http_header(request, WEB_TOKEN_HEADER, &len);
    return v && !s.csrf.empty() && equal_ct(s.csrf.data(), s.csrf.size(), v, len);
}

std::string web_session_cookie(const std::string& id, long long seconds, bool tls)
{
    // An empty id gives Max-Age=0, at which the browser drops the cookie.
    std::string line = std::string("Set-Cookie: ") + WEB_SESSION_COOKIE + "=" + id +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(id.empty() ? 0 : seconds);
    if (tls)
        line += "; Secure";
    return line + "\r\n";
}

bool web_login_matches(const std::string& given, const std::string& userpass)
{
    return !userpass.empty() && equal_ct(userpass.data(), userpass.size(), given.data(), given.size());
}
