// The picture readers of the HTTP client of network cameras, called by the HTTP
// sources on the capture thread: netcam_read_html_jpeg takes one picture
// per response or per part of a multipart stream (by its length, or up to the next
// boundary), netcam_read_mjpg_jpeg gathers a picture from the chunks of an MJPG
// stream, reconnecting once to get in step again. Each picture read is bounded in size
// and in time; a picture cut short is never handed on.
#include "netcam/netcam_http_pictures.h"

#include <string.h>
#include <sys/time.h>

#include "base/logger.h"
#include "camera/context.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"

// ---- what the http:// sources share ----

int netcam_http_open(capture_ctx* c, context*)
{
    netcam_context* netcam = c->netcam;
    static const char* const fn = "netcam_setup_html"; // the step this stands for
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_html()", fn);
    if (netcam_http_build_url(netcam, c->url) < 0)
        return -1;
    if (netcam_http_request(netcam) < 0)
        return -1;
    if (netcam->caps.streaming == NETCAM_STREAM_MULTIPART &&
        netcam_read_next_header(netcam) < 0) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO,
                   "%s: Failed to read first stream header - giving up for now", fn);
        return -1;
    }
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: connected, going on to read image.", fn);
    netcam_http_follow_answer(netcam);
    return 0;
}

void netcam_http_close(capture_ctx* c) { netcam_disconnect(c->netcam); }

void netcam_http_follow_answer(netcam_context* netcam)
{
    netcam_switch_source(netcam, netcam->caps.streaming == NETCAM_STREAM_MULTIPART
                                     ? &netcam_http_multipart_source
                                     : &netcam_http_jpeg_source);
}

// ---- the readers ----

// Picture without a length and without a boundary.
static const size_t HTML_PICTURE_MAX = 999999;
// The time one picture may take to arrive, whatever its pace.
static const int PICTURE_TIME_MS = 30000;

static void netcam_stamp(netcam_buff_ptr buff)
{
    if (gettimeofday(&buff->image_time, nullptr) < 0)
        kestal_log(WRN, TYPE_NET, SHOW_ERRNO, "%s: gettimeofday", __func__);
}

static void netcam_append(netcam_buff_ptr buff, const char* data, size_t n)
{
    netcam_check_buffsize(buff, n);
    memcpy(buff->ptr + buff->used, data, n);
    buff->used += n;
}

int netcam_read_html_jpeg(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    size_t remaining = buff->content_length ? (size_t)buff->content_length : HTML_PICTURE_MAX;
    io_deadline deadline(netcam, PICTURE_TIME_MS);

    while (remaining > 0) {
        if (!r->buffer_left) {
            int n = rbuf_read_bufferful(netcam);
            if (n <= 0)
                break;
            r->buffer_pos = r->buffer;
            r->buffer_left = (size_t)n;
        }
        // A part that announced its length is taken by that length: the boundary text
        // may well occur inside picture data (a camera announcing "b" as boundary).
        // Without a length the part ends at a boundary that starts a line (after a
        // line feed, or after the "--" of the delimiter when the announced boundary
        // lacks it).
        if (netcam->boundary && netcam->caps.streaming == NETCAM_STREAM_MULTIPART &&
            !netcam->caps.content_length && remaining >= netcam->boundary_length) {
            size_t window = r->buffer_left < remaining ? r->buffer_left : remaining;
            char* end = r->buffer_pos + window;
            bool at_end = window == r->buffer_left;
            bool rescan = false;
            for (char* p = r->buffer_pos; p < end; p++) {
                if (*p != netcam->boundary[0])
                    continue;
                char prev = p > r->buffer_pos ? p[-1]
                            : buff->used   ? buff->ptr[buff->used - 1]
                                           : '\n';
                if (prev != '\n' && prev != '-')
                    continue;
                size_t avail = (size_t)(end - p);
                size_t cmp = avail < netcam->boundary_length ? avail : netcam->boundary_length;
                if (memcmp(p, netcam->boundary, cmp) != 0)
                    continue;
                if (cmp == netcam->boundary_length) {
                    size_t upto = (size_t)(p - r->buffer_pos);
                    if (upto < remaining)
                        remaining = upto;
                    break;
                }
                if (!at_end)
                    break;
                // The boundary may continue in the next receive.
                size_t flushed = (size_t)(p - r->buffer_pos);
                size_t kept = avail;
                netcam_append(buff, r->buffer_pos, flushed);
                remaining -= flushed;
                kestal_log(DBG, TYPE_NET, NO_ERRNO,
                           "%s: Potential split boundary - %d chars flushed, %d re-positioned",
                           __func__, (int)flushed, (int)kept);
                memmove(r->buffer, p, kept);
                r->buffer_pos = r->buffer;
                r->buffer_left = kept;
                int n = netcam_body_recv(netcam, r->buffer + kept, RBUF_SIZE - kept);
                if (n <= 0) {
                    kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: recv() fail after boundary string",
                               __func__);
                    return -1;
                }
                r->buffer_left += (size_t)n;
                rescan = true;
                break;
            }
            if (rescan)
                continue;
        }
        size_t k = r->buffer_left < remaining ? r->buffer_left : remaining;
        netcam_append(buff, r->buffer_pos, k);
        r->buffer_pos += k;
        r->buffer_left -= k;
        remaining -= k;
    }

    // A picture that stops short of its announced length is not handed on: the
    // connection broke (a camera that closes after half a picture), and the capture
    // thread reconnects after its pause.
    if (buff->content_length && remaining > 0) {
        netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                           "%s: Picture cut off after %zu of %d bytes - the connection broke",
                           __func__, buff->used, buff->content_length);
        buff->used = 0;
        netcam_disconnect(netcam);
        return -1;
    }

    netcam_stamp(buff);
    netcam_fix_jpeg_header(netcam);
    netcam_image_complete(netcam);

    if (netcam->caps.streaming == NETCAM_STREAM_NONE) {
        if (!netcam->connect_keepalive) {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: disconnecting netcam since keep-alive not set.",
                       __func__);
            netcam_disconnect(netcam);
        }
        else {
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: leaving netcam connected.", __func__);
        }
    }
    return 0;
}

// Opens the connection again after a failure, paced: 0, or -1 when the camera is
// finishing or does not answer.
static int netcam_http_reconnect(netcam_context* netcam)
{
    netcam_count_error(netcam); // every reconnect here follows a failed read
    netcam_disconnect(netcam);
    netcam->reconnects++;
    if (netcam_retry_pause(netcam, &netcam->reconnect_retry) < 0)
        return -1;
    return netcam_http_request(netcam);
}

int netcam_mjpg_buffer_refill(netcam_context* netcam)
{
    rbuf* r = netcam->response;
    if (r->buffer_left)
        return (int)r->buffer_left;
    int n = rbuf_read_bufferful(netcam);
    // One reconnect per refill: a camera that answers and then sends nothing would
    // otherwise be asked again without end. The caller pauses before the next try.
    if (n <= 0 && !netcam_finishing(netcam)) {
        netcam_log_limited(netcam->log, WRN, NO_ERRNO, "%s: Read error, trying to reconnect..",
                           __func__);
        if (netcam_http_reconnect(netcam) < 0) {
            if (!netcam_finishing(netcam)) // a camera being stopped is not lost
                netcam_log_limited(netcam->log, CRT, NO_ERRNO, "%s: lost the cam.", __func__);
            return -1;
        }
        if (r->buffer_left)
            return (int)r->buffer_left;
        n = rbuf_read_bufferful(netcam);
    }
    if (n <= 0)
        return -1;
    r->buffer_pos = r->buffer;
    r->buffer_left = (size_t)n;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Refilled buffer with [%d] bytes from the network.",
               __func__, n);
    return n;
}

void mjpg_header_decode(const unsigned char* p, mjpg_header* h)
{
    memcpy(h->mh_magic, p, 4);
    h->mh_framesize = p[4] | (p[5] << 8) | (p[6] << 16) | ((unsigned)p[7] << 24);
    h->mh_framewidth = (unsigned short)(p[8] | (p[9] << 8));
    h->mh_frameheight = (unsigned short)(p[10] | (p[11] << 8));
    h->mh_frameoffset = p[12] | (p[13] << 8) | (p[14] << 16) | ((unsigned)p[15] << 24);
    h->mh_chunksize = (unsigned short)(p[16] | (p[17] << 8));
    memcpy(h->mh_reserved, p + 18, 30);
}

int netcam_read_mjpg_jpeg(netcam_context* netcam)
{
    netcam_buff_ptr buff = netcam->receiving;
    buff->used = 0;
    io_deadline deadline(netcam, PICTURE_TIME_MS);
    // Connections this read may open: one to get in step again after a bad header or
    // a broken connection. A camera that needs more (one that serves plain files, or
    // breaks every connection) fails the read, and the capture thread pauses.
    const int reconnects_at_start = netcam->reconnects;
    const int reconnects_max = 1;
    if (netcam_mjpg_buffer_refill(netcam) < 0)
        return -1;
    unsigned int framesize = 0; // of the picture being collected
    int reconnects_seen = netcam->reconnects;

    for (;;) {
        if (netcam->reconnects != reconnects_seen) {
            // Bytes of the old connection and the new one never make one picture.
            reconnects_seen = netcam->reconnects;
            buff->used = 0;
            framesize = 0;
        }
        if (netcam->reconnects - reconnects_at_start > reconnects_max)
            return -1;
        unsigned char raw[MJPG_HEADER_SIZE];
        size_t got = 0;
        while (got < MJPG_HEADER_SIZE) {
            if (netcam_mjpg_buffer_refill(netcam) < 0)
                return -1;
            if (netcam->reconnects != reconnects_seen)
                break;
            got += (size_t)rbuf_flush(netcam, (char*)raw + got, (int)(MJPG_HEADER_SIZE - got));
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Read [%d/%d] header bytes.", __func__,
                       (int)got, (int)MJPG_HEADER_SIZE);
        }
        if (netcam->reconnects != reconnects_seen)
            continue; // a header begun on the old connection is not finished on the new
        mjpg_header mh;
        mjpg_header_decode(raw, &mh);

        if (memcmp(mh.mh_magic, "MJPG", 4) != 0 || mh.mh_framesize == 0 ||
            mh.mh_framesize > NETCAM_MAX_PICTURE) {
            if (memcmp(mh.mh_magic, "MJPG", 4) != 0)
                netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                   "%s: Invalid header received, reconnecting", __func__);
            else
                netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                                   "%s: MJPG frame size %u out of range, reconnecting", __func__,
                                   mh.mh_framesize);
            netcam_disconnect(netcam);
            if (netcam->reconnects - reconnects_at_start >= reconnects_max) {
                netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                                   "%s: No MJPG chunks from the camera after reconnecting - is "
                                   "it an MJPG camera? (an http:// netcam_url reads single "
                                   "pictures and multipart streams)",
                                   __func__);
                return -1;
            }
            if (netcam_http_reconnect(netcam) < 0)
                return -1;
            reconnects_seen = netcam->reconnects;
            buff->used = 0;
            framesize = 0;
            continue;
        }

        // A chunk of another picture, or chunks running past the announced size: the
        // partial picture is dropped and collecting starts again with this chunk.
        if (buff->used && (mh.mh_framesize != framesize ||
                           buff->used + mh.mh_chunksize > mh.mh_framesize)) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: MJPG chunks do not add up to the frame size %u - picture of "
                               "%d bytes dropped",
                               __func__, framesize, (int)buff->used);
            buff->used = 0;
        }
        framesize = mh.mh_framesize;
        bool overflow = mh.mh_chunksize > mh.mh_framesize;

        netcam_check_buffsize(buff, mh.mh_chunksize);
        size_t read_bytes = 0;
        while (read_bytes < mh.mh_chunksize) {
            if (netcam_mjpg_buffer_refill(netcam) < 0)
                return -1;
            if (netcam->reconnects != reconnects_seen)
                break;
            int n = rbuf_flush(netcam, overflow ? nullptr : buff->ptr + buff->used,
                               (int)(mh.mh_chunksize - read_bytes));
            read_bytes += (size_t)n;
            if (!overflow)
                buff->used += (size_t)n;
            kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Read [%d/%d] chunk bytes, [%d/%d] total",
                       __func__, (int)read_bytes, (int)mh.mh_chunksize, (int)buff->used,
                       (int)mh.mh_framesize);
        }
        if (netcam->reconnects != reconnects_seen)
            continue; // the picture is dropped at the head of the loop
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Chunk complete, buffer used [%d] bytes.",
                   __func__, (int)buff->used);
        if (overflow) {
            netcam_log_limited(netcam->log, WRN, NO_ERRNO,
                               "%s: MJPG chunk of %u bytes is larger than its frame size %u - "
                               "dropped",
                               __func__, (unsigned)mh.mh_chunksize, mh.mh_framesize);
            buff->used = 0;
            framesize = 0;
            continue;
        }

        if (buff->used == mh.mh_framesize) {
            kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Image complete, buffer used [%d] bytes.",
                       __func__, (int)buff->used);
            netcam_stamp(buff);
            netcam_image_complete(netcam);
            return 0;
        }
    }
}
