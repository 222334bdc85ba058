// A network camera's first picture of any content through the camera's set-up: the
// picture measured, its size held to the bounds, the geometry set from it, and the
// buffers and ring built from that geometry, with the picture decoded into the first
// frame, as a camera thread starting on such a camera would.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/logger.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "core/image_ring.h"
#include "netcam/netcam.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_jpeg.h"

// Geometries whose buffers this run builds: every size is measured and checked, but
// building a camera's buffers costs some twenty bytes a pixel.
constexpr int FUZZ_MAX_PIXELS = 512 * 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 1 << 20)
        return 0;
    static context cnt;
    context_init(&cnt);
    cnt.imgs = images();
    cnt.events.event_nr = 1; // as at set-up: no event runs, so the ring may be built
    cnt.events.prev_event = 0;
    cnt.conf.netcam_tolerant_check = data[0] & 1;
    netcam_context* n = netcam_new_context(&cnt);
    netcam_use_source(n, &netcam_http_multipart_source); // pictures that stream

    netcam_buff_ptr b = n->receiving;
    netcam_check_buffsize(b, size - 1);
    memcpy(b->ptr, data + 1, size - 1);
    b->used = size - 1;
    netcam_fix_jpeg_header(n);
    netcam_image_complete(n);

    if (netcam_set_geometry(&cnt, n, &cnt.capture.start_log) == 0) {
        images& imgs = cnt.imgs;
        // What set-up relies on: a geometry within the bounds, its sizes exact.
        char why[160];
        if (camera_size_check(imgs.width, imgs.height, why, sizeof(why)) != 0 ||
            imgs.motionsize != imgs.width * imgs.height ||
            imgs.size != imgs.motionsize * 3 / 2)
            abort();
        if (imgs.motionsize <= FUZZ_MAX_PIXELS) {
            camera_limit_options(&cnt);
            images_alloc(&imgs);
            image_ring_resize(&cnt, 1);
            if (!imgs.image_ring)
                abort();
            netcam_first_frame(&cnt, imgs.image_virgin);
            memcpy(imgs.image_ring[0].image, imgs.image_virgin, (size_t)imgs.size);
            image_ring_destroy(&cnt);
            images_free(&imgs);
        }
    }
    netcam_cleanup(n, 1); // clears cnt.capture.netcam

    return 0;
}
