// Fuzz target: one camera frame through the MJPEG front end and the raw JPEG decoder.
// The first byte picks how the frame is requested (its own size, decimated, cropped,
// two fields, 4:2:2 planes); the rest is the frame. Output buffers are exactly one
// picture, so any write beyond them is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/logger.h"
#include "netcam/netcam_log_limit.h"
#include "video/jpegutils.h"
#include "video/video_convert.h"

namespace {

// Size from the first start-of-frame marker, by a bounded walk over the segments.
bool frame_size(const uint8_t* d, size_t n, unsigned int* w, unsigned int* h)
{
    for (size_t i = 0; i + 8 < n; i++) {
        if (d[i] != 0xFF)
            continue;
        uint8_t m = d[i + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            *h = ((unsigned int)d[i + 5] << 8) | d[i + 6];
            *w = ((unsigned int)d[i + 7] << 8) | d[i + 8];
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_log_level(EMG); // every corrupt frame would log
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t how = data[0];
    data++;
    size--;
    unsigned int W = 64, H = 32;
    if (!frame_size(data, size, &W, &H) || W == 0 || H == 0 || W > 2048 || H > 2048 ||
        (size_t)W * H > 1u << 20) {
        W = 64;
        H = 32;
    }
    unsigned int w = W & ~1u, h = H & ~1u;
    switch (how % 6) {
    case 1: w = (W / 2) & ~1u; break;        // 2:1
    case 2: w = (2 * W / 3) & ~1u; break;    // 3:2
    case 3: w = (W > 16 ? W - 16 : W) & ~1u; break; // centred crop
    case 4: h = 2 * H; break;                // two fields
    default: break;
    }
    if (w == 0 || h == 0)
        return 0;
    std::vector<uint8_t> frame(data, data + size);
    if (how % 6 == 4 || how % 6 == 5) {
        // Straight into the decoder: interlaced, or 4:2:2 planes.
        const int ctype = how % 6 == 5 ? 4 : 420;
        const size_t np = (size_t)w * h;
        const size_t nc = ctype == 4 ? np / 2 : np / 4;
        std::vector<uint8_t> y(np), u(nc), v(nc);
        decode_jpeg_raw(frame.data(), (int)frame.size(), 1 + (how / 6) % 2, ctype, w, h,
                        y.data(), u.data(), v.data());
        return 0;
    }
    std::vector<uint8_t> out((size_t)w * h * 3 / 2);
    static netcam_log_limit corrupt_log; // as a device keeps it from frame to frame
    mjpegtoyuv420p(out.data(), frame.data(), (int)w, (int)h, (unsigned int)frame.size(),
                   &corrupt_log);
    return 0;
}
