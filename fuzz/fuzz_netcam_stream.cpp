// Camera bodies of any content: the first byte chooses a multipart stream (with or
// without chunked transfer coding) or an MJPG chunk stream; pictures are cut out until
// the input ends.
#include "netcam/netcam_http_pictures.h"
#include "netcam_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > FEED_MAX)
        return 0;
    int mode = data[0] % 3;
    netcam_feed feed(data + 1, size - 1);
    netcam_context* n = feed.netcam;
    if (!n)
        return 0;
    if (mode == 2) {
        n->caps.streaming = NETCAM_STREAM_MJPG;
        for (int i = 0; i < 16 && netcam_read_mjpg_jpeg(n) == 0; i++)
            ;
        return 0;
    }
    n->caps.streaming = NETCAM_STREAM_MULTIPART;
    n->boundary = strdup("--myboundary");
    n->boundary_length = strlen(n->boundary);
    if (mode == 1)
        rbuf_start_chunked(n);
    for (int i = 0; i < 16; i++) {
        if (netcam_read_next_header(n) < 0)
            break;
        netcam_read_html_jpeg(n);
        if (n->latest->used > NETCAM_MAX_PICTURE)
            __builtin_trap();
    }
    return 0;
}
