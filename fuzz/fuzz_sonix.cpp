// Fuzz target: a compressed Bayer stream (Sonix SN9C10x and SPCA561 share the decoder)
// through the decoder, the demosaic and the colour conversion, as a capture does.
// The first two bytes give the picture size; the rest is the stream, of any length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/logger.h"
#include "video/video_convert.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_log_level(EMG); // every short stream would log
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int w = 2 * (1 + data[0] % 80);
    const int h = 2 * (1 + data[1] % 60);
    const size_t npix = (size_t)w * h;
    // Exactly the bytes given: nothing beyond them may be read.
    std::vector<uint8_t> stream(data + 2, data + size);
    std::vector<uint8_t> mosaic(npix);
    sonix_decompress_n(mosaic.data(), stream.data(), stream.size(), w, h);

    // The unbounded form with the largest frame it may be given: width x height bytes.
    std::vector<uint8_t> full(npix, 0);
    for (size_t i = 0; i < npix && i < stream.size(); i++)
        full[i] = stream[i];
    sonix_decompress(mosaic.data(), full.data(), w, h);

    std::vector<uint8_t> rgb(npix * 3);
    bayer2rgb24_n(rgb.data(), mosaic.data(), mosaic.size(), w, h);
    for (int order : {BAYER_GBRG, BAYER_GRBG, BAYER_RGGB})
        bayer2rgb24_order(rgb.data(), mosaic.data(), w, h, order);
    std::vector<uint8_t> yuv(npix * 3 / 2);
    conv_rgb24toyuv420p(yuv.data(), rgb.data(), w, h);

    // The raw input as packed 4:2:2 and as a short Bayer mosaic.
    if (stream.size() >= npix * 2) {
        conv_yuv422to420p(yuv.data(), stream.data(), w, h);
        conv_uyvyto420p(yuv.data(), stream.data(), w, h);
        conv_yuv422pto420p(yuv.data(), stream.data(), w, h);
    }
    bayer2rgb24_n(rgb.data(), stream.data(), stream.size(), w, h);
    return 0;
}
