// webhttpd_session: the logins of the web page (webcontrol_page). A user who logs in
// with the web control's user and password (webcontrol_authentication) gets a
// session: a random name kept in a cookie (HttpOnly, SameSite=Strict, Secure over
// TLS) that stands for the login on the page and the API until it expires
// (webcontrol_session_hours) or the user logs out, a token that the page sends in the
// X-Kestal-Token header with every request that changes something (so that no other
// page can make the browser send one), and a token for the cameras' streams, which
// admits the page's pictures where a stream asks for a login of its own.
//
// The table is bounded: when it is full the session used longest ago makes room.
// Every value comes from getrandom. The web control's thread makes, finds and ends
// sessions; the streams' authentication threads ask for their token; one lock guards
// the table.
#pragma once

#include <cstddef>
#include <string>

// Sessions kept at once.
constexpr int WEB_SESSIONS_MAX = 64;
// The cookie's name, and the header of the page's token.
inline constexpr const char* WEB_SESSION_COOKIE = "kestal_session";
inline constexpr const char* WEB_TOKEN_HEADER = "X-Kestal-Token";

// What a request learns of its session.
struct web_session {
    std::string id;           // the cookie's value
    std::string csrf;         // the X-Kestal-Token the page sends with its changes
    std::string stream_token; // admits the page's pictures at a stream with a login
    long long expires_ms = 0; // on the monotonic clock of http_now_ms
};

// A new session that lasts `seconds` from now_ms; false when no random bytes could be
// had. The session used longest ago goes when the table is full.
bool web_session_create(long long now_ms, long long seconds, web_session* out);
// The session named by the request's kestal_session cookie, when it is one that has
// not expired: true and *out filled.
bool web_session_of_request(const char* request, long long now_ms, web_session* out);
// Ends the session named `id` (a logout).
void web_session_end(const std::string& id);
// Ends every session (the login changed, or the daemon stops).
void web_session_end_all();
// Whether `token[0..len)` is the stream token of a session that has not expired.
bool web_session_stream_token_valid(const char* token, size_t len, long long now_ms);
// Whether the request carries the session's token in its X-Kestal-Token header.
bool web_session_token_matches(const char* request, const web_session& s);

// The Set-Cookie line (with its line end) that gives the browser the session for
// `seconds`, or, with `id` empty, one that takes it away; Secure over TLS.
std::string web_session_cookie(const std::string& id, long long seconds, bool tls);

// Whether `given` ("user:password", as the login form sends it) is `userpass`, in
// a time that does not depend on where they differ.
bool web_login_matches(const std::string& given, const std::string& userpass);
