/*
 * Counts wrong logins per client address and works out how long the next login from that address
 * must wait. The control and the stream server each have a fixed table with its own lock, and the
 * public functions only pick the table for the shared login_wait, login_failed and login_passed. A
 * server asks for the wait first, checks the credentials, then reports the result, which either
 * lengthens the delay or frees the entry. Nothing here sleeps or reads a clock: the caller passes
 * now_ms, so its values must all come from one clock.
 */
#include "http/webhttpd_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/logger.h"
#include "base/thread_safety.h"

namespace {

// A user who mistypes the password gets these wrong logins without a delay.
constexpr int FREE_FAILURES = 3;
// Addresses kept; when the table is full, the one that failed longest ago makes room.
constexpr int ADDRESSES = 256;
// An address without a wrong login for this long starts afresh.
constexpr long long FORGET_MS = 15 * 60 * 1000;
constexpr long long LOG_EVERY_MS = 60 * 1000;

// Atomic because the setter takes no lock, while delay_after reads them under the lock of either
// table.
std::atomic<int> first_delay_ms{1000};
std::atomic<int> max_delay_ms{60000};

struct address_key {
    unsigned char bytes[16] = {};
    int len = 0;
    bool operator==(const address_key& o) const
    {
        // The length is compared first, so an IPv4 address never equals an IPv6 one that starts
        // with the same four bytes.
        return len == o.len && memcmp(bytes, o.bytes, (size_t)len) == 0;
    }
};

// A default-constructed value is a free entry; clearing one always means assigning wrong_logins().
struct wrong_logins {
    bool used = false;
    address_key key;
    int in_a_row = 0;
    long long last_ms = 0;          // the last wrong login
    long long checked_after_ms = 0; // the next login from there waits until then
    long long logged_ms = -1;       // the last line logged for the address
};

// The wrong logins of one server's door, and how its lines name it.
struct login_table {
    const char* server; // "kestal-httpd", "kestal-stream"
    kestal_mutex lock;
    wrong_logins entries[ADDRESSES] GUARDED_BY(lock);
};
login_table webcontrol_table{"kestal-httpd"};
login_table stream_table{"kestal-stream"};

// The address of an IPv4 client reaching an IPv6 socket counts as the IPv4 address.
bool key_of(const sockaddr* sa, address_key* k)
{
    // Without an address there is nothing to count by: such a peer gets no wait and its failures
    // are not recorded.
    if (!sa)
        return false;
    if (sa->sa_family == AF_INET) {
        memcpy(k->bytes, &((const sockaddr_in*)sa)->sin_addr, 4);
        k->len = 4;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = ((const sockaddr_in6*)sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            memcpy(k->bytes, a.s6_addr + 12, 4);
            k->len = 4;
        } else {
            memcpy(k->bytes, a.s6_addr, 16);
            k->len = 16;
        }
        return true;
    }
    return false;
}

// The entry of an address, none when it has no wrong logins.
wrong_logins* find(login_table& t, const address_key& k, long long now_ms) REQUIRES(t.lock)
{
    for (wrong_logins& e : t.entries) {
        if (!e.used || !(e.key == k))
            continue;
        // Old entries are dropped only here, when their address turns up again. Exactly 15 minutes
        // still counts as recent.
        if (now_ms - e.last_ms > FORGET_MS) {
            e = wrong_logins();
            return nullptr;
        }
        return &e;
    }
    return nullptr;
}

// A free entry, or the one whose last wrong login is oldest.
wrong_logins* make_room(login_table& t) REQUIRES(t.lock)
{
    wrong_logins* oldest = &t.entries[0];
    for (wrong_logins& e : t.entries) {
        if (!e.used)
            return &e;
        if (e.last_ms < oldest->last_ms)
            oldest = &e;
    }
    return oldest;
}

// With the defaults, 3 in a row gives 0, the 4th 1000 ms, the 5th 2000, the 9th 32000; the 10th
// would reach 64000 and is cut to 60000.
long long delay_after(int in_a_row)
{
    int over = in_a_row - FREE_FAILURES;
    if (over <= 0)
        return 0;
    long long d = first_delay_ms.load();
    const long long most = max_delay_ms.load();
    // Stopping once the maximum is reached keeps a long run of failures from overflowing d.
    for (int i = 1; i < over && d < most; i++)
        d *= 2;
    return d < most ? d : most;
}

long long login_wait(login_table& t, const sockaddr* peer, long long now_ms)
{
    address_key k;
    if (!key_of(peer, &k))
        return 0;
    t.lock.lock();
    wrong_logins* e = find(t, k, now_ms);
    // Only the time still left is returned: with checked_after_ms 61000 and now_ms 60400 the wait
    // is 600.
    long long wait = e && e->checked_after_ms > now_ms ? e->checked_after_ms - now_ms : 0;
    t.lock.unlock();
    return wait;
}

void login_failed(login_table& t, const char* func, const sockaddr* peer, const char* who,
                  long long now_ms)
{
    address_key k;
    if (!key_of(peer, &k))
        return;
    t.lock.lock();
    wrong_logins* e = find(t, k, now_ms);
    if (!e) {
        // Wiped before use, so that the new address does not inherit the count or log time of the
        // one it replaces.
        e = make_room(t);
        *e = wrong_logins();
        e->used = true;
        e->key = k;
    }
    e->in_a_row++;
    e->last_ms = now_ms;
    const long long delay = delay_after(e->in_a_row);
    // The delay runs from this failure, not from the end of the previous wait.
    e->checked_after_ms = now_ms + delay;
    const bool log = e->logged_ms < 0 || now_ms - e->logged_ms >= LOG_EVERY_MS;
    if (log)
        e->logged_ms = now_ms;
    // Copied while locked, since the entry may be changed or reused by another thread once the
    // lock is released; the logging itself then holds up no other login.
    const int in_a_row = e->in_a_row;
    t.lock.unlock();
    if (!log)
        return;
    if (delay > 0)
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: %s wrong login from %s (%d in a row): its next login is checked after "
                   "%lld ms",
                   func, t.server, who, in_a_row, delay);
    else
        kestal_log(WRN, TYPE_STR, NO_ERRNO, "%s: %s wrong login from %s (%d in a row)", func,
                   t.server, who, in_a_row);
}

// Needs no time, so it searches the table itself instead of calling find, which would want now_ms.
void login_passed(login_table& t, const sockaddr* peer)
{
    address_key k;
    if (!key_of(peer, &k))
        return;
    t.lock.lock();
    for (wrong_logins& e : t.entries)
        if (e.used && e.key == k)
            e = wrong_logins();
    t.lock.unlock();
}

} // namespace

long long webcontrol_login_wait(const sockaddr* peer, long long now_ms)
{
    return login_wait(webcontrol_table, peer, now_ms);
}

void webcontrol_login_failed(const sockaddr* peer, const char* who, long long now_ms)
{
    login_failed(webcontrol_table, "read_client", peer, who, now_ms);
}

void webcontrol_login_passed(const sockaddr* peer) { login_passed(webcontrol_table, peer); }

long long stream_login_wait(const sockaddr* peer, long long now_ms)
{
    return login_wait(stream_table, peer, now_ms);
}

void stream_login_failed(const char* func, const sockaddr* peer, const char* who,
                         long long now_ms)
{
    login_failed(stream_table, func, peer, who, now_ms);
}

void stream_login_passed(const sockaddr* peer) { login_passed(stream_table, peer); }

void login_peer_text(const sockaddr* peer, char* out, size_t n)
{
    if (n == 0)
        return;
    address_key k;
    const bool known = key_of(peer, &k);
    // inet_ntop also fails when n is too small for the address; the "?" then replaces it.
    if (!known || !inet_ntop(k.len == 4 ? AF_INET : AF_INET6, k.bytes, out, (socklen_t)n))
        snprintf(out, n, "%s", "?");
}

// Waits already recorded keep their end; new values apply from the next wrong login.
void webcontrol_login_set_delays(int first_ms, int max_ms)
{
    if (first_ms > 0)
        first_delay_ms = first_ms;
    if (max_ms > 0)
        max_delay_ms = max_ms;
}

void webcontrol_login_reset()
{
    // The locks are taken one after the other, never both at once. The delays that were set stay
    // as they are.
    for (login_table* t : {&webcontrol_table, &stream_table}) {
        t->lock.lock();
        for (wrong_logins& e : t->entries)
            e = wrong_logins();
        t->lock.unlock();
    }
}
