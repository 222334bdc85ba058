#include "http/webhttpd_login.h"

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "base/logger.h"

namespace {

// A user who mistypes the password gets these wrong logins without a delay.
constexpr int FREE_FAILURES = 3;
// Addresses kept; when the table is full, the one that failed longest ago makes room.
constexpr int ADDRESSES = 256;
// An address without a wrong login for this long starts afresh.
constexpr long long FORGET_MS = 15 * 60 * 1000;
constexpr long long LOG_EVERY_MS = 60 * 1000;

std::atomic<int> first_delay_ms{1000};
std::atomic<int> max_delay_ms{60000};

struct address_key {
    unsigned char bytes[16] = {};
    int len = 0;
    bool operator==(const address_key& o) const
    {
        return len == o.len && memcmp(bytes, o.bytes, (size_t)len) == 0;
    }
};

struct wrong_logins {
    bool used = false;
    address_key key;
    int in_a_row = 0;
    long long last_ms = 0;          // the last wrong login
    long long checked_after_ms = 0; // the next login from there waits until then
    long long logged_ms = -1;       // the last line logged for the address
};

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER; // guards table
wrong_logins table[ADDRESSES];

// The address of an IPv4 client reaching an IPv6 socket counts as the IPv4 address.
bool key_of(const sockaddr* sa, address_key* k)
{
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

// The entry of an address, none when it has no wrong logins. REQUIRES: table_lock.
wrong_logins* find(const address_key& k, long long now_ms)
{
    for (wrong_logins& e : table) {
        if (!e.used || !(e.key == k))
            continue;
        if (now_ms - e.last_ms > FORGET_MS) {
            e = wrong_logins();
            return nullptr;
        }
        return &e;
    }
    return nullptr;
}

// A free entry, or the one whose last wrong login is oldest. REQUIRES: table_lock.
wrong_logins* make_room()
{
    wrong_logins* oldest = &table[0];
    for (wrong_logins& e : table) {
        if (!e.used)
            return &e;
        if (e.last_ms < oldest->last_ms)
            oldest = &e;
    }
    return oldest;
}

long long delay_after(int in_a_row)
{
    int over = in_a_row - FREE_FAILURES;
    if (over <= 0)
        return 0;
    long long d = first_delay_ms.load();
    const long long most = max_delay_ms.load();
    for (int i = 1; i < over && d < most; i++)
        d *= 2;
    return d < most ? d : most;
}

} // namespace

long long webcontrol_login_wait(const sockaddr* peer, long long now_ms)
{
    address_key k;
    if (!key_of(peer, &k))
        return 0;
    pthread_mutex_lock(&table_lock);
    wrong_logins* e = find(k, now_ms);
    long long wait = e && e->checked_after_ms > now_ms ? e->checked_after_ms - now_ms : 0;
    pthread_mutex_unlock(&table_lock);
    return wait;
}

void webcontrol_login_failed(const sockaddr* peer, const char* who, long long now_ms)
{
    address_key k;
    if (!key_of(peer, &k))
        return;
    pthread_mutex_lock(&table_lock);
    wrong_logins* e = find(k, now_ms);
    if (!e) {
        e = make_room();
        *e = wrong_logins();
        e->used = true;
        e->key = k;
    }
    e->in_a_row++;
    e->last_ms = now_ms;
    const long long delay = delay_after(e->in_a_row);
    e->checked_after_ms = now_ms + delay;
    const bool log = e->logged_ms < 0 || now_ms - e->logged_ms >= LOG_EVERY_MS;
    if (log)
        e->logged_ms = now_ms;
    const int in_a_row = e->in_a_row;
    pthread_mutex_unlock(&table_lock);
    if (!log)
        return;
    if (delay > 0)
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: kestal-httpd wrong login from %s (%d in a row): its next login is "
                   "checked after %lld ms",
                   "read_client", who, in_a_row, delay);
    else
        kestal_log(WRN, TYPE_STR, NO_ERRNO, "%s: kestal-httpd wrong login from %s (%d in a row)",
                   "read_client", who, in_a_row);
}

void webcontrol_login_passed(const sockaddr* peer)
{
    address_key k;
    if (!key_of(peer, &k))
        return;
    pthread_mutex_lock(&table_lock);
    for (wrong_logins& e : table)
        if (e.used && e.key == k)
            e = wrong_logins();
    pthread_mutex_unlock(&table_lock);
}

void webcontrol_login_set_delays(int first_ms, int max_ms)
{
    if (first_ms > 0)
        first_delay_ms = first_ms;
    if (max_ms > 0)
        max_delay_ms = max_ms;
}

void webcontrol_login_reset()
{
    pthread_mutex_lock(&table_lock);
    for (wrong_logins& e : table)
        e = wrong_logins();
    pthread_mutex_unlock(&table_lock);
}
