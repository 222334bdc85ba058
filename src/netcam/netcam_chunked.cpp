// The buffered reader of the HTTP client of network cameras and its chunked transfer
// decoder: the reader's buffer filled with body bytes, peeked and flushed by the header
// and picture readers, and a body sent in chunks decoded under it. Chunk sizes,
// extensions and trailers are bounded, and bad coding ends the body with an error (the
// capture thread reconnects). Called by netcam_http_request.cpp (header lines, the start
// of a chunked body) and netcam_http_pictures.cpp (picture bytes), on the capture thread.
#include "netcam/netcam_chunked.h"

#include <string.h>

#include "base/logger.h"
#include "camera/context.h"
#include "netcam/netcam_conn.h"

// The reader empty and at the start of a body, chunked or not.
static void rbuf_reset_reader(rbuf* r, int chunked)
{
    r->buffer_pos = r->buffer;
    r->buffer_left = 0;
    r->chunked = chunked;
    r->chunk_state = CHUNK_SIZE;
    r->chunk_left = 0;
    r->chunk_digits = 0;
    r->chunk_trailer_len = 0;
}

void rbuf_initialize(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    if (!r)
        return;
    rbuf_reset_reader(r, 0);
    r->raw_pos = r->raw_len = 0;
}

void rbuf_start_chunked(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    // Unread bytes of the reader and bytes still waiting in raw are both undecoded body.
    size_t waiting = r->raw_len - r->raw_pos;
    char tmp[sizeof(r->raw)];
    size_t n = 0;
    memcpy(tmp, r->buffer_pos, r->buffer_left);
    n += r->buffer_left;
    memcpy(tmp + n, r->raw + r->raw_pos, waiting);
    n += waiting;
    memcpy(r->raw, tmp, n);
    r->raw_pos = 0;
    r->raw_len = n;
    rbuf_reset_reader(r, 1);
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int netcam_body_recv(netcam_context* netcam, char* dst, size_t max)
{
    rbuf* r = netcam->response;
    if (!r->chunked) {
        if (r->raw_pos < r->raw_len) {
            size_t k = r->raw_len - r->raw_pos;
            if (k > max)
                k = max;
            memcpy(dst, r->raw + r->raw_pos, k);
            r->raw_pos += k;
            return (int)k;
        }
        return netcam_recv(netcam, dst, max);
    }
    if (r->chunk_state == CHUNK_DONE)
        return 0;

    size_t produced = 0;
    while (produced < max && r->chunk_state != CHUNK_DONE) {
        if (r->raw_pos == r->raw_len) {
            if (produced)
                break;
            int n = netcam_recv(netcam, r->raw, RBUF_SIZE);
            if (n <= 0)
                return n;
            r->raw_pos = 0;
            r->raw_len = (size_t)n;
        }
        char c = r->raw[r->raw_pos];
        switch (r->chunk_state) {
        case CHUNK_SIZE: {
            int v = hexval(c);
            if (v >= 0) {
                if (r->chunk_left > NETCAM_MAX_PICTURE)
                    goto bad;
                r->chunk_left = r->chunk_left * 16 + v;
                r->chunk_digits++;
                r->raw_pos++;
                break;
            }
            if (!r->chunk_digits || (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n'))
                goto bad;
            r->chunk_state = CHUNK_EXT;
            break;
        }
        case CHUNK_EXT:
            r->raw_pos++;
            if (c == '\n') {
                r->chunk_digits = 0;
                if (r->chunk_left == 0) {
                    r->chunk_state = CHUNK_TRAILER;
                    r->chunk_trailer_len = 0;
                }
                else {
                    r->chunk_state = CHUNK_DATA;
                }
            }
            else if (r->chunk_left > 0 && ++r->chunk_trailer_len > 4096) {
                goto bad;
            }
            break;
        case CHUNK_DATA: {
            size_t k = r->raw_len - r->raw_pos;
            if (k > r->chunk_left)
                k = r->chunk_left;
            if (k > max - produced)
                k = max - produced;
            memcpy(dst + produced, r->raw + r->raw_pos, k);
            produced += k;
            r->raw_pos += k;
            r->chunk_left -= k;
            if (r->chunk_left == 0)
                r->chunk_state = CHUNK_DATA_END;
            break;
        }
        case CHUNK_DATA_END:
            r->raw_pos++;
            if (c == '\n') {
                r->chunk_state = CHUNK_SIZE;
                r->chunk_trailer_len = 0;
            }
            else if (c != '\r') {
                goto bad;
            }
            break;
        case CHUNK_TRAILER:
            r->raw_pos++;
            if (c == '\n') {
                if (r->chunk_trailer_len == 0)
                    r->chunk_state = CHUNK_DONE;
                r->chunk_trailer_len = 0;
            }
            else if (c != '\r') {
                if (++r->chunk_trailer_len > 8192)
                    goto bad;
            }
            break;
        }
    }
    return (int)produced;

bad:
    kestal_log(ERR, TYPE_NET, NO_ERRNO,
               "%s: malformed chunked transfer coding from the camera - reconnecting", __func__);
    r->chunk_state = CHUNK_DONE;
    return -1;
}

int rbuf_read_bufferful(netcam_context* netcam)
{
    return netcam_body_recv(netcam, netcam->response->buffer, RBUF_SIZE);
}

int rbuf_peek(netcam_context* netcam, char* store)
{
    rbuf* r = netcam->response;
    if (!r->buffer_left) {
        int res = rbuf_read_bufferful(netcam);
        if (res <= 0) {
            *store = '\0';
            return res;
        }
        r->buffer_pos = r->buffer;
        r->buffer_left = (size_t)res;
    }
    *store = *r->buffer_pos;
    return 1;
}

int rbuf_flush(netcam_context* netcam, char* where, int maxsize)
{
    rbuf* r = netcam->response;
    if (!r->buffer_left || maxsize <= 0)
        return 0;
    size_t k = r->buffer_left < (size_t)maxsize ? r->buffer_left : (size_t)maxsize;
    if (where)
        memcpy(where, r->buffer_pos, k);
    r->buffer_pos += k;
    r->buffer_left -= k;
    return (int)k;
}
