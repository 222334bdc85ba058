// Network camera framework: start-up with the first picture, the capture thread, the
// record's three buffers and the teardown, for whichever source the camera has (its
// row, capture_source.h, chosen by the dispatch). The record itself, URL parsing and
// the hand-over of pictures are in netcam_context.cpp.
#include "netcam/netcam.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "camera/process.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_jpeg.h"

// ---- the record ----

netcam_context* netcam_new_context(context* cnt)
{
    netcam_context* netcam = new netcam_context();
    netcam->cnt = cnt;
    netcam->src.netcam = netcam;
    if (cnt) {
        cnt->capture.netcam = netcam;
        netcam->cam_threadnr = cnt->threadnr;
    }
    netcam->latest = netcam_buff_new();
    netcam->receiving = netcam_buff_new();
    netcam->jpegbuf = netcam_buff_new();
    netcam->timeout.tv_sec = 5;
    netcam->timeout.tv_usec = 0;
    pthread_mutex_init(&netcam->mutex, nullptr);
    cond_init_monotonic(&netcam->cap_cond);
    cond_init_monotonic(&netcam->pic_ready);
    cond_init_monotonic(&netcam->exiting);
    int rate = (cnt && cnt->conf.frame_limit > 0) ? cnt->conf.frame_limit : 1;
    netcam->av_frame_time = 1000000.0f / rate;
    netcam->sock = -1;
    netcam->log = &netcam->log_capture;
    return netcam;
}

// Frees everything of a record whose capture thread has ended (or never ran).
static void netcam_free(netcam_context* netcam)
{
    netcam_log_flush(&netcam->log_capture);
    netcam_log_flush(&netcam->log_frames);
    // The source first: its pictures may be held in the buffers' frames.
    capture_ctx_release(&netcam->src);
    free(netcam->connect_host);
    free(netcam->connect_request);
    free(netcam->boundary);
    netcam_buff_free(netcam->latest);
    netcam_buff_free(netcam->receiving);
    netcam_buff_free(netcam->jpegbuf);
    netcam_disconnect(netcam);
    delete netcam->response;
    pthread_mutex_destroy(&netcam->mutex);
    pthread_cond_destroy(&netcam->cap_cond);
    pthread_cond_destroy(&netcam->pic_ready);
    pthread_cond_destroy(&netcam->exiting);
    delete netcam;
}

// ---- the capture thread ----

static void* netcam_handler_loop(void* arg)
{
    netcam_context* netcam = (netcam_context*)arg;
    kestal_set_threadnr(netcam->cam_threadnr);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: Camera handler thread [%d] started", __func__,
               netcam->threadnr);

    while (!netcam->finish) {
        // A failure has been logged and paced by the source, which also connects again
        // as it needs: the next pass tries anew.
        if (netcam_source(netcam)->read(&netcam->src) < 0)
            continue;
        // The source may have turned to a sibling row while it read (an HTTP answer).
        if (!(netcam_source(netcam)->flags & CAPTURE_ON_REQUEST))
            continue; // a stream: read as fast as the camera sends
        pthread_mutex_lock(&netcam->mutex);
        if (netcam->finish) {
            pthread_mutex_unlock(&netcam->mutex);
            break;
        }
        while (!netcam->start_capture && !netcam->finish)
            pthread_cond_wait(&netcam->cap_cond, &netcam->mutex);
        netcam->start_capture = 0;
        pthread_mutex_unlock(&netcam->mutex);
    }

    // Counted out of threads_running exactly once: here, or by a teardown that gave up
    // waiting.
    pthread_mutex_lock(&netcam->mutex);
    bool count_out = !netcam->counted_out;
    netcam->counted_out = 1;
    pthread_mutex_unlock(&netcam->mutex);
    if (count_out)
        kestal_threads_running_add(-1);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: netcam camera handler: finish set, exiting",
               __func__);

    pthread_mutex_lock(&netcam->mutex);
    netcam->thread_running = 0;
    bool orphaned = netcam->orphaned;
    pthread_cond_signal(&netcam->exiting);
    pthread_mutex_unlock(&netcam->mutex);
    if (orphaned)
        netcam_free(netcam); // the teardown left the record to this thread
    return nullptr;
}

// ---- start ----

// The line that follows a refusal of the camera's URL or proxy URL (`option`, its value
// as it may be logged): that the camera stays stopped, and what the schemes are.
static void netcam_log_refused(const context* cnt, const char* option, const char* safe_url)
{
    kestal_log(CRT, TYPE_NET, NO_ERRNO,
               "%s: %s (%s) cannot work - camera %d is not started until it is "
               "corrected (schemes: http://, mjpg://, mjpeg://, rtsp://, ftp://, file://)",
               "netcam_start", option, safe_url, cnt->threadnr);
}

int netcam_start(context* cnt, const capture_source* src)
{
    char safe_url[4096];
    netcam_url_for_log(cnt->conf.netcam_url, safe_url, sizeof(safe_url));
    // A camera that stays away is started again every few seconds: its start-up lines
    // are bounded like any repeated failure.
    netcam_log_limit* lim = &cnt->capture.start_log;
    netcam_log_limited(lim, NTC, NO_ERRNO, "%s: Network Camera thread starting... for url (%s)",
                       __func__, safe_url);

    // A scheme no source serves never starts to work: the camera is refused for good
    // (as are the other faults of the URLs below) rather than tried again.
    if (!src) {
        char scheme[32];
        netcam_url_scheme(cnt->conf.netcam_url, scheme, sizeof(scheme));
        kestal_log(CRT, TYPE_NET, NO_ERRNO,
                   "%s: Invalid netcam service '%s' - must be http, ftp, mjpg, mjpeg or file.",
                   __func__, scheme);
        netcam_log_refused(cnt, "netcam_url", safe_url);
        return NETCAM_START_REFUSED;
    }

    netcam_context* netcam = netcam_new_context(cnt);
    netcam->starting = 1;
    netcam->log = lim;
    url_t url;

    if (cnt->conf.netcam_proxy) {
        netcam_url_parse(&url, cnt->conf.netcam_proxy);
        char safe[4096];
        netcam_url_for_log(cnt->conf.netcam_proxy, safe, sizeof(safe));
        if (!url.host || url.port > 65535) {
            kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: Invalid netcam_proxy (%s)", __func__, safe);
            netcam_url_free(&url);
            netcam_log_refused(cnt, "netcam_proxy", safe);
            return NETCAM_START_REFUSED;
        }
        if (url.userpass) {
            kestal_log(CRT, TYPE_NET, NO_ERRNO,
                       "%s: Username/password not allowed on a proxy URL", __func__);
            netcam_url_free(&url);
            netcam_log_refused(cnt, "netcam_proxy", safe);
            return NETCAM_START_REFUSED;
        }
        netcam->connect_host = url.host;
        url.host = nullptr;
        netcam->connect_port = url.port;
        netcam_url_free(&url);
    }

    netcam_url_parse(&url, cnt->conf.netcam_url);
    if (!url.host || url.port > 65535) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: Invalid netcam_url (%s)", __func__, safe_url);
        netcam_url_free(&url);
        netcam_log_refused(cnt, "netcam_url", safe_url);
        return NETCAM_START_REFUSED;
    }
    if (!cnt->conf.netcam_proxy) {
        netcam->connect_host = mystrdup(url.host);
        netcam->connect_port = url.port;
    }

    const char* ka = cnt->conf.netcam_keepalive;
    if (ka && strcmp(ka, "force") == 0) {
        netcam->connect_http_10 = 1;
        netcam->connect_keepalive = 1;
    }
    else if (ka && strcmp(ka, "off") == 0) {
        netcam->connect_http_10 = 1;
        netcam->connect_keepalive = 0;
    }
    else if (ka && strcmp(ka, "on") == 0) {
        netcam->connect_http_11 = 1;
        netcam->connect_keepalive = 1;
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO,
               "%s: Netcam_http parameter '%s' converts to flags: HTTP/1.0: %s HTTP/1.1: %s "
               "Keep-Alive %s.",
               __func__, ka ? ka : "", netcam->connect_http_10 ? "1" : "0",
               netcam->connect_http_11 ? "1" : "0", netcam->connect_keepalive ? "ON" : "OFF");

    netcam->sock = -1;
    netcam_use_source(netcam, src);
    netcam->src.packets = cnt->capture.packets;
    netcam->src.url = &url;
    int retval = src->open(&netcam->src, cnt);
    netcam->src.url = nullptr;
    netcam_url_free(&url);
    if (retval < 0)
        return -1;
    netcam->src.opened = true;

    // The first picture, on the camera thread (the source may have turned to a sibling
    // row by the camera's first answer).
    src = netcam_source(netcam);
    retval = src->read(&netcam->src);
    if (retval != 0) {
        netcam_log_limited(lim, CRT, NO_ERRNO, "%s: Failed trying to read first image - retval:%d",
                           __func__, retval);
        return -1;
    }

    if (!(src->flags & CAPTURE_JPEG)) {
        // Decoded frames, already at the size the source fixed at open (a multiple of
        // 8, within the options' bounds).
        if (images_set_geometry(&cnt->imgs, netcam->width, netcam->height,
                                VIDEO_PALETTE_YUV420P) < 0)
            return -1;
        return netcam_start_handler(netcam);
    }

    const int measured = netcam_set_geometry(cnt, netcam, lim);
    if (measured < 0)
        return measured;
    netcam_log_flush(lim); // what the failed starts before this one held back

    return netcam_start_handler(netcam);
}

int netcam_set_geometry(context* cnt, netcam_context* netcam, netcam_log_limit* lim)
{
    netcam->netcam_tolerant_check = cnt->conf.netcam_tolerant_check;
    netcam->JFIF_marker = 0;
    // A picture found corrupt still gives its size; only a fatal error or no size at
    // all ends the start.
    if (netcam_get_dimensions(netcam) < 0 || netcam->width == 0 || netcam->height == 0) {
        netcam_log_limited(lim, CRT, NO_ERRNO,
                           "%s: libjpeg decompression failure on first frame - giving up!",
                           "netcam_start");
        return -1;
    }

    // Nothing is sized from the picture before its size is known to be one a camera
    // may have: its header can claim anything up to 65500x65500.
    char why[160];
    if (camera_size_check(netcam->width, netcam->height, why, sizeof(why)) < 0) {
        netcam_log_limited(lim, ERR, NO_ERRNO,
                           "%s: The camera's picture of %ux%u is refused: %s - the camera is "
                           "tried again meanwhile",
                           "netcam_start", netcam->width, netcam->height, why);
        return -1;
    }

    if (netcam->width % 8) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: netcam image width (%d) is not modulo 8",
                   "netcam_start", netcam->width);
        return -2;
    }
    if (netcam->height % 8) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: netcam image height (%d) is not modulo 8",
                   "netcam_start", netcam->height);
        return -2;
    }

    if (images_set_geometry(&cnt->imgs, netcam->width, netcam->height,
                            VIDEO_PALETTE_YUV420P) < 0)
        return -1;
    return 0;
}

int netcam_start_handler(netcam_context* netcam)
{
    // From here on the capture thread talks to the camera, with limits of its own.
    netcam->starting = 0;
    netcam->log = &netcam->log_capture;
    netcam->threadnr = kestal_threads_running_add(1);

    // Joinable, so that teardown can wait until the thread has let go of the record;
    // a thread that does not answer in time is detached and frees the record itself.
    pthread_mutex_lock(&netcam->mutex);
    netcam->thread_running = 1;
    int rc = pthread_create(&netcam->thread_id, nullptr, netcam_handler_loop, netcam);
    if (rc != 0) {
        netcam->thread_running = 0;
        netcam->counted_out = 1;
        pthread_mutex_unlock(&netcam->mutex);
        errno = rc;
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: Starting camera handler thread [%d]",
                   __func__, netcam->threadnr);
        kestal_threads_running_add(-1);
        return -1;
    }
    netcam->thread_started = 1;
    pthread_mutex_unlock(&netcam->mutex);
    return 0;
}

// ---- next ----

int netcam_next(context* cnt, unsigned char* image, unsigned char* clean)
{
    if (!cnt || !cnt->capture.netcam)
        return NETCAM_NOT_OPEN;
    netcam_context* netcam = cnt->capture.netcam;
    const capture_source* src = netcam_source(netcam);
    if (clean && src->next_and_copy)
        return src->next_and_copy(&netcam->src, cnt, image, clean);
    const int rc = src->next(&netcam->src, cnt, image);
    if (rc == 0 && clean)
        memcpy(clean, image, (size_t)cnt->imgs.size);
    return rc;
}

int netcam_first_frame(context* cnt, unsigned char* image)
{
    if (!cnt || !cnt->capture.netcam)
        return NETCAM_NOT_OPEN;
    netcam_context* netcam = cnt->capture.netcam;
    // The measured picture waits in jpegbuf, which only the camera thread touches.
    if (!(netcam_source(netcam)->flags & CAPTURE_JPEG) || !netcam->jpegbuf->used)
        return netcam_next(cnt, image);
    return netcam_proc_held_jpeg(netcam, image);
}

// ---- teardown ----

void netcam_cleanup(netcam_context* netcam, int init_retry_flag)
{
    if (!netcam)
        return;
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->cnt && netcam->cnt->capture.netcam != netcam) {
        pthread_mutex_unlock(&netcam->mutex);
        return;
    }
    if (netcam->cnt)
        netcam->cnt->capture.netcam = nullptr;
    netcam->finish = 1;
    pthread_cond_broadcast(&netcam->cap_cond);

    if (netcam->thread_running && !init_retry_flag) {
        const struct timespec until = monotonic_after_ms(8000);
        while (netcam->thread_running) {
            if (pthread_cond_timedwait(&netcam->exiting, &netcam->mutex, &until) == ETIMEDOUT)
                break;
        }
    }
    if (netcam->thread_running) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO,
                   "%s: No response from camera handler - it must have already died", __func__);
        if (!netcam->counted_out) {
            netcam->counted_out = 1;
            kestal_threads_running_add(-1);
        }
        // The thread may still be blocked in network input: it keeps the record and
        // frees it as it ends. It no longer reads the camera context.
        netcam->orphaned = 1;
        netcam->cnt = nullptr;
        pthread_t tid = netcam->thread_id;
        pthread_mutex_unlock(&netcam->mutex);
        pthread_detach(tid);
        return;
    }
    bool had_thread = netcam->thread_started;
    pthread_t tid = netcam->thread_id;
    pthread_mutex_unlock(&netcam->mutex);
    if (had_thread)
        pthread_join(tid, nullptr); // it has signalled its end; only its return is left
    netcam_free(netcam);
}
