#include "base/logger.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/helpers.h"

// Written by the main thread at start-up, restart and shutdown; read by every thread,
// including helper threads that may outlive a restart, so they are atomic.
static std::atomic<unsigned int> log_level{NTC};
static std::atomic<unsigned int> log_type{TYPE_ALL};
static std::atomic<int> log_mode{LOG_TO_SYSLOG};
static std::atomic<FILE*> logfile{nullptr};

static const char* const log_type_str[] = {nullptr, "COR", "STR", "ENC", "NET", "DBL",
                                           "EVT", "TRK", "VID", "ALL"};
static const char* const log_level_str[] = {"EMG", "ALR", "CRT", "ERR", "WRN",
                                            "NTC", "INF", "DBG", "ALL"};

void set_log_level(unsigned int level) { log_level = level; }
unsigned int log_level_in_force() { return log_level; }
void set_log_type(unsigned int type) { log_type = type; }
void set_log_mode(int mode) { log_mode = mode; }

FILE* set_logfile(const char* name)
{
    log_mode = LOG_TO_SYSLOG;
    logfile = myfopen(name, "a", 0);
    if (logfile)
        log_mode = LOG_TO_FILE;
    return logfile;
}

unsigned int get_log_type(const char* name)
{
    if (!name)
        return 0;
    for (unsigned int i = 1; i <= TYPE_ALL; i++)
        if (strncasecmp(name, log_type_str[i], 3) == 0)
            return i;
    return 0;
}

const char* get_log_type_str(unsigned int type) { return log_type_str[type]; }
const char* get_log_level_str(unsigned int level) { return log_level_str[level]; }

// Appends to buf at *len, always keeping a terminator within LOG_LINE_MAX.
static void append(char* buf, size_t* len, const char* fmt, ...)
{
    if (*len >= LOG_LINE_MAX - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, LOG_LINE_MAX - *len, fmt, ap);
    va_end(ap);
    if (n > 0)
        *len = strlen(buf);
}

void log_format_line(char* buf, int threadnr, int level, unsigned int type, bool stamp,
                     int saved_errno, int errno_flag, const char* fmt, va_list ap)
{
    size_t len = 0;
    buf[0] = '\0';
    const char* lvl = (level >= 0 && level <= ALL) ? log_level_str[level] : "???";
    const char* typ = (type >= 1 && type <= TYPE_ALL) ? log_type_str[type] : "???";
    if (stamp) {
        char timebuf[32];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(timebuf, sizeof(timebuf), "%b %d %H:%M:%S", &tm);
        append(buf, &len, "[%d] [%s] [%s] [%s] ", threadnr, lvl, typ, timebuf);
    } else {
        append(buf, &len, "[%d] [%s] [%s] ", threadnr, lvl, typ);
    }
    if (len < LOG_LINE_MAX - 1) {
        vsnprintf(buf + len, LOG_LINE_MAX - len, fmt, ap);
        len = strlen(buf);
    }
    if (errno_flag) {
        // Room for ": " and the error text; a long message is cut to make it.
        if (len > 1014) {
            len = 1014;
            buf[len] = '\0';
        }
        char errbuf[100];
        errbuf[0] = '\0';
        const char* text = strerror_r(saved_errno, errbuf, sizeof(errbuf));
        append(buf, &len, ": %s", text);
    }
}

void kestal_log(int level, unsigned int type, int errno_flag, const char* fmt, ...)
{
    if ((unsigned int)level > log_level)
        return;
    if (log_type != TYPE_ALL && type != log_type)
        return;
    int saved_errno = errno;
    int threadnr = kestal_threadnr();

    // One extra byte so the newline still fits a line of 1023 characters.
    char buf[LOG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    log_format_line(buf, threadnr, level, type, log_mode == LOG_TO_FILE, saved_errno,
                    errno_flag, fmt, ap);
    va_end(ap);

    size_t len = strlen(buf);
    if (len > LOG_LINE_MAX - 2)
        len = LOG_LINE_MAX - 2; // the newline and the terminator fit the 1024 bytes
    buf[len] = '\0';
    FILE* file = logfile.load();
    if (log_mode == LOG_TO_FILE && file) {
        buf[len] = '\n';
        buf[len + 1] = '\0';
        fputs(buf, file);
        fflush(file);
    } else {
        const bool journal = log_stream_is_journal(getenv("JOURNAL_STREAM"), STDERR_FILENO);
        if (!journal)
            syslog(level, "%s", buf);
        buf[len] = '\n';
        buf[len + 1] = '\0';
        // One write per line, so lines of different threads do not mix. The journal
        // takes a leading "<N>" as the line's priority and strips it.
        struct iovec parts[2];
        char prio[8];
        int n = 0;
        if (journal) {
            int plen = snprintf(prio, sizeof(prio), "<%d>", level);
            parts[n++] = {prio, (size_t)plen};
        }
        parts[n++] = {buf, len + 1};
        ssize_t r = writev(STDERR_FILENO, parts, n);
        (void)r;
    }
    errno = saved_errno;
}

bool log_stream_is_journal(const char* journal_stream, int fd)
{
    if (!journal_stream || !*journal_stream)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &end) != 2)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

// ---- the calling thread's camera number ----

namespace {

pthread_key_t tls_key_threadnr;
// Set once tls_key_threadnr exists; the logger may run before.
std::atomic<bool> tls_key_ready{false};

} // namespace

void kestal_threadnr_key_create()
{
    pthread_key_create(&tls_key_threadnr, nullptr);
    tls_key_ready.store(true, std::memory_order_release);
}

void kestal_threadnr_key_delete()
{
    tls_key_ready.store(false, std::memory_order_release);
    pthread_key_delete(tls_key_threadnr);
}

int kestal_threadnr()
{
    if (!tls_key_ready.load(std::memory_order_acquire))
        return 0;
    return (int)(intptr_t)pthread_getspecific(tls_key_threadnr);
}

void kestal_set_threadnr(int nr)
{
    if (tls_key_ready.load(std::memory_order_acquire))
        pthread_setspecific(tls_key_threadnr, (void*)(intptr_t)nr);
}
