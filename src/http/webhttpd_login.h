// webhttpd_login: wrong logins at the web control, counted per client address. From
// the fourth wrong login in a row on, the next login from that address is checked only
// after a delay that doubles each time (1 s, 2 s, ... up to a minute), so that guessing
// the password takes years rather than seconds; other addresses are not delayed. Each
// address is logged at WRN at most once a minute. The server (webhttpd.cpp) asks before
// it checks credentials and reports what it found; the table has its own lock.
#pragma once

#include <sys/socket.h>

// Milliseconds until a login from `peer` may be checked; 0: now.
long long webcontrol_login_wait(const sockaddr* peer, long long now_ms);
// A wrong login from `peer` (named `who` in the log).
void webcontrol_login_failed(const sockaddr* peer, const char* who, long long now_ms);
// A right login from `peer`: the address starts afresh.
void webcontrol_login_passed(const sockaddr* peer);

// For tests: the delay after the wrong logins that are free (first_ms, doubling up to
// max_ms; 0 keeps a value), and a table emptied.
void webcontrol_login_set_delays(int first_ms, int max_ms);
void webcontrol_login_reset();
