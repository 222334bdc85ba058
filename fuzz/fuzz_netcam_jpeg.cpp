// Camera pictures of any content through the decode path of netcam_next: the leading
// bytes cut, the first-picture measure, and the decode into a frame of the measured
// size (the first two bytes pick a size the camera believes in, to reach the
// size-change check as well).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "netcam/netcam.h"
#include "netcam/netcam_http_pictures.h"
#include "netcam/netcam_jpeg.h"

static void put(netcam_context* n, const uint8_t* data, size_t size)
{
    netcam_buff_ptr b = n->receiving;
    b->used = 0;
    netcam_check_buffsize(b, size);
    memcpy(b->ptr, data, size);
    b->used = size;
    netcam_fix_jpeg_header(n);
    netcam_image_complete(n);
}

static int measure(netcam_context* n)
{
    return netcam_get_dimensions(n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        set_log_level(EMG);
        return true;
    }();
    (void)quiet;
    if (size < 2 || size > 1 << 20)
        return 0;
    static context cnt;
    context_init(&cnt);
    netcam_context* n = netcam_new_context(&cnt);
    netcam_use_source(n, &netcam_http_multipart_source); // pictures that stream
    n->netcam_tolerant_check = data[0] & 1;
    put(n, data + 2, size - 2);
    // Refuse pictures too large for a test frame: a camera's picture would be as well.
    if (measure(n) == 0 && n->width && n->height && n->width <= 2048 && n->height <= 2048) {
        // As at start-up, the frame is of whole 8x8 blocks; odd sizes reach the decoder
        // only through the size-change check below.
        if ((data[1] & 1) || n->width % 8 || n->height % 8) {
            n->width = 8 * (1 + (data[1] >> 1) % 16);
            n->height = 8 * (1 + (data[1] >> 4));
        }
        std::vector<unsigned char> frame((size_t)n->width * n->height * 3 / 2);
        put(n, data + 2, size - 2);
        netcam_next(&cnt, frame.data());
    }
    netcam_cleanup(n, 1);
    return 0;
}
