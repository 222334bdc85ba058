// The MJPG blocks source: an mjpg:// camera, read over HTTP as a stream of 48-byte
// "MJPG" chunk headers each followed by picture bytes (netcam_read_mjpg_jpeg). The
// reader gets in step again by reconnecting itself; a read that fails all the same is
// followed by a pause, so that a camera that refuses at once is not hammered.
#include <stdlib.h>

#include "base/logger.h"
#include "conf/conf.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_http_request.h"
#include "netcam/netcam_jpeg.h"

namespace {

int mjpg_open(capture_ctx* c, context*)
{
    netcam_context* netcam = c->netcam;
    static const char* const fn = "netcam_setup_mjpg"; // the step this stands for
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_mjpg()", fn);
    url_t* url = c->url;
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
               "%s: connected, going on to read and decode MJPG chunks.", fn);
    return 0;
}

int mjpg_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    if (netcam_read_mjpg_jpeg(netcam) == 0)
        return 0;
    if (!netcam_read_failed(netcam))
        return -1;
    netcam_log_limited(netcam->log, ERR, NO_ERRNO, "%s: Error getting jpeg image",
                       "netcam_handler_loop");
    netcam_sleep(netcam, 5000); // a camera that refuses at once is not hammered
    return -1;
}

} // namespace

const capture_source netcam_mjpg_blocks_source = {
    .name = "MJPG",
    .scheme = "mjpg",
    .flags = CAPTURE_JPEG,
    .priv_data_size = 0,
    .priv_init = nullptr,
    .priv_free = nullptr,
    .open = mjpg_open,
    .read = mjpg_read,
    .next = netcam_next_jpeg,
    .close = netcam_http_close,
};
