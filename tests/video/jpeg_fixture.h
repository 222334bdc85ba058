// Test pictures for the JPEG and MJPEG decoders: planar YUV images of known content,
// compressed with libjpeg's raw-data interface at a chosen sampling, and small tools to
// edit the compressed stream (drop the Huffman tables) and to read log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include "jpeg_encode.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/logger.h"

namespace jt {

// One planar YUV image at the coded sampling: luma W x H, chroma cw x ch.
struct yuv_image {
    int W = 0, H = 0, hsf = 2, vsf = 2;
    int cw = 0, ch = 0;
    std::vector<uint8_t> y, u, v;
};

// An image whose samples follow the given functions of the pixel position (chroma of
// the chroma sample position).
inline yuv_image make_image(int W, int H, int hsf, int vsf,
                            const std::function<int(int, int)>& fy,
                            const std::function<int(int, int)>& fu,
                            const std::function<int(int, int)>& fv)
{
    yuv_image im;
    im.W = W;
    im.H = H;
    im.hsf = hsf;
    im.vsf = vsf;
    im.cw = (W + hsf - 1) / hsf;
    im.ch = (H + vsf - 1) / vsf;
    im.y.resize((size_t)W * H);
    im.u.resize((size_t)im.cw * im.ch);
    im.v.resize((size_t)im.cw * im.ch);
    for (int r = 0; r < H; r++)
        for (int c = 0; c < W; c++)
            im.y[(size_t)r * W + c] = (uint8_t)fy(c, r);
    for (int r = 0; r < im.ch; r++)
        for (int c = 0; c < im.cw; c++) {
            im.u[(size_t)r * im.cw + c] = (uint8_t)fu(c, r);
            im.v[(size_t)r * im.cw + c] = (uint8_t)fv(c, r);
        }
    return im;
}

// A plane copied into rows padded to whole 16 x 16 blocks, edges repeated (raw-data
// compression does no edge expansion of its own).
inline std::vector<uint8_t> pad_plane(const std::vector<uint8_t>& p, int w, int h, int* pw,
                                      int* ph)
{
    *pw = (w + 15) / 16 * 16;
    *ph = (h + 15) / 16 * 16;
    std::vector<uint8_t> out((size_t)*pw * *ph);
    for (int r = 0; r < *ph; r++)
        for (int c = 0; c < *pw; c++)
            out[(size_t)r * *pw + c] = p[(size_t)(r < h ? r : h - 1) * w + (c < w ? c : w - 1)];
    return out;
}

// The image compressed as a baseline JPEG at the image's sampling.
inline std::vector<uint8_t> encode(const yuv_image& im, int quality = 95)
{
    kt::jpeg_mem_encoder e(im.W, im.H, 3, JCS_YCbCr, quality);
    jpeg_compress_struct& c = e.c;
    jpeg_set_colorspace(&c, JCS_YCbCr);
    c.raw_data_in = TRUE;
    c.dct_method = JDCT_ISLOW;
    e.luma_sampling(im.hsf, im.vsf);
    for (int i = 1; i < 3; i++)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);

    int yw, yh, cw, ch;
    std::vector<uint8_t> py = pad_plane(im.y, im.W, im.H, &yw, &yh);
    std::vector<uint8_t> pu = pad_plane(im.u, im.cw, im.ch, &cw, &ch);
    std::vector<uint8_t> pv = pad_plane(im.v, im.cw, im.ch, &cw, &ch);
    const int lrows = 8 * im.vsf;
    while (c.next_scanline < c.image_height) {
        JSAMPROW yr[16], ur[8], vr[8];
        int y0 = c.next_scanline;
        for (int i = 0; i < lrows; i++)
            yr[i] = py.data() + (size_t)std::min(y0 + i, yh - 1) * yw;
        int c0 = y0 / im.vsf;
        for (int i = 0; i < 8; i++) {
            ur[i] = pu.data() + (size_t)std::min(c0 + i, ch - 1) * cw;
            vr[i] = pv.data() + (size_t)std::min(c0 + i, ch - 1) * cw;
        }
        JSAMPARRAY planes[3] = {yr, ur, vr};
        jpeg_write_raw_data(&c, planes, lrows);
    }
    return e.finish();
}

// A greyscale JPEG of W x H, flat grey.
inline std::vector<uint8_t> encode_grey(int W, int H)
{
    kt::jpeg_mem_encoder e(W, H, 1, JCS_GRAYSCALE);
    std::vector<uint8_t> row(W, 128);
    return e.write_rows([&](int) { return row.data(); });
}

// The stream without its DHT segments, as MJPEG cameras send frames.
inline std::vector<uint8_t> strip_dht(const std::vector<uint8_t>& j)
{
    std::vector<uint8_t> out(j.begin(), j.begin() + 2);
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        uint8_t m = j[p + 1];
        size_t seglen = ((size_t)j[p + 2] << 8) | j[p + 3];
        if (m == 0xDA) // start of scan: the rest is entropy data
            break;
        if (m != 0xC4)
            out.insert(out.end(), j.begin() + p, j.begin() + p + 2 + seglen);
        p += 2 + seglen;
    }
    out.insert(out.end(), j.begin() + p, j.end());
    return out;
}

inline bool has_marker(const std::vector<uint8_t>& j, uint8_t m)
{
    for (size_t i = 0; i + 1 < j.size(); i++)
        if (j[i] == 0xFF && j[i + 1] == m)
            return true;
    return false;
}

// Largest difference between two planes.
inline int max_diff(const uint8_t* a, const uint8_t* b, size_t n)
{
    int m = 0;
    for (size_t i = 0; i < n; i++)
        m = std::max(m, std::abs((int)a[i] - (int)b[i]));
    return m;
}

// Log lines written while the object lives (standard error), at the given level.
struct log_capture {
    explicit log_capture(unsigned int level = DBG)
    {
        set_log_level(level);
        testing::internal::CaptureStderr();
    }
    std::string text()
    {
        if (!done) {
            captured = testing::internal::GetCapturedStderr();
            done = true;
            set_log_level(NTC);
        }
        return captured;
    }
    ~log_capture() { text(); }
    bool done = false;
    std::string captured;
};

// A frame buffer of exactly one 4:2:0 picture, so that any write beyond it is caught by
// the address sanitizer.
struct frame420 {
    int w, h;
    std::vector<uint8_t> buf;
    frame420(int w_, int h_) : w(w_), h(h_), buf((size_t)w_ * h_ * 3 / 2, 0) {}
    uint8_t* y() { return buf.data(); }
    uint8_t* u() { return buf.data() + (size_t)w * h; }
    uint8_t* v() { return buf.data() + (size_t)w * h * 5 / 4; }
    int Y(int x, int r) const { return buf[(size_t)r * w + x]; }
    int U(int x, int r) const { return buf[(size_t)w * h + (size_t)r * (w / 2) + x]; }
    int V(int x, int r) const { return buf[(size_t)w * h * 5 / 4 + (size_t)r * (w / 2) + x]; }
};

} // namespace jt
