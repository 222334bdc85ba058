// Camera response headers of any content: the first header and the part headers of a
// multipart stream are read through the connection's reader.
#include "netcam_fuzz_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > FEED_MAX)
        return 0;
    netcam_feed feed(data, size);
    if (!feed.netcam)
        return 0;
    int r = netcam_read_first_header(feed.netcam);
    if (r == 2 && feed.netcam->boundary) {
        for (int i = 0; i < 8 && netcam_read_next_header(feed.netcam) == 0; i++)
            ;
    }
    return 0;
}
