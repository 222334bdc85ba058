// The HTTP multipart source: an http:// camera that answers with a multipart stream
// (multipart/x-mixed-replace), one JPEG picture per part. The capture thread reads part
// after part as fast as the camera sends and opens the stream again when it breaks. An
// answer that turns into a single picture hands the camera to the HTTP JPEG row
// (netcam_http_follow_answer). Shares its open and private state with that row.
#include "base/logger.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"

namespace {

// The capture thread's lines keep the name of the loop they come from.
const char* const loop = "netcam_handler_loop";

// Reads up to and through the header of the next part, opening the stream again when
// it broke: 0 at a part, -1 after a failure, which is logged and paced.
int http_multipart_next_part(netcam_context* netcam, http_source_state* h)
{
    if (netcam_read_next_header(netcam) >= 0)
        return 0;
    netcam_disconnect(netcam);
    if (netcam_retry_pause(netcam, &netcam->retry) < 0)
        return -1;
    netcam_count_error(netcam);
    if (netcam_connect(netcam, h->open_error) < 0) {
        netcam_count_error(netcam);
        if (!h->open_error) {
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: re-opening camera (streaming)", loop);
            h->open_error = 1;
        }
        netcam_sleep(netcam, 5000);
        return -1;
    }
    int retval = netcam_read_first_header(netcam);
    netcam_http_follow_answer(netcam);
    if (retval != 2) {
        netcam_count_error(netcam);
        if (!netcam_http_status(retval))
            netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Unrecognized image header (%d)",
                               loop, retval);
        netcam_disconnect(netcam);
        netcam_sleep(netcam, 5000);
        return -1;
    }
    if (h->open_error) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: camera re-connected", loop);
        h->open_error = 0;
    }
    // The body starts with a boundary: read up to the first part.
    return netcam_read_next_header(netcam) < 0 ? -1 : 0;
}

int http_multipart_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    // At start open has read up to the first part.
    if (!netcam->starting &&
        http_multipart_next_part(netcam, capture_priv<http_source_state>(c)) < 0)
        return -1;
    if (netcam_read_html_jpeg(netcam) < 0) {
        if (!netcam_read_failed(netcam))
            return -1;
        netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error getting jpeg image", loop);
        // The next pass opens the stream again.
        netcam_disconnect(netcam);
        return -1;
    }
    return 0;
}

} // namespace

const capture_source netcam_http_multipart_source = {
    .name = "HTTP multipart",
    .scheme = "http",
    .flags = CAPTURE_JPEG,
    .priv_data_size = sizeof(http_source_state),
    .priv_init = capture_priv_init<http_source_state>,
    .priv_free = capture_priv_free<http_source_state>,
    .open = netcam_http_open,
    .read = http_multipart_read,
    .next = netcam_next_jpeg,
    .close = netcam_http_close,
};
