#include "http/stream_list.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/helpers.h"
#include "base/version.h"

kestal_mutex stream_auth_mutex;

// A viewer takes an MJPEG frame within a fraction of a second; ten seconds without a
// byte taken means it has stopped reading. A request is a few hundred bytes.
std::atomic<int> stream_client_idle_ms{10000};
std::atomic<int> stream_request_ms{10000};
std::atomic<int> stream_nonce_life_ms{120000};
// A viewer on a slow link takes each frame whole and skips the ones that come
// meanwhile; five seconds on one frame while newer ones wait is a client that does not
// keep up (or reads a byte now and then to hold its slot).
std::atomic<int> stream_client_behind_ms{5000};

void stream_set_timeouts(int client_idle, int request, int nonce_life, int behind)
{
    if (behind > 0)
        stream_client_behind_ms = behind;
    if (client_idle > 0)
        stream_client_idle_ms = client_idle;
    if (request > 0)
        stream_request_ms = request;
    if (nonce_life > 0)
        stream_nonce_life_ms = nonce_life;
}

static const char stream_header[] =
    "HTTP/1.0 200 OK\r\n"
    "Server: Kestal/" KESTAL_VERSION "\r\n"
    "Connection: close\r\n"
    "Max-Age: 0\r\n"
    "Expires: 0\r\n"
    "Cache-Control: no-cache, private\r\n"
    "Pragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=BoundaryString\r\n\r\n";

stream_buffer* stream_buffer_new(long capacity)
{
    stream_buffer* b = new (mymalloc(sizeof(stream_buffer))) stream_buffer();
    b->ptr = (unsigned char*)mymalloc(capacity);
    b->capacity = capacity;
    return b;
}

void stream_buffer_free(stream_buffer* b)
{
    free(b->ptr);
    b->~stream_buffer();
    free(b);
}

// A buffer out of use: kept in the list head for the next frame when it is a frame
// buffer and the head has none, so that frames are not allocated one by one; freed
// otherwise.
void stream_buffer_retire(stream* list, stream_buffer* b)
{
    if (!list->tmpbuffer && b->ref <= 0 && b->capacity > (long)sizeof(stream_header)) {
        b->ref = 0;
        b->size = 0;
        list->tmpbuffer = b;
    } else {
        stream_buffer_free(b);
    }
}

// Drops one reference; the buffer goes with its last one (at once for a private one).
void stream_buffer_release(stream* list, stream_buffer* b)
{
    if (--b->ref <= 0)
        stream_buffer_retire(list, b);
}

// A frame buffer of `capacity` bytes: the one kept in the head, or a new one.
stream_buffer* stream_buffer_take(stream* list, long capacity)
{
    stream_buffer* b = list->tmpbuffer;
    list->tmpbuffer = nullptr;
    if (b && b->capacity == capacity)
        return b;
    if (b)
        stream_buffer_free(b);
    return stream_buffer_new(capacity);
}

unsigned long stream_mono_usec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long)ts.tv_sec * 1000000UL + (unsigned long)ts.tv_nsec / 1000;
}

void stream_add_client(stream* list, int sc, tls_ptr tls, unsigned long handshake_until)
{
    stream* client = new (mymalloc(sizeof(stream))) stream();
    client->socket = sc;
    client->tls = tls.release();
    client->handshake_until = client->tls ? handshake_until : 0;

    stream_buffer* header = stream_buffer_new(sizeof(stream_header) - 1);
    memcpy(header->ptr, stream_header, sizeof(stream_header) - 1);
    header->size = sizeof(stream_header) - 1;
    header->ref = 0; // private: freed when the client has sent it
    client->tmpbuffer = header;
    client->filepos = 0;
    client->progress = stream_mono_usec();

    client->prev = list;
    client->next = list->next;
    if (client->next)
        client->next->prev = client;
    list->next = client;
}
