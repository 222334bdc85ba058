// The registry of capture sources: one const row per kind, in the order the kinds are
// looked up (the local device kinds in the order a device is tried).
#include "video/capture_registry.h"

#include <string.h>

#include "base/helpers.h"
#include "camera/context.h"
#include "netcam/netcam_context.h"
#include "netcam/netcam_file.h"
#include "netcam/netcam_ftp.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_rtsp.h"
#include "video/v4l1_capture.h"
#include "video/v4l2_capture.h"

namespace {

const capture_source* const capture_sources[] = {
    &v4l2_source,                  // local devices, tried first
    &v4l1_source,                  // local devices that refuse Video4Linux2
    &netcam_http_jpeg_source,      // http:// (the camera's answer may turn it to multipart)
    &netcam_http_multipart_source, // http:// answered with a multipart stream
    &netcam_mjpg_blocks_source,    // mjpg://
    &netcam_ftp_source,            // ftp://
    &netcam_file_source,           // file://
    &netcam_rtsp_source,           // rtsp://
    &netcam_mjpeg_url_source,      // mjpeg://
};

} // namespace

const capture_source* capture_source_for_url(const char* url, char* scheme, size_t n)
{
    char own[32];
    if (!scheme || !n) {
        scheme = own;
        n = sizeof(own);
    }
    if (!netcam_url_scheme(url, scheme, n))
        return nullptr;
    const size_t len = (size_t)(strstr(url, "://") - url);
    for (const capture_source* src : capture_sources)
        if (src->scheme && strlen(src->scheme) == len && strncmp(url, src->scheme, len) == 0)
            return src;
    return nullptr;
}

const capture_source* capture_source_for(const context* cnt)
{
    if (is_set(cnt->conf.netcam_url))
        return capture_source_for_url(cnt->conf.netcam_url);
    return capture_local_source(0);
}

const capture_source* capture_local_source(size_t i)
{
    for (const capture_source* src : capture_sources)
        if (!src->scheme && i-- == 0)
            return src;
    return nullptr;
}

const capture_source* capture_source_named(const char* name)
{
    for (const capture_source* src : capture_sources)
        if (name && strcmp(src->name, name) == 0)
            return src;
    return nullptr;
}
