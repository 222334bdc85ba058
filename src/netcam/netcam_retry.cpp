// Waits that give way at teardown, reconnect pacing and bounded logging of repeated
// failures, shared by the network camera readers.
#include "netcam/netcam_retry.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "netcam/netcam_context.h"

// The monotonic clock is not moved by changes of the system time, so deadlines and gaps taken from
// it stay true.
long long netcam_now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool netcam_finishing(const netcam_context* netcam)
{
    if (netcam->finish)
        return true;
    // Only the camera thread sets `starting`, and only before the capture thread
    // exists, so the camera context is alive whenever it is read here.
    return netcam->starting && netcam->cnt && netcam->cnt->finish;
}

// The predicate runs with netcam->mutex held, so it must not lock that mutex itself. It is tested
// before the time left, so even a wait of 0 ms returns -1 when it already holds.
int netcam_sleep_until(netcam_context* netcam, int ms, bool (*done)(const netcam_context*))
{
    const long long end = netcam_now_ms() + ms;
    pthread_mutex_t* m = &netcam->mutex;
    pthread_mutex_lock(m);
    for (;;) {
        if (done(netcam)) {
            pthread_mutex_unlock(m);
            return -1;
        }
        long long left = end - netcam_now_ms();
        if (left <= 0)
            break;
        // In slices: a signal handler that asks the camera thread to end cannot wake
        // the condition.
        if (left > NETCAM_WAIT_SLICE_MS)
            left = NETCAM_WAIT_SLICE_MS;
        const struct timespec until = monotonic_after_ms(left);
        // The result is not needed: after a signal, a spurious wake-up or a time-out, the loop
        // tests the predicate and the deadline again.
        pthread_cond_timedwait(&netcam->cap_cond, m, &until);
    }
    pthread_mutex_unlock(m);
    return 0;
}

int netcam_sleep(netcam_context* netcam, int ms)
{
    return netcam_sleep_until(netcam, ms, netcam_finishing);
}

int netcam_retry_pause(netcam_context* netcam, netcam_retry* rt)
{
    long long now = netcam_now_ms();
    // The gap runs from the start of the last attempt to this call, so the pause made before that
    // attempt does not count towards the quiet time.
    if (rt->last_attempt && now - rt->last_attempt < NETCAM_RETRY_QUIET_MS)
        rt->failures++;
    else
        rt->failures = 0;
    if (rt->failures > 0) {
        long long wait = NETCAM_RETRY_FIRST_MS;
        // Five failures in a row double 500 to 1000, 2000, 4000 and 8000, which is then cut to
        // 5000. Stopping at the maximum keeps the value from overflowing however long the failures
        // go on.
        for (int i = 1; i < rt->failures && wait < NETCAM_RETRY_MAX_MS; i++)
            wait *= 2;
        if (wait > NETCAM_RETRY_MAX_MS)
            wait = NETCAM_RETRY_MAX_MS;
        if (netcam_sleep(netcam, (int)wait) < 0)
            return -1;
    }
    else if (netcam_finishing(netcam)) {
        return -1;
    }
    // Taken after the wait, and not reached when the wait was cut short, so only attempts really
    // about to be made are timed and counted.
    rt->last_attempt = netcam_now_ms();
    metrics_camera(netcam->cam_threadnr)->reconnects.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void netcam_count_error(const netcam_context* netcam)
{
    metrics_camera(netcam->cam_threadnr)->errors.fetch_add(1, std::memory_order_relaxed);
}

bool netcam_read_failed(const netcam_context* netcam)
{
    if (netcam->starting || netcam->finish)
        return false;
    netcam_count_error(netcam);
    return true;
}

void netcam_retry_reset(netcam_retry* rt)
{
    rt->failures = 0;
    // Zero reads as no earlier attempt, so the next netcam_retry_pause goes ahead without waiting.
    rt->last_attempt = 0;
}

// ---- bounded logging ----

// Splits a logged text "<function>: <message>" into the function name (into func)
// and the message, which is returned.
static const char* netcam_log_split(const char* text, char* func, size_t size)
{
    const char* msg = strstr(text, ": ");
    size_t n = msg ? (size_t)(msg - text) : 0;
    if (n >= size)
        n = size - 1;
    memcpy(func, text, n);
    func[n] = '\0';
    if (!n)
        snprintf(func, size, "%s", "netcam_log_limited");
    return msg ? msg + 2 : text;
}

static void netcam_log_summary(netcam_log_slot* s, long long now)
{
    if (!s->held)
        return;
    char func[64];
    const char* msg = netcam_log_split(s->text, func, sizeof(func));
    // Rounded up to whole seconds: 60000 ms gives 60, 60001 ms gives 61.
    long long secs = (now - s->held_since + 999) / 1000;
    kestal_log(s->level, s->type, NO_ERRNO, "%s: repeated %ld more times in %lld s: %s", func,
               s->held, secs < 1 ? 1 : secs, msg);
    // The count of fully logged lines stays, so the next failure is counted again rather than
    // logged in full.
    s->held = 0;
}

static void netcam_log_limited_v(netcam_log_limit* lim, int level, unsigned int type,
                                 int errno_flag, const char* fmt, va_list ap)
{
    // The clock and formatting calls may change errno; it is put back before the line is logged
    // and again on return.
    int saved_errno = errno;
    long long now = netcam_now_ms();

    netcam_log_slot* s = nullptr;
    netcam_log_slot* oldest = &lim->slot[0];
    for (netcam_log_slot& c : lim->slot) {
        // Compares the pointer, not the characters, which is why the format has to be a string
        // literal.
        if (c.fmt == fmt) {
            s = &c;
            break;
        }
        // An unused slot wins over any used one; otherwise the slot unseen for longest is taken
        // over.
        if (!c.fmt || (oldest->fmt && c.last_seen < oldest->last_seen))
            oldest = &c;
    }
    if (!s) {
        s = oldest;
        // The evicted failure's pending count is logged before its slot is overwritten.
        netcam_log_summary(s, now);
        *s = netcam_log_slot();
        s->fmt = fmt;
    }
    if (s->last_seen && now - s->last_seen >= NETCAM_LOG_QUIET_MS) {
        netcam_log_summary(s, now);
        s->logged = 0;
    }
    // Updated after the summary above, which needs the level and type of the lines it counted.
    s->last_seen = now;
    s->level = level;
    s->type = type;

    if (s->logged < NETCAM_LOG_BURST) {
        char text[LOG_LINE_MAX];
        vsnprintf(text, sizeof(text), fmt, ap);
        s->logged++;
        errno = saved_errno;
        kestal_log(level, type, errno_flag, "%s", text);
        if (s->logged == NETCAM_LOG_BURST) {
            char func[64];
            netcam_log_split(text, func, sizeof(func));
            kestal_log(level, type, NO_ERRNO,
                       "%s: this failure keeps coming back - it is counted from now on and "
                       "summarised once a minute",
                       func);
        }
        errno = saved_errno;
        return;
    }
    // Formatted now because the arguments are gone by the time a summary is logged.
    vsnprintf(s->text, sizeof(s->text), fmt, ap);
    if (!s->held)
        s->held_since = now;
    s->held++;
    // No timer runs: a summary comes with a later failure, an eviction or the flush. With a
    // failure every 5 s, counting starts at the fourth, and 60 s later the summary reports 13.
    if (now - s->held_since >= NETCAM_LOG_SUMMARY_MS)
        netcam_log_summary(s, now);
    errno = saved_errno;
}

void netcam_log_limited(netcam_log_limit* lim, int level, int errno_flag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netcam_log_limited_v(lim, level, TYPE_NET, errno_flag, fmt, ap);
    va_end(ap);
}

void netcam_log_limited_type(netcam_log_limit* lim, int level, unsigned int type,
                             int errno_flag, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    netcam_log_limited_v(lim, level, type, errno_flag, fmt, ap);
    va_end(ap);
}

void netcam_log_flush(netcam_log_limit* lim)
{
    long long now = netcam_now_ms();
    for (netcam_log_slot& s : lim->slot)
        netcam_log_summary(&s, now);
}
