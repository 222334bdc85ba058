// The HTTP JPEG source: an http:// camera that answers every request with one JPEG
// picture. The capture thread asks for a picture when the camera thread has taken the
// last: a connection of its own per picture, or one kept alive when the camera allows
// it. An answer that turns into a multipart stream hands the camera to the multipart
// row (netcam_http_follow_answer).
#include <sys/socket.h>

#include "base/logger.h"
#include "base/metrics.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"

namespace {

// The capture thread's lines keep the name of the loop they come from.
const char* const loop = "netcam_handler_loop";

// Connects (or keeps a kept-alive connection) and sends the request of the next
// picture, reading its answer's header: 0 when a single picture follows, -1 after a
// failure, which is logged and paced.
int http_jpeg_request(netcam_context* netcam, http_source_state* h)
{
    netcam_log_limit* lim = netcam->log;
    bool connect = true;
    if (netcam->connect_keepalive) {
        if (netcam->keepalive_timeup) {
            kestal_log(WRN, TYPE_NET, NO_ERRNO,
                       "%s: Closing netcam socket as Keep-Alive time is up (camera sent Close "
                       "field). A reconnect should happen.",
                       loop);
            netcam_disconnect(netcam);
            netcam->keepalive_timeup = 0;
        }
        else if (netcam->sock != -1) {
            connect = false;
        }
        // A kept-alive connection that broke was closed after its failure; it is
        // opened again like one whose time was up.
    }
    if (connect) {
        // Every picture has a connection of its own; one after a failed connection is
        // a reconnect.
        if (h->open_error)
            metrics_camera(netcam->cam_threadnr)->reconnects.fetch_add(1, std::memory_order_relaxed);
        if (netcam_connect(netcam, h->open_error) < 0) {
            netcam_count_error(netcam);
            if (!h->open_error) {
                kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: re-opening camera (non-streaming)", loop);
                h->open_error = 1;
            }
            netcam_sleep(netcam, 5000);
            return -1;
        }
        if (h->open_error) {
            kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: camera re-connected", loop);
            h->open_error = 0;
        }
    }
    int retval = netcam_read_first_header(netcam);
    netcam_http_follow_answer(netcam);
    if (retval == 1)
        return 0;
    if (!netcam_finishing(netcam))
        netcam_count_error(netcam);
    // A status has been explained already: it is no image header.
    if (netcam_http_status(retval)) {
        // nothing more to say
    }
    else if (retval > 0) {
        netcam_log_limited(lim, ERR, NO_ERRNO, "%s: Unrecognized image header (%d)", loop, retval);
    }
    else if (retval != -1) {
        netcam_log_limited(lim, ERR, NO_ERRNO, "%s: Error in header (%d)", loop, retval);
    }
    // Whatever is left of this response is of no use; with keep-alive the next pass
    // opens a fresh connection.
    netcam_disconnect(netcam);
    netcam_retry_pause(netcam, &netcam->retry);
    return -1;
}

int http_jpeg_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    // At start the answer to open's request is waiting.
    if (!netcam->starting && http_jpeg_request(netcam, capture_priv<http_source_state>(c)) < 0)
        return -1;
    if (netcam_read_html_jpeg(netcam) < 0) {
        if (!netcam_read_failed(netcam))
            return -1;
        netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error getting jpeg image", loop);
        // What is left of the connection is of no use; the next pass opens a new one
        // after the pause.
        netcam_disconnect(netcam);
        netcam_retry_pause(netcam, &netcam->retry);
        return -1;
    }
    // A single picture is complete only when it has all its announced bytes (or ended
    // with its connection): this attempt was good.
    if (!netcam->starting)
        netcam_retry_reset(&netcam->retry);
    return 0;
}

} // namespace

const capture_source netcam_http_jpeg_source = {
    .name = "HTTP JPEG",
    .scheme = "http",
    .flags = CAPTURE_JPEG | CAPTURE_ON_REQUEST,
    .priv_data_size = sizeof(http_source_state),
    .priv_init = capture_priv_init<http_source_state>,
    .priv_free = capture_priv_free<http_source_state>,
    .open = netcam_http_open,
    .read = http_jpeg_read,
    .next = netcam_next_jpeg,
    .close = netcam_http_close,
};
