#include "event/dbase.h"

#include <errno.h>
#include <mysql.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "camera/process.h"
#include "event/event.h"

namespace {

constexpr size_t SQL_MAX = 4096;  // one statement
constexpr int PAUSE_FIRST_S = 1;  // between connection attempts, doubling ...
constexpr int PAUSE_MAX_S = 10;   // ... up to this

struct mysql_closer {
    void operator()(MYSQL* m) const
    {
        if (m)
            mysql_close(m);
    }
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;

// The connection's options, copied at camera start: the retry thread must not read
// options that the web control may replace meanwhile.
struct dbase_settings {
    std::string host, user, password, dbname;
    unsigned int port = 0;
};

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
const char* or_none(const std::string& s) { return s.empty() ? "(none)" : s.c_str(); }

void library_init()
{
    // mysql_init would do it on first use, but not safely from several threads at once
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A new connection with bounded timeouts, or none with the client's error in *error.
mysql_ptr db_connect(const dbase_settings& s, std::string* error)
{
    library_init();
    mysql_ptr m(mysql_init(nullptr));
    if (!m) {
        *error = "out of memory";
        return nullptr;
    }
    unsigned int timeout = DBASE_TIMEOUT_SECONDS;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    if (!mysql_real_connect(m.get(), or_null(s.host), or_null(s.user), or_null(s.password),
                            or_null(s.dbname), s.port, nullptr, 0)) {
        *error = mysql_error(m.get());
        return nullptr;
    }
    my_bool reconnect = 1;
    mysql_options(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
    return m;
}

bool power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

// The rows of cameras that stopped to start again, for the database they are for.
struct kept_rows {
    std::deque<std::string> rows;
    long dropped = 0; // lost to a full queue before the stop, not yet reported
};
struct row_store {
    kestal_mutex mu;
    std::map<std::string, kept_rows> by_database GUARDED_BY(mu);
};
row_store& store()
{
    static row_store s;
    return s;
}

std::string database_key(const dbase_settings& s)
{
    return s.host + '\n' + std::to_string(s.port) + '\n' + s.user + '\n' + s.dbname;
}

} // namespace

struct dbase_state {
    dbase_settings set;
    int threadnr = 0;

    // Camera thread only. cnt->database shows conn.get().
    mysql_ptr conn;
    mysql_ptr escaper; // an unconnected record for escaping while there is no connection
    std::deque<std::string> queue;
    // Rows the queue holds at most: DBASE_QUEUE_MAX, or more while rows taken over
    // from before a restart are still waiting (they are not dropped for new ones).
    size_t limit = DBASE_QUEUE_MAX;
    long dropped = 0;     // rows lost to a full queue since the last connection
    bool keeping = false; // "rows are kept" was logged for this outage

    // Shared with the retry thread, under `mu`.
    kestal_mutex mu;
    cond_monotonic cv;
    bool want GUARDED_BY(mu) = false; // a connection is wanted
    bool stop GUARDED_BY(mu) = false;
    int failures GUARDED_BY(mu) = 0; // failed attempts since the last connection
    // a connection made by the retry thread, not yet taken over
    mysql_ptr ready GUARDED_BY(mu);
    std::atomic<bool> has_ready{false};

    // Camera thread only.
    pthread_t retry{};
    bool retry_running = false;

    dbase_state() = default;
    ~dbase_state()
    {
        end_retry();
    }
    dbase_state(const dbase_state&) = delete;
    dbase_state& operator=(const dbase_state&) = delete;

    void start_retry();
    void end_retry();
    void retry_loop();
};

namespace {

void* retry_main(void* arg)
{
    ((dbase_state*)arg)->retry_loop();
    return nullptr;
}

} // namespace

void dbase_state::start_retry()
{
    // The retry thread takes no signals: they belong to the camera and main threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&retry, nullptr, retry_main, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    retry_running = rc == 0;
    if (rc != 0) {
        // The camera goes on with the connection it has; rows are kept as while away.
        errno = rc;
        kestal_log(ERR, TYPE_DBL, SHOW_ERRNO,
                   "%s: Could not start the thread that connects to MySQL database %s again - "
                   "a lost connection comes back only when the camera starts again",
                   "kestal_init", set.dbname.c_str());
    }
}

// Wakes the retry thread at once, pause or not, and waits for its end.
void dbase_state::end_retry()
{
    if (!retry_running)
        return;
    {
        lock_hold g(mu);
        stop = true;
        cv.broadcast();
    }
    pthread_join(retry, nullptr);
    retry_running = false;
}

// Connects whenever a connection is wanted, pausing between failed attempts (1 s,
// doubling up to 10 s), and logs failures at the 1st, 2nd, 4th, 8th ... attempt.
void dbase_state::retry_loop()
{
    kestal_set_threadnr(threadnr);
    for (;;) {
        {
            lock_hold g(mu);
            while (!stop && !want)
                cv.wait(mu);
            if (stop)
                return;
            if (failures > 0) {
                int pause = PAUSE_FIRST_S << (failures - 1 < 4 ? failures - 1 : 4);
                if (pause > PAUSE_MAX_S)
                    pause = PAUSE_MAX_S;
                const struct timespec until = monotonic_after_ms(pause * 1000LL);
                while (!stop && cv.wait_until(mu, until)) {
                }
                if (stop)
                    return;
            }
        }
        std::string error;
        mysql_ptr m = db_connect(set, &error); // without the lock: it may take seconds
        lock_hold g(mu);
        if (m) {
            ready = std::move(m);
            has_ready = true;
            want = false;
            failures = 0;
            continue;
        }
        if (power_of_two(++failures))
            kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                       "%s: Cannot reconnect to MySQL database %s on host %s with user %s MySQL "
                       "error was %s",
                       "event_sqlnewfile", or_none(set.dbname), or_none(set.host),
                       or_none(set.user), error.c_str());
    }
}

namespace {

bool uses_mysql(const context* cnt)
{
    return is_set(cnt->conf.database_type) && strcmp(cnt->conf.database_type, "mysql") == 0 &&
           is_set(cnt->conf.database_dbname);
}

// Asks the retry thread for a new connection; the camera goes on meanwhile.
void connection_lost(context* cnt)
{
    dbase_state* st = cnt->outputs.dbase;
    st->conn.reset();
    cnt->outputs.database = nullptr;
    lock_hold g(st->mu);
    st->want = true;
    st->cv.broadcast();
}

// Takes over a connection that the retry thread has made.
void take_ready(context* cnt)
{
    dbase_state* st = cnt->outputs.dbase;
    if (!st->has_ready.load(std::memory_order_acquire))
        return;
    {
        lock_hold g(st->mu);
        st->conn = std::move(st->ready);
        st->has_ready = false;
    }
    cnt->outputs.database = st->conn.get();
    st->keeping = false;
    kestal_log(INF, TYPE_DBL, NO_ERRNO, "%s: Re-Connection to Mysql database '%s' Succeed",
               "event_sqlnewfile", st->set.dbname.c_str());
    if (!st->queue.empty())
        kestal_log(NTC, TYPE_DBL, NO_ERRNO, "%s: writing %zu rows kept while the database was away",
                   "event_sqlnewfile", st->queue.size());
    if (st->dropped)
        kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                   "%s: %ld rows were lost while the database was away (at most %d are kept)",
                   "event_sqlnewfile", st->dropped, (int)DBASE_QUEUE_MAX);
    st->dropped = 0;
}

enum { SENT = 0, REJECTED = 1, CLIENT_ERROR = -1 };

// Sends one statement. A statement the server rejects is logged and dropped; a client
// error (the connection is gone) keeps it for the next connection.
int send_statement(context* cnt, const std::string& sql)
{
    MYSQL* m = cnt->outputs.dbase->conn.get();
    if (mysql_query(m, sql.c_str()) == 0)
        return SENT;
    unsigned int err = mysql_errno(m);
    kestal_log(ERR, TYPE_DBL, SHOW_ERRNO, "%s: Mysql query failed %s error code %d",
               "event_sqlnewfile", mysql_error(m), (int)err);
    return err < 2000 ? REJECTED : CLIENT_ERROR;
}

// Queues a row behind those still waiting (while the database is away, or while the
// rows kept meanwhile are being written).
void keep_row(context* cnt, std::string&& sql)
{
    dbase_state* st = cnt->outputs.dbase;
    if (!st->conn && !st->keeping) {
        st->keeping = true;
        kestal_log(NTC, TYPE_DBL, NO_ERRNO,
                   "%s: no database connection: rows are kept (up to %d) until it is back",
                   "event_sqlnewfile", (int)DBASE_QUEUE_MAX);
    }
    if (st->queue.size() >= st->limit) {
        // the newest rows are worth more than the oldest
        if (power_of_two(++st->dropped))
            kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                       "%s: database row queue full (%d rows): dropped the oldest row, %ld so "
                       "far: %s",
                       "event_sqlnewfile", (int)DBASE_QUEUE_MAX, st->dropped,
                       st->queue.front().c_str());
        st->queue.pop_front();
    }
    st->queue.push_back(std::move(sql));
}

// Writes up to `limit` queued rows, in order, while the connection holds.
void flush(context* cnt, size_t limit)
{
    dbase_state* st = cnt->outputs.dbase;
    while (st->conn && !st->queue.empty() && limit-- > 0) {
        if (send_statement(cnt, st->queue.front()) == CLIENT_ERROR) {
            connection_lost(cnt);
            return;
        }
        st->queue.pop_front();
    }
    // rows taken over at a restart, once written, make room for new ones
    if (st->limit > DBASE_QUEUE_MAX)
        st->limit = std::max<size_t>(DBASE_QUEUE_MAX, st->queue.size());
}

// The contents of an SQL string literal for `value`, with "%" doubled for strftime.
size_t sql_quote(char* out, size_t n, const char* value, void* arg)
{
    char escaped[2 * SQL_MAX + 1];
    size_t len = strlen(value);
    if (len > SQL_MAX)
        return (size_t)-1;
    unsigned long e = mysql_real_escape_string((MYSQL*)arg, escaped, value, (unsigned long)len);
    if (e == (unsigned long)-1)
        return (size_t)-1;
    size_t k = 0;
    for (unsigned long i = 0; i < e; i++) {
        size_t need = escaped[i] == '%' ? 2 : 1;
        if (k + need >= n)
            return (size_t)-1;
        out[k++] = escaped[i];
        if (need == 2)
            out[k++] = '%';
    }
    out[k] = '\0';
    return k;
}

const struct tm* frame_tm(const context* cnt, const image_data* frame)
{
    return frame ? &frame->timestamp_tm : cnt->currenttime_tm;
}

} // namespace

size_t dbase_expand(const context* cnt, const image_data* frame, void* mysql, char* s,
                    size_t max, const char* filename, int filetype)
{
    return mystrftime_quoted(cnt, frame, s, max, cnt->conf.sql_query, frame_tm(cnt, frame),
                             filename, filetype, sql_quote, mysql);
}

int dbase_open(context* cnt)
{
    static const char* const prefix = "kestal_init";
    const config& conf = cnt->conf;
    kestal_log(NTC, TYPE_DBL, NO_ERRNO, "%s: Database backend %s", prefix,
               (const char*)conf.database_type);
    if (!uses_mysql(cnt))
        return 0;
    dbase_close(cnt); // a connection left from an earlier run

    library_init();
    auto st = std::make_unique<dbase_state>();
    st->threadnr = cnt->threadnr;
    st->set.host = conf.database_host ? conf.database_host : "";
    st->set.user = conf.database_user ? conf.database_user : "";
    st->set.password = conf.database_password ? conf.database_password : "";
    st->set.dbname = conf.database_dbname;
    st->set.port = conf.database_port > 0 && conf.database_port < 65536
                       ? (unsigned int)conf.database_port : 0;
    st->escaper.reset(mysql_init(nullptr));
    if (!st->escaper) {
        kestal_log(ERR, TYPE_DBL, NO_ERRNO, "%s: MySQL error was %s", prefix, "out of memory");
        return -1;
    }

    std::string error;
    st->conn = db_connect(st->set, &error);
    if (!st->conn) {
        kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                   "%s: Cannot connect to MySQL database %s on host %s with user %s", prefix,
                   st->set.dbname.c_str(), or_none(st->set.host), or_none(st->set.user));
        kestal_log(ERR, TYPE_DBL, NO_ERRNO, "%s: MySQL error was %s", prefix, error.c_str());
        kestal_log(NTC, TYPE_DBL, NO_ERRNO,
                   "%s: the camera goes on without the database; connecting again in the "
                   "background",
                   prefix);
        lock_hold g(st->mu); // before the retry thread starts, but its fields all the same
        st->want = true;
        st->failures = 1;
    }

    // Rows kept for this database over a restart go first, in their order.
    {
        row_store& s = store();
        lock_hold g(s.mu);
        auto it = s.by_database.find(database_key(st->set));
        if (it != s.by_database.end()) {
            st->queue = std::move(it->second.rows);
            st->dropped = it->second.dropped;
            s.by_database.erase(it);
        }
    }
    if (!st->queue.empty()) {
        st->limit = std::max<size_t>(DBASE_QUEUE_MAX, st->queue.size());
        kestal_log(NTC, TYPE_DBL, NO_ERRNO,
                   "%s: %zu database rows kept over the restart are written as the database "
                   "takes them",
                   prefix, st->queue.size());
    }

    st->start_retry();
    cnt->outputs.database = st->conn.get();
    cnt->outputs.dbase = st.release();
    return 0;
}

void dbase_close(context* cnt)
{
    outputs_state& out = cnt->outputs;
    dbase_state* st = out.dbase;
    if (!st)
        return;
    st->end_retry();
    take_ready(cnt);
    flush(cnt, st->queue.size());
    if (!st->queue.empty() && (restart || cnt->restart)) {
        // The camera starts again: the rows wait for it (or another camera of the same
        // database), in order, behind those kept already.
        const size_t n = st->queue.size();
        {
            row_store& s = store();
            lock_hold g(s.mu);
            kept_rows& k = s.by_database[database_key(st->set)];
            for (std::string& sql : st->queue)
                k.rows.push_back(std::move(sql));
            k.dropped += st->dropped;
        }
        kestal_log(NTC, TYPE_DBL, NO_ERRNO,
                   "%s: %zu database rows are kept for the camera's next start (the database "
                   "is away)",
                   __func__, n);
    } else if (!st->queue.empty() || st->dropped) {
        kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                   "%s: %zu database rows not written: the database was away when the camera "
                   "stopped (%ld more were lost to a full queue)",
                   __func__, st->queue.size(), st->dropped);
    }
    out.database = nullptr;
    out.dbase = nullptr;
    delete st;
}

void dbase_poll(context* cnt)
{
    if (!cnt->outputs.dbase)
        return;
    take_ready(cnt);
    flush(cnt, DBASE_FLUSH_PER_TURN);
}

size_t dbase_queued(const context* cnt)
{
    return cnt->outputs.dbase ? cnt->outputs.dbase->queue.size() : 0;
}

void dbase_shutdown()
{
    size_t rows = 0;
    long dropped = 0;
    {
        row_store& s = store();
        lock_hold g(s.mu);
        for (const auto& [key, kept] : s.by_database) {
            rows += kept.rows.size();
            dropped += kept.dropped;
        }
        s.by_database.clear();
    }
    if (rows || dropped)
        kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                   "%s: %zu database rows kept over a reload not written: no camera uses "
                   "their database any more (%ld more were lost to a full queue)",
                   __func__, rows, dropped);
}

void event_sqlnewfile(context* cnt, motion_event, const image_data* frame, unsigned char*,
                      char* filename, void* eventdata, struct tm*)
{
    int filetype = (int)(long)eventdata;
    if (!is_set(cnt->conf.database_type) || !(filetype & cnt->outputs.sql_mask))
        return;
    dbase_state* st = cnt->outputs.dbase;
    if (!st)
        return; // no connection of any kind is configured
    take_ready(cnt);

    char sql[SQL_MAX];
    MYSQL* escaper = st->conn ? st->conn.get() : st->escaper.get();
    if (dbase_expand(cnt, frame, escaper, sql, sizeof(sql), filename, filetype) == 0) {
        kestal_log(ERR, TYPE_DBL, NO_ERRNO,
                   "%s: sql_query does not expand into a statement of at most %zu bytes for %s",
                   __func__, SQL_MAX - 1, filename ? filename : "(no file)");
        return;
    }
    std::string statement(sql);
    if (st->conn && st->queue.empty()) {
        if (send_statement(cnt, statement) != CLIENT_ERROR)
            return;
        connection_lost(cnt);
    }
    keep_row(cnt, std::move(statement));
    flush(cnt, DBASE_FLUSH_PER_TURN);
}
