#include "http/stream.h"
#include "http/stream_auth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "base/version.h"
#include "camera/context.h"
#include "camera/frame_jpeg.h"
#include "http/http_socket.h"
#include "http/http_tls.h"
#include "http/stream_list.h"

// The part header of a frame: 59 bytes of text, three spaces, the length in 9
// characters and an empty line, 75 bytes in all.
static const char part_head[] = "--BoundaryString\r\nContent-type: image/jpeg\r\nContent-Length:";
constexpr int PART_HEAD_TEXT = sizeof(part_head) - 1; // 59
constexpr int PART_HEAD = 75;
constexpr int PART_TAIL = 2; // "\r\n" after the picture
static_assert(PART_HEAD_TEXT == 59, "part header text");

// The answer to a viewer who arrives while every slot of the camera is taken: at once,
// rather than a wait in the listen queue that ends in the viewer's own time-out.
static const char busy_answer[] =
    "HTTP/1.0 503 Service Unavailable\r\n"
    "Server: Kestal/" KESTAL_VERSION "\r\n"
    "Connection: close\r\n"
    "Retry-After: 5\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "All stream connections of this camera are in use; try again later.\n";

// Connections turned away: each is kept, its sending side shut, until it has read the
// answer and closed (or STREAM_BUSY_LINGER_US passed), so that the close does not reset
// the connection before the viewer has read why. A fixed table, made at stream_init.
constexpr int STREAM_BUSY_MAX = 64;
constexpr unsigned long STREAM_BUSY_LINGER_US = 2000000;
// The most a viewer's TLS handshake may take.
constexpr unsigned long STREAM_HANDSHAKE_US = 5000000;
struct stream_busy {
    int fd[STREAM_BUSY_MAX];
    unsigned long until[STREAM_BUSY_MAX]; // monotonic microseconds
    int count = 0;
};

static unsigned long now_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (unsigned long)tv.tv_sec * 1000000UL + (unsigned long)tv.tv_usec;
}

int stream_init(context* cnt)
{
    stream& list = cnt->stream.clients;
    // Never in plain text instead: the reason was logged when the files were loaded.
    if (cnt->conf.tls_enabled && !http_tls_ready()) {
        kestal_log(ERR, TYPE_STR, NO_ERRNO,
                   "%s: the kestal-stream server does not start: tls_enabled is on and no "
                   "certificate is loaded (see tls_cert_file and tls_key_file)",
                   "stream_init");
        list.socket = -1;
        return -1;
    }
    list.socket = http_bindsock(cnt->conf.stream_port, cnt->conf.stream_localhost,
                                cnt->conf.ipv6_enabled);
    // Every waiting connection is accepted in a turn: an accept finds none left rather
    // than waiting for one.
    if (list.socket >= 0) {
        fcntl(list.socket, F_SETFL, fcntl(list.socket, F_GETFL, 0) | O_NONBLOCK);
        if (!list.busy)
            list.busy = new (mymalloc(sizeof(stream_busy))) stream_busy();
    }
    list.prev = nullptr;
    list.next = nullptr;
    list.tmpbuffer = nullptr;
    {
        // No authentication thread of this camera runs yet; taken so that the count is
        // only ever written under its lock.
        lock_hold guard(stream_auth_mutex);
        cnt->stream.count = 0;
    }
    return list.socket;
}

// Reads what turned-away viewers still send, and closes those that have closed their
// side or whose time is up.
static void stream_busy_tend(stream_busy* b, unsigned long now)
{
    for (int i = 0; i < b->count;) {
        bool done = now >= b->until[i];
        char scratch[2048];
        for (int k = 0; !done && k < 4; k++) {
            ssize_t n = recv(b->fd[i], scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                done = true;
            if (n <= 0)
                break;
        }
        if (!done) {
            i++;
            continue;
        }
        close(b->fd[i]);
        b->count--;
        b->fd[i] = b->fd[b->count];
        b->until[i] = b->until[b->count];
    }
}

// Answers a connection that finds every slot taken and keeps it until it has read the
// answer. REQUIRES: room in the table.
static void stream_turn_away(stream_busy* b, int sc, unsigned long now)
{
    if (send(sc, busy_answer, sizeof(busy_answer) - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        kestal_log(DBG, TYPE_STR, SHOW_ERRNO, "%s: busy answer not sent", "stream_put");
    shutdown(sc, SHUT_WR);
    b->fd[b->count] = sc;
    b->until[b->count] = now + STREAM_BUSY_LINGER_US;
    b->count++;
    kestal_log(INF, TYPE_STR, NO_ERRNO,
               "%s: every kestal-stream connection is in use, a viewer was turned away",
               "stream_put");
}

static void stream_busy_free(stream* list)
{
    stream_busy* b = list->busy;
    if (!b)
        return;
    for (int i = 0; i < b->count; i++)
        close(b->fd[i]);
    b->~stream_busy();
    free(b);
    list->busy = nullptr;
}

// Reads and discards what the client sent (its request, never read without
// authentication): closing a socket with unread input resets the connection, and the
// reset throws away the frame data still queued for the client.
static void drain_input(int fd)
{
    char scratch[4096];
    for (int i = 0; i < 16; i++)
        if (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0)
            break;
}

// Closes the client, unlinks it and frees it.
// The client count for /metrics (authentication threads add clients too, under the lock).
static void stream_note_clients(context* cnt) REQUIRES(stream_auth_mutex)
{
    metrics_camera(cnt->threadnr)->stream_clients.store(cnt->stream.count,
                                                        std::memory_order_relaxed);
}

static void stream_drop(stream* list, stream* client, int* stream_count)
    REQUIRES(stream_auth_mutex)
{
    if (client->tmpbuffer) {
        stream_buffer_release(list, client->tmpbuffer);
        client->tmpbuffer = nullptr;
    }
    if (client->tls) {
        http_tls_close(client->tls);
        tls_free()(client->tls);
        client->tls = nullptr;
    }
    drain_input(client->socket);
    close(client->socket);
    client->prev->next = client->next;
    if (client->next)
        client->next->prev = client->prev;
    client->~stream();
    free(client);
    (*stream_count)--;
}

// The client's address and port for the log, into addr[PEER_TEXT].
constexpr size_t PEER_TEXT = INET6_ADDRSTRLEN + 8;
static const char* peer_text(const stream* client, char* addr)
{
    strcpy(addr, "?");
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (getpeername(client->socket, (sockaddr*)&sa, &len) == 0) {
        char host[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (sa.ss_family == AF_INET) {
            inet_ntop(AF_INET, &((sockaddr_in*)&sa)->sin_addr, host, sizeof(host));
            port = ntohs(((sockaddr_in*)&sa)->sin_port);
        } else if (sa.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &((sockaddr_in6*)&sa)->sin6_addr, host, sizeof(host));
            port = ntohs(((sockaddr_in6*)&sa)->sin6_port);
        }
        snprintf(addr, PEER_TEXT, "%s:%d", host, port);
    }
    return addr;
}

// Writes what the sockets take, pass after pass, until a pass writes nothing. Clients
// whose write fails are dropped, and so are idle clients past stream_limit buffers,
// clients that have taken nothing of a pending buffer for the idle time (a viewer that
// stopped reading would otherwise hold its slot for good), and clients that do not keep
// up with whole frames (a byte taken now and then would hold the slot as well).
// One step of a TLS client's handshake: true once it is done, false while it waits.
// A client whose handshake fails or takes too long is dropped (*dropped set).
static bool handshake_step(stream* list, stream* client, int* stream_count, unsigned long now,
                           bool* dropped) REQUIRES(stream_auth_mutex)
{
    *dropped = false;
    if (!client->handshake_until)
        return true;
    tls_want want;
    std::string why;
    const int rc = http_tls_handshake(client->tls, &want, &why);
    if (rc == 1) {
        client->handshake_until = 0;
        client->progress = now;
        return true;
    }
    if (rc == 0 && now < client->handshake_until)
        return false;
    // Any client can cause this line (a port scan, a plain-text request).
    char addr[PEER_TEXT];
    kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: no TLS connection with kestal-stream client %s: %s",
               "stream_flush", peer_text(client, addr),
               rc < 0 ? why.c_str() : "the handshake took too long");
    stream_drop(list, client, stream_count);
    *dropped = true;
    return false;
}

// Sends what the client's socket takes now: the bytes taken; -1 with errno EAGAIN when
// it takes none now, -1 with another errno when the connection failed.
static ssize_t client_send(stream* client, const unsigned char* data, size_t len)
{
    if (!client->tls)
        return send(client->socket, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A TLS write that would block leaves the client as a plain one's would: it
    // counts as not taking data, and the same bytes are offered again next time.
    tls_want want;
    ssize_t n = http_tls_write(client->tls, data, len, &want);
    if (n < 0)
        errno = n == -1 ? EAGAIN : EPIPE;
    return n < 0 ? -1 : n;
}

static void stream_flush(stream* list, int* stream_count, int stream_limit)
    REQUIRES(stream_auth_mutex)
{
    const unsigned long now = stream_mono_usec();
    const unsigned long idle = (unsigned long)stream_client_idle_ms.load() * 1000UL;
    const unsigned long behind = (unsigned long)stream_client_behind_ms.load() * 1000UL;
    bool written;
    do {
        written = false;
        stream* client = list->next;
        while (client) {
            stream* next = client->next;
            bool dropped;
            if (!handshake_step(list, client, stream_count, now, &dropped)) {
                client = next;
                continue;
            }
            stream_buffer* b = client->tmpbuffer;
            if (b) {
                bool failed = false;
                if (client->filepos < b->size) {
                    ssize_t n = client_send(client, b->ptr + client->filepos,
                                            (size_t)(b->size - client->filepos));
                    if (n > 0) {
                        client->filepos += n;
                        client->progress = now;
                        written = true;
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        failed = true;
                    } else if ((long)(now - client->progress) > (long)idle) {
                        char addr[PEER_TEXT];
                        kestal_log(INF, TYPE_STR, NO_ERRNO,
                                   "%s: Closing kestal-stream client %s: it took no data for %lu ms",
                                   "stream_flush", peer_text(client, addr),
                                   (now - client->progress) / 1000);
                        failed = true;
                    }
                }
                if (!failed && client->filepos < b->size &&
                    client->skipped >= STREAM_BEHIND_FRAMES &&
                    now - client->behind_since >= behind) {
                    char addr[PEER_TEXT];
                    kestal_log(INF, TYPE_STR, NO_ERRNO,
                               "%s: Closing kestal-stream client %s: it has not taken one frame "
                               "whole in %lu ms while newer ones were ready",
                               "stream_flush", peer_text(client, addr),
                               (now - client->behind_since) / 1000);
                    failed = true;
                }
                if (failed) {
                    client->nr++;
                    stream_drop(list, client, stream_count);
                    client = next;
                    continue;
                }
                if (client->filepos >= b->size) {
                    stream_buffer_release(list, b);
                    client->tmpbuffer = nullptr;
                    client->nr++;
                    client->skipped = 0;
                    client->behind_since = 0;
                }
            }
            if (stream_limit > 0 && !client->tmpbuffer && client->nr > stream_limit)
                stream_drop(list, client, stream_count);
            client = next;
        }
    } while (written);
}

static unsigned long rate_interval(int maxrate)
{
    if (maxrate <= 0)
        maxrate = 1;
    return 1000000UL / (unsigned long)maxrate;
}

// A client is due for a frame one rate interval after its last one. Frames come from a
// paced loop whose turns jitter by some microseconds, so an eighth of the interval is
// allowed early; `last` then moves on by exactly one interval (not to now), so that
// the clients' average rate still never exceeds stream_maxrate. With stream_maxrate
// equal to the frame rate a reading client gets every frame.
static bool client_due(const stream* c, unsigned long now, unsigned long interval)
{
    long since = (long)(now - c->last); // negative when served early last time
    return since >= (long)(interval - interval / 8);
}

static void client_served(stream* c, unsigned long now, unsigned long interval)
{
    long since = (long)(now - c->last);
    c->last = (since >= 0 && since < (long)(2 * interval)) ? c->last + interval : now;
}

// True when at least one client is idle and due for a frame (worth encoding one for).
static bool stream_check_write(const stream* list, unsigned long interval)
{
    const unsigned long now = now_usec();
    for (const stream* c = list->next; c; c = c->next)
        if (!c->tmpbuffer && client_due(c, now, interval))
            return true;
    return false;
}

// A frame is ready: every client that is due for one but still sending an older
// buffer skips it, and counts as behind from the first it skipped.
static void stream_mark_behind(stream* list, unsigned long interval)
{
    const unsigned long now = now_usec();
    const unsigned long mono = stream_mono_usec();
    for (stream* c = list->next; c; c = c->next) {
        if (!c->tmpbuffer || !client_due(c, now, interval))
            continue;
        if (!c->skipped)
            c->behind_since = mono;
        c->skipped++;
    }
}

// Hands the buffer to every idle client that is due for a frame.
static void stream_add_write(stream* list, stream_buffer* b, unsigned long interval)
{
    const unsigned long now = now_usec();
    for (stream* c = list->next; c; c = c->next) {
        if (c->tmpbuffer || !client_due(c, now, interval))
            continue;
        client_served(c, now, interval);
        c->tmpbuffer = b;
        c->filepos = 0;
        c->progress = stream_mono_usec();
        b->ref++;
    }
}

// A pending connection without waiting (the listening socket is non-blocking),
// non-blocking and close-on-exec; or -1.
static int http_acceptsock(int sl)
{
    int sc;
    do
        sc = accept4(sl, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (sc < 0 && errno == EINTR);
    if (sc < 0) {
        // A connection the client gave up before it was accepted is no failure.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            kestal_log(CRT, TYPE_STR, SHOW_ERRNO, "%s: kestal-stream accept()", "http_acceptsock");
        return -1;
    }
    return sc;
}

// Whether the frame may also be saved as an event picture at the stream's quality (every
// frame of an event is, with output_pictures on): then one encode serves both
// (jpeg_encode_kept). Quality and size are then the same; with qualities that differ
// each such frame is encoded twice.
static bool shared_with_pictures(const context* cnt)
{
    return (cnt->outputs.new_img & 1) && cnt->imgs.picture_type == 0 &&
           cnt->conf.quality == cnt->conf.stream_quality && event_in_progress(cnt->events);
}

// Holds off thread cancellation for a scope: a camera thread cancelled by the
// supervisor while holding stream_auth_mutex would stop every camera's stream. The
// stream calls never block, so the cancellation only waits for them to return.
struct no_cancel {
    int old = 0;
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~no_cancel() { pthread_setcancelstate(old, nullptr); }
};

void stream_put(context* cnt, const image_data* frame, unsigned char* image)
{
    stream* list = &cnt->stream.clients;
    if (list->socket < 0)
        return;
    no_cancel hold;

    // The lock is taken even without authentication: a thread started while it was on
    // may still be adding its client after the option changed. Only list work happens
    // under it; the encoder runs outside, so cameras do not wait for each other.
    stream_auth_mutex.lock();

    // Every waiting connection in one turn: into a free slot, or, with every slot
    // taken, turned away with the busy answer. While every authentication thread is
    // busy, new connections wait in the listen queue: they get a thread when one ends,
    // within the request time-out that frees it.
    const unsigned long mono = stream_mono_usec();
    stream_busy_tend(list->busy, mono);
    for (;;) {
        const bool room = cnt->stream.count < STREAM_MAX_CLIENTS;
        if (room && cnt->conf.stream_auth_method != 0 && !stream_auth_thread_free())
            break;
        if (!room && list->busy->count >= STREAM_BUSY_MAX)
            break;
        int sc = http_acceptsock(list->socket);
        if (sc < 0)
            break;
        if (!room) {
            // The busy answer is plain text, which a TLS client could not read.
            if (cnt->conf.tls_enabled)
                close(sc);
            else
                stream_turn_away(list->busy, sc, mono);
            continue;
        }
        // Over TLS the client shakes hands first: here, a step at each turn, or in its
        // authentication thread.
        tls_ptr tls;
        if (cnt->conf.tls_enabled) {
            tls = http_tls_accept(sc);
            if (!tls) {
                kestal_log(ERR, TYPE_STR, NO_ERRNO,
                           "%s: no TLS connection could be made for a kestal-stream client",
                           "stream_put");
                close(sc);
                continue;
            }
        }
        switch (cnt->conf.stream_auth_method) {
        case 0:
            stream_add_client(list, sc, std::move(tls), mono + STREAM_HANDSHAKE_US);
            cnt->stream.count++;
            break;
        case 1:
        case 2:
            do_client_auth(cnt, sc, std::move(tls));
            break;
        default:
            kestal_log(ERR, TYPE_STR, NO_ERRNO, "%s: Error unknown stream authentication method",
                       "do_client_auth");
            close(sc);
            break;
        }
    }

    stream_flush(list, &cnt->stream.count, cnt->conf.stream_limit);
    const unsigned long interval = rate_interval(cnt->conf.stream_maxrate);
    stream_mark_behind(list, interval);
    if (!stream_check_write(list, interval)) {
        stream_flush(list, &cnt->stream.count, cnt->conf.stream_limit);
        stream_note_clients(cnt);
        stream_auth_mutex.unlock();
        return;
    }
    // Room for the framing, and for a picture somewhat larger than the raw frame
    // (tiny frames, or noise at a high quality).
    const long jpeg_limit = (long)cnt->imgs.size + cnt->imgs.size / 2 + 4096;
    stream_buffer* b = stream_buffer_take(list, PART_HEAD + jpeg_limit + PART_TAIL);
    stream_auth_mutex.unlock();

    int n = 0;
    if (shared_with_pictures(cnt)) {
        const unsigned char* jpeg = nullptr;
        const size_t kept = jpeg_encode_kept(cnt, frame, image, cnt->conf.stream_quality, &jpeg);
        if (kept > 0 && kept <= (size_t)jpeg_limit) {
            memcpy(b->ptr + PART_HEAD, jpeg, kept);
            n = (int)kept;
        }
    }
    if (n == 0)
        n = put_picture_memory(cnt, frame, b->ptr + PART_HEAD, (int)jpeg_limit, image,
                               cnt->conf.stream_quality);
    if (n > 0 && n <= jpeg_limit) {
        char len[32];
        snprintf(len, sizeof(len), "   %9ld\r\n\r\n", (long)n);
        memcpy(b->ptr, part_head, PART_HEAD_TEXT);
        memcpy(b->ptr + PART_HEAD_TEXT, len, PART_HEAD - PART_HEAD_TEXT);
        memcpy(b->ptr + PART_HEAD + n, "\r\n", PART_TAIL);
        b->size = n + PART_HEAD + PART_TAIL;
    } else {
        // Nothing was encoded: an empty part would break the clients' pictures.
        b->size = 0;
    }

    stream_auth_mutex.lock();
    if (b->size > 0)
        stream_add_write(list, b, interval);
    if (b->ref <= 0)
        stream_buffer_retire(list, b);
    stream_flush(list, &cnt->stream.count, cnt->conf.stream_limit);
    stream_note_clients(cnt);
    stream_auth_mutex.unlock();
}

void stream_stop(context* cnt)
{
    const char* who = "stream_stop";
    no_cancel hold;
    stream_auth_mutex.lock();
    stream_auth_stop(cnt);
    kestal_log(NTC, TYPE_STR, NO_ERRNO,
               "%s: Closing kestal-stream listen socket & active kestal-stream sockets", who);
    stream* list = &cnt->stream.clients;
    if (list->socket >= 0)
        close(list->socket);
    list->socket = -1;
    while (list->next)
        stream_drop(list, list->next, &cnt->stream.count);
    stream_busy_free(list);
    if (list->tmpbuffer)
        stream_buffer_free(list->tmpbuffer);
    list->tmpbuffer = nullptr;
    cnt->stream.count = 0;
    stream_note_clients(cnt);
    kestal_log(NTC, TYPE_STR, NO_ERRNO,
               "%s: Closed kestal-stream listen socket & active kestal-stream sockets", who);
    stream_auth_mutex.unlock();
}
