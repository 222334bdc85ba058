// webhttpd_login: wrong logins at the web control and at the cameras' streams, counted
// per client address, each door apart (a user who mistypes the control's password is
// not held up at the stream). From the fourth wrong login in a row on, the next login
// from that address is checked only after a delay that doubles each time (1 s, 2 s, ...
// up to a minute), so that guessing the password takes years rather than seconds;
// other addresses are not delayed. Each address is logged at WRN at most once a minute.
// The servers (webhttpd.cpp, stream_auth.cpp) ask before they check credentials and
// report what they found; each table has its own lock.
#pragma once

#include <sys/socket.h>

#include <cstddef>

// Milliseconds until a login from `peer` may be checked; 0: now.
long long webcontrol_login_wait(const sockaddr* peer, long long now_ms);
// A wrong login from `peer` (named `who` in the log).
void webcontrol_login_failed(const sockaddr* peer, const char* who, long long now_ms);
// A right login from `peer`: the address starts afresh.
void webcontrol_login_passed(const sockaddr* peer);

// The same for the streams' logins, whose lines name the stream server and `func`.
long long stream_login_wait(const sockaddr* peer, long long now_ms);
void stream_login_failed(const char* func, const sockaddr* peer, const char* who,
                         long long now_ms);
void stream_login_passed(const sockaddr* peer);

// The client address of `peer` as the log shows it (an IPv4 client of an IPv6 socket as
// its IPv4 address; "?" when it is none) into out[n].
void login_peer_text(const sockaddr* peer, char* out, size_t n);

// For tests: the delay after the wrong logins that are free (first_ms, doubling up to
// max_ms; 0 keeps a value) at every door, and the tables emptied.
void webcontrol_login_set_delays(int first_ms, int max_ms);
void webcontrol_login_reset();
