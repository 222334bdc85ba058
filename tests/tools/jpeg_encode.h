// A baseline JPEG compressor writing to memory, for test pictures, benchmark input and
// the simulated camera's MJPEG frames. Header-only and libjpeg-only, so that the
// benchmarks and the simcam preload library (neither links GoogleTest) use it as well.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <cstdint>
#include <vector>

namespace kt {

// One compression into memory. The constructor applies libjpeg's defaults for the input
// colour space, then the quality; callers change whatever else they need in `c`
// (sampling, restart interval, JFIF header, raw-data input) before writing.
class jpeg_mem_encoder {
public:
    jpeg_compress_struct c;

    jpeg_mem_encoder(int width, int height, int components, J_COLOR_SPACE in_space,
                     int quality = 75)
    {
        c.err = jpeg_std_error(&err_);
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &out_, &len_);
        c.image_width = width;
        c.image_height = height;
        c.input_components = components;
        c.in_color_space = in_space;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
    }
    ~jpeg_mem_encoder()
    {
        jpeg_destroy_compress(&c);
        free(out_);
    }
    jpeg_mem_encoder(const jpeg_mem_encoder&) = delete;
    jpeg_mem_encoder& operator=(const jpeg_mem_encoder&) = delete;

    // Sampling factors of the luma component (chroma stays at 1 x 1).
    void luma_sampling(int hsf, int vsf)
    {
        c.comp_info[0].h_samp_factor = hsf;
        c.comp_info[0].v_samp_factor = vsf;
    }

    // Compresses the picture whose row y (width x components samples) is row(y).
    template <class RowFn> std::vector<uint8_t> write_rows(RowFn row)
    {
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW r = (JSAMPROW)row((int)c.next_scanline);
            jpeg_write_scanlines(&c, &r, 1);
        }
        return finish();
    }

    // Ends a compression the caller started and fed itself (raw data); the stream.
    std::vector<uint8_t> finish()
    {
        jpeg_finish_compress(&c);
        return std::vector<uint8_t>(out_, out_ + len_);
    }

private:
    jpeg_error_mgr err_;
    unsigned char* out_ = nullptr;
    unsigned long len_ = 0;
};

// A picture of packed rows (width x components samples each, no padding) as a JPEG with
// luma sampling hsf x vsf.
inline std::vector<uint8_t> jpeg_encode_packed(const uint8_t* px, int width, int height,
                                               int components, J_COLOR_SPACE in_space,
                                               int quality, int hsf = 2, int vsf = 2)
{
    jpeg_mem_encoder e(width, height, components, in_space, quality);
    e.luma_sampling(hsf, vsf);
    return e.write_rows([&](int y) { return px + (size_t)y * width * components; });
}

} // namespace kt
