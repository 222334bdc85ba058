// The mjpeg URL source: an mjpeg:// camera is an HTTP MJPEG stream read through the
// FFmpeg libraries as the RTSP source reads its streams (the library's mjpeg input
// format on the http:// URL), with everything else of the RTSP source: its read, next,
// close and private state (netcam_rtsp.h).
#include <stdlib.h>

#include "base/logger.h"
#include "conf/conf.h"
#include "netcam/netcam_rtsp.h"

namespace {

int mjpeg_url_open(capture_ctx* c, context* cnt)
{
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_mjpeg()", "netcam_start");
    free(c->url->service);
    c->url->service = mystrdup("http");
    // A URL without a port means the HTTP port, as everywhere else.
    if (c->netcam->connect_port == 0)
        c->netcam->connect_port = 80;
    return netcam_setup_rtsp(c, cnt);
}

} // namespace

const capture_source netcam_mjpeg_url_source = {
    .name = "mjpeg",
    .scheme = "mjpeg",
    .flags = CAPTURE_PACKETS,
    .priv_data_size = sizeof(rtsp_context),
    .priv_init = capture_priv_init<rtsp_context>,
    .priv_free = netcam_rtsp_priv_free,
    .open = mjpeg_url_open,
    .read = netcam_rtsp_read,
    .next = netcam_next_rtsp,
    .next_and_copy = netcam_next_rtsp_and_copy,
    .close = netcam_rtsp_close,
};
