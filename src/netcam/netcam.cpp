// Network camera framework: protocol choice, start-up with the first picture, the
// capture thread, the record's three buffers and the teardown. The record itself, URL
// parsing and the hand-over of pictures are in netcam_context.cpp.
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
#include "netcam/netcam_ftp.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"
#include "netcam/netcam_rtsp.h"

// ---- buffers ----

static netcam_buff_ptr netcam_buff_new()
{
    netcam_buff_ptr b = new netcam_image_buff();
    b->ptr = (char*)mymalloc(4096);
    b->size = 0; // the first store grows it
    return b;
}

static void netcam_buff_free(netcam_buff_ptr b)
{
    if (!b)
        return;
    free(b->ptr);
    delete b;
}

// ---- the record ----

netcam_context* netcam_new_context(context* cnt)
{
    netcam_context* netcam = new netcam_context();
    netcam->cnt = cnt;
    if (cnt) {
        cnt->netcam = netcam;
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
    free(netcam->connect_host);
    free(netcam->connect_request);
    free(netcam->boundary);
    netcam_buff_free(netcam->latest);
    netcam_buff_free(netcam->receiving);
    netcam_buff_free(netcam->jpegbuf);
    netcam_disconnect(netcam);
    delete netcam->response;
    file_free_context(netcam->file);
    netcam_shutdown_rtsp(netcam);
    ftp_free_context(netcam->ftp);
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
    int open_error = 0;
    // Every connection after a failure is paced, also one that failed only after it had
    // been opened (a camera that closes after half a picture).
    netcam_retry retry;
    netcam_log_limit* lim = netcam->log;

    while (!netcam->finish) {
        if (netcam->caps.streaming == NETCAM_STREAM_RTSP) {
            netcam_rtsp_handler_pass(netcam);
            continue;
        }
        if (netcam->response) {
            if (netcam->caps.streaming == NETCAM_STREAM_NONE) {
                bool connect = true;
                if (netcam->connect_keepalive) {
                    if (netcam->keepalive_timeup) {
                        kestal_log(WRN, TYPE_NET, NO_ERRNO,
                                   "%s: Closing netcam socket as Keep-Alive time is up (camera "
                                   "sent Close field). A reconnect should happen.",
                                   __func__);
                        netcam_disconnect(netcam);
                        netcam->keepalive_timeup = 0;
                    }
                    else if (netcam->sock != -1) {
                        connect = false;
                    }
                    // A kept-alive connection that broke was closed below; it is
                    // opened again like one whose time was up.
                }
                if (connect) {
                    // Every picture has a connection of its own; one after a failed
                    // connection is a reconnect.
                    if (open_error)
                        metrics_camera(netcam->cam_threadnr)
                            ->reconnects.fetch_add(1, std::memory_order_relaxed);
                    if (netcam_connect(netcam, open_error) < 0) {
                        netcam_count_error(netcam);
                        if (!open_error) {
                            kestal_log(WRN, TYPE_NET, NO_ERRNO,
                                       "%s: re-opening camera (non-streaming)", __func__);
                            open_error = 1;
                        }
                        netcam_sleep(netcam, 5000);
                        continue;
                    }
                    if (open_error) {
                        kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: camera re-connected", __func__);
                        open_error = 0;
                    }
                }
                int retval = netcam_read_first_header(netcam);
                if (retval != 1) {
                    if (!netcam_finishing(netcam))
                        netcam_count_error(netcam);
                    // A status has been explained already: it is no image header.
                    if (netcam_http_status(retval)) {
                        // nothing more to say
                    }
                    else if (retval > 0) {
                        netcam_log_limited(lim, ERR, NO_ERRNO,
                                           "%s: Unrecognized image header (%d)", __func__,
                                           retval);
                    }
                    else if (retval != -1) {
                        netcam_log_limited(lim, ERR, NO_ERRNO, "%s: Error in header (%d)",
                                           __func__, retval);
                    }
                    // Whatever is left of this response is of no use; with keep-alive
                    // the next pass opens a fresh connection.
                    netcam_disconnect(netcam);
                    netcam_retry_pause(netcam, &retry);
                    continue;
                }
            }
            else if (netcam->caps.streaming == NETCAM_STREAM_MULTIPART) {
                if (netcam_read_next_header(netcam) < 0) {
                    netcam_disconnect(netcam);
                    if (netcam_retry_pause(netcam, &retry) < 0)
                        break;
                    netcam_count_error(netcam);
                    if (netcam_connect(netcam, open_error) < 0) {
                        netcam_count_error(netcam);
                        if (!open_error) {
                            kestal_log(ERR, TYPE_NET, NO_ERRNO,
                                       "%s: re-opening camera (streaming)", __func__);
                            open_error = 1;
                        }
                        netcam_sleep(netcam, 5000);
                        continue;
                    }
                    int retval = netcam_read_first_header(netcam);
                    if (retval != 2) {
                        netcam_count_error(netcam);
                        if (!netcam_http_status(retval))
                            netcam_log_limited(lim, ERR, NO_ERRNO,
                                               "%s: Unrecognized image header (%d)", __func__,
                                               retval);
                        netcam_disconnect(netcam);
                        netcam_sleep(netcam, 5000);
                        continue;
                    }
                    if (open_error) {
                        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: camera re-connected", __func__);
                        open_error = 0;
                    }
                    // The body starts with a boundary: read up to the first part.
                    if (netcam_read_next_header(netcam) < 0)
                        continue;
                }
            }
        }

        if (netcam->get_image(netcam) < 0) {
            if (netcam->finish)
                break; // a read cut short by the teardown is no camera failure
            netcam_count_error(netcam);
            if (netcam->ftp || netcam->file) {
                netcam_ftp_file_failed(netcam); // logs in again and pauses
                continue;
            }
            netcam_log_limited(lim, ERR, NO_ERRNO, "%s: Error getting jpeg image", __func__);
            if (netcam->caps.streaming == NETCAM_STREAM_MJPG) {
                netcam_sleep(netcam, 5000); // a camera that refuses at once is not hammered
            }
            else {
                // What is left of the connection is of no use; the next pass opens a
                // new one after the pause.
                netcam_disconnect(netcam);
                if (netcam->caps.streaming == NETCAM_STREAM_NONE)
                    netcam_retry_pause(netcam, &retry);
            }
            continue;
        }

        if (netcam->caps.streaming == NETCAM_STREAM_NONE) {
            // A single picture is complete only when it has all its announced bytes
            // (or ended with its connection): this attempt was good.
            netcam_retry_reset(&retry);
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

static int netcam_setup_html(netcam_context* netcam, url_t* url)
{
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_html()", __func__);
    if (netcam_http_build_url(netcam, url) < 0)
        return -1;
    if (netcam_http_request(netcam) < 0)
        return -1;
    if (netcam->caps.streaming == NETCAM_STREAM_MULTIPART &&
        netcam_read_next_header(netcam) < 0) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO,
                   "%s: Failed to read first stream header - giving up for now", __func__);
        return -1;
    }
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: connected, going on to read image.", __func__);
    netcam->get_image = netcam_read_html_jpeg;
    return 0;
}

static int netcam_setup_mjpg(netcam_context* netcam, url_t* url)
{
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_mjpg()", __func__);
    free(url->service);
    url->service = mystrdup("http");
    if (netcam_http_build_url(netcam, url) < 0)
        return -1;
    // Read as MJPG blocks from the first answer on (the answer's header may say
    // otherwise; the mode is set again below).
    netcam->caps.streaming = NETCAM_STREAM_MJPG;
    if (netcam_http_request(netcam) < 0)
        return -1;
    netcam->caps.streaming = NETCAM_STREAM_MJPG;
    kestal_log(NTC, TYPE_NET, NO_ERRNO,
               "%s: connected, going on to read and decode MJPG chunks.", __func__);
    netcam->get_image = netcam_read_mjpg_jpeg;
    return 0;
}

// The line that follows a refusal of the camera's URL or proxy URL (`option`, its value
// as it may be logged): that the camera stays stopped, and what the schemes are.
static void netcam_log_refused(const context* cnt, const char* option, const char* safe_url)
{
    kestal_log(CRT, TYPE_NET, NO_ERRNO,
               "%s: %s (%s) cannot work - camera %d is not started until it is "
               "corrected (schemes: http://, mjpg://, mjpeg://, rtsp://, ftp://, file://)",
               "netcam_start", option, safe_url, cnt->threadnr);
}

int netcam_start(context* cnt)
{
    char safe_url[4096];
    netcam_url_for_log(cnt->conf.netcam_url, safe_url, sizeof(safe_url));
    // A camera that stays away is started again every few seconds: its start-up lines
    // are bounded like any repeated failure.
    netcam_log_limit* lim = &cnt->netcam_start_log;
    netcam_log_limited(lim, NTC, NO_ERRNO, "%s: Network Camera thread starting... for url (%s)",
                       __func__, safe_url);

    // A scheme the daemon does not speak never starts to work: the camera is refused
    // for good (as are the other faults of the URLs below) rather than tried again.
    char scheme[32];
    if (!netcam_url_scheme_known(cnt->conf.netcam_url, scheme, sizeof(scheme))) {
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
    int retval;
    const char* service = url.service ? url.service : "";
    if (strcmp(service, "http") == 0)
        retval = netcam_setup_html(netcam, &url);
    else if (strcmp(service, "ftp") == 0)
        retval = netcam_setup_ftp(netcam, &url, cnt->conf.netcam_userpass);
    else if (strcmp(service, "file") == 0)
        retval = netcam_setup_file(netcam, &url);
    else if (strcmp(service, "mjpg") == 0)
        retval = netcam_setup_mjpg(netcam, &url);
    else if (strcmp(service, "mjpeg") == 0) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_mjpeg()", __func__);
        free(url.service);
        url.service = mystrdup("http");
        retval = netcam_setup_rtsp(netcam, &url);
    }
    else if (strcmp(service, "rtsp") == 0) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_rtsp()", __func__);
        retval = netcam_setup_rtsp(netcam, &url);
    }
    else {
        kestal_log(CRT, TYPE_NET, NO_ERRNO,
                   "%s: Invalid netcam service '%s' - must be http, ftp, mjpg, mjpeg or file.",
                   __func__, service);
        retval = -1;
    }
    netcam_url_free(&url);
    if (retval < 0)
        return -1;

    retval = netcam->get_image(netcam);
    if (retval != 0) {
        netcam_log_limited(lim, CRT, NO_ERRNO, "%s: Failed trying to read first image - retval:%d",
                           __func__, retval);
        netcam_rtsp_start_failed(netcam);
        return -1;
    }

    if (netcam->caps.streaming == NETCAM_STREAM_RTSP) {
        // Decoded frames, already at the configured size (a multiple of 8, within the
        // options' bounds).
        if (images_set_geometry(&cnt->imgs, netcam->width, netcam->height,
                                VIDEO_PALETTE_YUV420P) < 0)
            return -1;
        netcam_rtsp_handover(netcam);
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
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running + 1;
    netcam->threadnr = threads_running;
    pthread_mutex_unlock(&global_lock);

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

int netcam_next(context* cnt, unsigned char* image)
{
    if (!cnt || !cnt->netcam)
        return NETCAM_NOT_OPEN;
    netcam_context* netcam = cnt->netcam;
    if (netcam->caps.streaming == NETCAM_STREAM_RTSP)
        return netcam_next_rtsp(image, netcam);

    pthread_mutex_lock(&netcam->mutex);
    size_t used = netcam->latest->used;
    if (used && netcam->caps.streaming == NETCAM_STREAM_NONE) {
        netcam->start_capture = 1;
        pthread_cond_signal(&netcam->cap_cond);
    }
    pthread_mutex_unlock(&netcam->mutex);
    if (!used) {
        netcam_log_limited(&netcam->log_frames, WRN, NO_ERRNO,
                           "%s: called with no data in buffer", __func__);
        return NETCAM_NO_NEW_PICTURE;
    }
    return netcam_proc_jpeg(netcam, image);
}

int netcam_first_frame(context* cnt, unsigned char* image)
{
    if (!cnt || !cnt->netcam)
        return NETCAM_NOT_OPEN;
    netcam_context* netcam = cnt->netcam;
    // The measured picture waits in jpegbuf, which only the camera thread touches.
    if (netcam->caps.streaming == NETCAM_STREAM_RTSP || !netcam->jpegbuf->used)
        return netcam_next(cnt, image);
    return netcam_proc_held_jpeg(netcam, image);
}

// ---- teardown ----

void netcam_cleanup(netcam_context* netcam, int init_retry_flag)
{
    if (!netcam)
        return;
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->cnt && netcam->cnt->netcam != netcam) {
        pthread_mutex_unlock(&netcam->mutex);
        return;
    }
    if (netcam->cnt)
        netcam->cnt->netcam = nullptr;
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
