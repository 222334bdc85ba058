#include "video/video_convert.h"

#include <string.h>

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/logger.h"
#include "netcam/netcam_retry.h"
#include "video/jpegutils.h"

namespace {

// ---------------------------------------------------------------------------------
// Sonix decoder

// The code table, indexed by the next 8 bits of the stream (first bit leftmost). Built
// at compile time: every thread sees the same constant table.
constexpr std::array<code_table_t, 256> make_sonix_table()
{
    std::array<code_table_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        code_table_t e{0, 0, 0};
        if ((i & 0x80) == 0) {
            e = {0, 1, 0};
        } else if ((i & 0xE0) == 0x80) {
            e = {0, 3, 4};
        } else if ((i & 0xE0) == 0xA0) {
            e = {0, 3, -4};
        } else if ((i & 0xF0) == 0xD0) {
            e = {0, 4, 11};
        } else if ((i & 0xF0) == 0xF0) {
            e = {0, 4, -11};
        } else if ((i & 0xF8) == 0xC8) {
            e = {0, 5, 20};
        } else if ((i & 0xFC) == 0xC0) {
            e = {0, 6, -20};
        } else if ((i & 0xFC) == 0xC4) {
            e = {0, 8, 0};
        } else if ((i & 0xF0) == 0xE0) {
            e = {1, 8, (i & 0x0F) << 4};
        }
        t[i] = e;
    }
    return t;
}

constexpr std::array<code_table_t, 256> sonix_table = make_sonix_table();
static_assert(sonix_table[0x00].len == 1 && sonix_table[0xE5].is_abs == 1 &&
              sonix_table[0xE5].val == 0x50 && sonix_table[0xC7].len == 8);

// The 8 bits at bit position p of in[n]; bits beyond the input read as 0. The byte after
// the current one is only touched when the bits straddle it.
inline unsigned int sonix_bits(const unsigned char* in, size_t n, size_t p)
{
    size_t i = p >> 3;
    unsigned int s = p & 7;
    if (i + 1 < n)
        return s ? ((in[i] << s) | (in[i + 1] >> (8 - s))) & 0xFF : in[i];
    unsigned int b0 = i < n ? in[i] : 0;
    return s ? (b0 << s) & 0xFF : b0;
}

inline unsigned char clamp255(int v) { return (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---------------------------------------------------------------------------------
// Bayer demosaic

// Any site, with neighbours beyond the mosaic taken from its edge. Only used on the
// frame's outer rows and columns; for even sizes no clamping is ever needed, and the
// values are those of the border rules.
void bayer_pixel(unsigned char* d, const unsigned char* s, long w, long h, long r, long c)
{
    auto P = [&](long dr, long dc) -> int {
        long rr = r + dr, cc = c + dc;
        rr = rr < 0 ? 0 : (rr >= h ? h - 1 : rr);
        cc = cc < 0 ? 0 : (cc >= w ? w - 1 : cc);
        return s[rr * w + cc];
    };
    int b, g, rd;
    if ((r & 1) == 0 && (c & 1) == 0) {
        if (r > 0 && c > 0) {
            b = P(0, 0);
            g = (P(0, -1) + P(0, 1) + P(-1, 0) + P(1, 0)) >> 2;
            rd = (P(-1, -1) + P(-1, 1) + P(1, -1) + P(1, 1)) >> 2;
        } else {
            b = P(0, 0);
            g = (P(1, 0) + P(0, 1)) >> 1;
            rd = P(1, 1);
        }
    } else if ((r & 1) == 0) {
        if (r > 0 && c < w - 1) {
            b = (P(0, -1) + P(0, 1)) >> 1;
            g = P(0, 0);
            rd = (P(-1, 0) + P(1, 0)) >> 1;
        } else {
            b = P(0, -1);
            g = P(0, 0);
            rd = P(1, 0);
        }
    } else if ((c & 1) == 0) {
        if (r < h - 1 && c > 0) {
            b = (P(-1, 0) + P(1, 0)) >> 1;
            g = P(0, 0);
            rd = (P(0, -1) + P(0, 1)) >> 1;
        } else {
            b = P(-1, 0);
            g = P(0, 0);
            rd = P(0, 1);
        }
    } else {
        if (r < h - 1 && c < w - 1) {
            b = (P(-1, -1) + P(-1, 1) + P(1, -1) + P(1, 1)) >> 2;
            g = (P(0, -1) + P(0, 1) + P(-1, 0) + P(1, 0)) >> 2;
            rd = P(0, 0);
        } else {
            b = P(-1, -1);
            g = (P(-1, 0) + P(0, -1)) >> 1;
            rd = P(0, 0);
        }
    }
    d[0] = (unsigned char)b;
    d[1] = (unsigned char)g;
    d[2] = (unsigned char)rd;
}

// ---------------------------------------------------------------------------------
// Packed 4:2:2 to 4:2:0

// One row pair of packed 4:2:2. luma_odd: luma at the odd bytes (UYVY), else at the
// even bytes (YUYV). Chroma is the floor of the mean of the two rows.
template <bool luma_odd>
inline void packed_row_pair(const unsigned char* r0, const unsigned char* r1, unsigned char* y0,
                            unsigned char* y1, unsigned char* u, unsigned char* v,
                            unsigned int width)
{
    unsigned int x = 0;
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi16(0x00FF);
    const __m128i one = _mm_set1_epi8(1);
    auto luma = [&](__m128i a) { return luma_odd ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, lo); };
    auto chroma = [&](__m128i a) { return luma_odd ? _mm_and_si128(a, lo) : _mm_srli_epi16(a, 8); };
    for (; x + 32 <= width; x += 32) {
        const unsigned char* p0 = r0 + 2 * x;
        const unsigned char* p1 = r1 + 2 * x;
        __m128i a0 = _mm_loadu_si128((const __m128i*)p0);
        __m128i a1 = _mm_loadu_si128((const __m128i*)(p0 + 16));
        __m128i a2 = _mm_loadu_si128((const __m128i*)(p0 + 32));
        __m128i a3 = _mm_loadu_si128((const __m128i*)(p0 + 48));
        __m128i b0 = _mm_loadu_si128((const __m128i*)p1);
        __m128i b1 = _mm_loadu_si128((const __m128i*)(p1 + 16));
        __m128i b2 = _mm_loadu_si128((const __m128i*)(p1 + 32));
        __m128i b3 = _mm_loadu_si128((const __m128i*)(p1 + 48));
        _mm_storeu_si128((__m128i*)(y0 + x), _mm_packus_epi16(luma(a0), luma(a1)));
        _mm_storeu_si128((__m128i*)(y0 + x + 16), _mm_packus_epi16(luma(a2), luma(a3)));
        _mm_storeu_si128((__m128i*)(y1 + x), _mm_packus_epi16(luma(b0), luma(b1)));
        _mm_storeu_si128((__m128i*)(y1 + x + 16), _mm_packus_epi16(luma(b2), luma(b3)));
        // U V pairs of both rows, then their mean rounded down: pavgb rounds up, so
        // take back the odd bit.
        __m128i ca0 = _mm_packus_epi16(chroma(a0), chroma(a1));
        __m128i ca1 = _mm_packus_epi16(chroma(a2), chroma(a3));
        __m128i cb0 = _mm_packus_epi16(chroma(b0), chroma(b1));
        __m128i cb1 = _mm_packus_epi16(chroma(b2), chroma(b3));
        __m128i c0 = _mm_sub_epi8(_mm_avg_epu8(ca0, cb0),
                                  _mm_and_si128(_mm_xor_si128(ca0, cb0), one));
        __m128i c1 = _mm_sub_epi8(_mm_avg_epu8(ca1, cb1),
                                  _mm_and_si128(_mm_xor_si128(ca1, cb1), one));
        _mm_storeu_si128((__m128i*)(u + x / 2),
                         _mm_packus_epi16(_mm_and_si128(c0, lo), _mm_and_si128(c1, lo)));
        _mm_storeu_si128((__m128i*)(v + x / 2),
                         _mm_packus_epi16(_mm_srli_epi16(c0, 8), _mm_srli_epi16(c1, 8)));
    }
#endif
    constexpr int yo = luma_odd ? 1 : 0;
    constexpr int co = luma_odd ? 0 : 1;
    for (; x + 1 < width; x += 2) {
        const unsigned char* p0 = r0 + 2 * x;
        const unsigned char* p1 = r1 + 2 * x;
        y0[x] = p0[yo];
        y0[x + 1] = p0[yo + 2];
        y1[x] = p1[yo];
        y1[x + 1] = p1[yo + 2];
        u[x / 2] = (unsigned char)((p0[co] + p1[co]) >> 1);
        v[x / 2] = (unsigned char)((p0[co + 2] + p1[co + 2]) >> 1);
    }
}

template <bool luma_odd>
void packed422_to_420(unsigned char* map, const unsigned char* cap, unsigned int width,
                      unsigned int height)
{
    const size_t npix = (size_t)width * height;
    unsigned char* Y = map;
    unsigned char* U = map + npix;
    unsigned char* V = U + npix / 4;
    const size_t stride = 2 * (size_t)width;
    const unsigned int cw = width / 2;
    unsigned int r = 0;
    for (; r + 1 < height; r += 2) {
        const unsigned char* r0 = cap + r * stride;
        packed_row_pair<luma_odd>(r0, r0 + stride, Y + (size_t)r * width,
                                  Y + (size_t)(r + 1) * width, U + (size_t)(r / 2) * cw,
                                  V + (size_t)(r / 2) * cw, width);
    }
    // An odd last row gives luma only.
    if (r < height) {
        const unsigned char* r0 = cap + r * stride;
        for (unsigned int x = 0; x < width; x++)
            Y[(size_t)r * width + x] = r0[2 * x + (luma_odd ? 1 : 0)];
    }
}

// Offset of the last start-of-image marker FF D8 in buf[size], or -1. Walking from
// marker to marker ends at the same one: only one marker fits in the last three bytes.
long last_soi(const unsigned char* buf, size_t size)
{
    long last = -1;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8((char)0xFF);
    const __m128i d8 = _mm_set1_epi8((char)0xD8);
    for (; i + 17 <= size; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)(buf + i));
        __m128i b = _mm_loadu_si128((const __m128i*)(buf + i + 1));
        int m = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(b, d8)));
        if (m)
            last = (long)(i + 31 - __builtin_clz((unsigned int)m));
    }
#endif
    for (; i + 1 < size; i++)
        if (buf[i] == 0xFF && buf[i + 1] == 0xD8)
            last = (long)i;
    return last;
}

} // namespace

int sonix_decompress_n(unsigned char* outp, const unsigned char* inp, size_t insize,
                       int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    size_t p = 0;
    for (int row = 0; row < height; row++) {
        unsigned char* line = outp + (size_t)row * width;
        int col = 0;
        if (row < 2) {
            // Each of the first two rows opens with two plain 8-bit values.
            line[0] = (unsigned char)sonix_bits(inp, insize, p);
            if (width > 1)
                line[1] = (unsigned char)sonix_bits(inp, insize, p + 8);
            p += 16;
            col = 2;
        }
        for (; col < width; col++) {
            const code_table_t& code = sonix_table[sonix_bits(inp, insize, p)];
            p += code.len;
            int val = code.val;
            if (!code.is_abs) {
                // Predictions use pixels of the same Bayer colour.
                if (col < 2)
                    val += line[col - 2 * width];
                else if (row < 2)
                    val += line[col - 2];
                else
                    val += (line[col - 2] + line[col - 2 * width]) / 2;
            }
            line[col] = clamp255(val);
        }
    }
    if (p > insize * 8) {
        kestal_log(WRN, TYPE_VID, NO_ERRNO,
                   "%s: Compressed frame of %zu bytes ends before its %dx%d picture; the rest "
                   "repeats the last values",
                   "sonix_decompress", insize, width, height);
        return 1;
    }
    return 0;
}

int sonix_decompress(unsigned char* outp, unsigned char* inp, int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    sonix_decompress_n(outp, inp, (size_t)width * height, width, height);
    return 0;
}

void bayer2rgb24(unsigned char* dst, unsigned char* src, long width, long height)
{
    const long w = width, h = height;
    if (w <= 0 || h <= 0)
        return;
    for (long r = 0; r < h; r++) {
        const unsigned char* s = src + r * w;
        unsigned char* d = dst + r * w * 3;
        if (r == 0 || r == h - 1 || w < 3) {
            for (long c = 0; c < w; c++)
                bayer_pixel(d + 3 * c, src, w, h, r, c);
            continue;
        }
        const unsigned char* up = s - w;
        const unsigned char* dn = s + w;
        bayer_pixel(d, src, w, h, r, 0);
        long c = 1;
        if ((r & 1) == 0) {
            // B G B G ... row: odd columns green, even columns blue.
            for (; c + 1 < w - 1; c += 2) {
                unsigned char* o = d + 3 * c;
                o[0] = (unsigned char)((s[c - 1] + s[c + 1]) >> 1);
                o[1] = s[c];
                o[2] = (unsigned char)((up[c] + dn[c]) >> 1);
                o[3] = s[c + 1];
                o[4] = (unsigned char)((s[c] + s[c + 2] + up[c + 1] + dn[c + 1]) >> 2);
                o[5] = (unsigned char)((up[c] + up[c + 2] + dn[c] + dn[c + 2]) >> 2);
            }
        } else {
            // G R G R ... row: odd columns red, even columns green.
            for (; c + 1 < w - 1; c += 2) {
                unsigned char* o = d + 3 * c;
                o[0] = (unsigned char)((up[c - 1] + up[c + 1] + dn[c - 1] + dn[c + 1]) >> 2);
                o[1] = (unsigned char)((s[c - 1] + s[c + 1] + up[c] + dn[c]) >> 2);
                o[2] = s[c];
                o[3] = (unsigned char)((up[c + 1] + dn[c + 1]) >> 1);
                o[4] = s[c + 1];
                o[5] = (unsigned char)((s[c] + s[c + 2]) >> 1);
            }
        }
        for (; c < w; c++)
            bayer_pixel(d + 3 * c, src, w, h, r, c);
    }
}

void bayer2rgb24_order(unsigned char* dst, const unsigned char* src, long width, long height,
                       int order)
{
    if (order == BAYER_BGGR || order < 0 || order > BAYER_RGGB) {
        bayer2rgb24(dst, const_cast<unsigned char*>(src), width, height);
        return;
    }
    const long w = width, h = height;
    if (w <= 0 || h <= 0)
        return;
    // The layout is BGGR seen from one row and/or column further on.
    const long dy = (order == BAYER_GRBG || order == BAYER_RGGB) ? 1 : 0;
    const long dx = (order == BAYER_GBRG || order == BAYER_RGGB) ? 1 : 0;
    // A neighbour beyond the edge is taken from the other side of the pixel: the same
    // colour, since the mosaic repeats every two pixels.
    auto mirror = [](long i, long n) { return i < 0 ? (n > 1 ? 1 : 0) : (i >= n ? (n > 1 ? n - 2 : 0) : i); };
    for (long r = 0; r < h; r++) {
        const bool edge_row = r == 0 || r == h - 1;
        const long ru = mirror(r - 1, h), rd = mirror(r + 1, h);
        const unsigned char* s = src + r * w;
        const unsigned char* up = src + ru * w;
        const unsigned char* dn = src + rd * w;
        const bool blue_row = ((r + dy) & 1) == 0; // B G B G ... (else G R G R ...)
        for (long c = 0; c < w; c++) {
            long cl = c - 1, cr = c + 1;
            if (edge_row || c == 0 || c == w - 1) {
                cl = mirror(cl, w);
                cr = mirror(cr, w);
            }
            const bool even_col = ((c + dx) & 1) == 0;
            unsigned char* o = dst + 3 * (r * w + c);
            int b, g, rd_;
            if (blue_row && even_col) { // blue site
                b = s[c];
                g = (s[cl] + s[cr] + up[c] + dn[c]) >> 2;
                rd_ = (up[cl] + up[cr] + dn[cl] + dn[cr]) >> 2;
            } else if (blue_row) { // green site between blues
                b = (s[cl] + s[cr]) >> 1;
                g = s[c];
                rd_ = (up[c] + dn[c]) >> 1;
            } else if (even_col) { // green site between reds
                b = (up[c] + dn[c]) >> 1;
                g = s[c];
                rd_ = (s[cl] + s[cr]) >> 1;
            } else { // red site
                b = (up[cl] + up[cr] + dn[cl] + dn[cr]) >> 2;
                g = (s[cl] + s[cr] + up[c] + dn[c]) >> 2;
                rd_ = s[c];
            }
            o[0] = (unsigned char)b;
            o[1] = (unsigned char)g;
            o[2] = (unsigned char)rd_;
        }
    }
}

int bayer2rgb24_n(unsigned char* dst, const unsigned char* src, size_t size, long width,
                  long height)
{
    if (width <= 0 || height <= 0)
        return 1;
    size_t need = (size_t)width * (size_t)height;
    if (size < need) {
        kestal_log(ERR, TYPE_VID, NO_ERRNO,
                   "%s: Bayer frame of %zu bytes is shorter than %ldx%ld (%zu bytes); frame "
                   "skipped",
                   "bayer2rgb24", size, width, height, need);
        return 1;
    }
    bayer2rgb24(dst, const_cast<unsigned char*>(src), width, height);
    return 0;
}

void conv_yuv422to420p(unsigned char* map, unsigned char* cap_map, int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    packed422_to_420<false>(map, cap_map, (unsigned int)width, (unsigned int)height);
}

void conv_uyvyto420p(unsigned char* map, unsigned char* cap_map, unsigned int width,
                     unsigned int height)
{
    packed422_to_420<true>(map, cap_map, width, height);
}

void conv_yuv422pto420p(unsigned char* map, unsigned char* cap_map, int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t npix = (size_t)width * height;
    const unsigned int cw = (unsigned int)width / 2;
    memcpy(map, cap_map, npix);
    const unsigned char* srcu = cap_map + npix;
    const unsigned char* srcv = srcu + (size_t)cw * height;
    unsigned char* u = map + npix;
    unsigned char* v = u + npix / 4;
    for (int r = 0; r + 1 < height; r += 2) {
        const unsigned char* u0 = srcu + (size_t)r * cw;
        const unsigned char* v0 = srcv + (size_t)r * cw;
        unsigned char* uo = u + (size_t)(r / 2) * cw;
        unsigned char* vo = v + (size_t)(r / 2) * cw;
        for (unsigned int x = 0; x < cw; x++) {
            uo[x] = (unsigned char)((u0[x] + u0[x + cw]) >> 1);
            vo[x] = (unsigned char)((v0[x] + v0[x + cw]) >> 1);
        }
    }
}

namespace {

// The colour conversion for three-byte pixels with red at byte `ri` and blue at byte
// 2 - ri.
void rgb_to_420(unsigned char* map, const unsigned char* cap_map, int width, int height, int ri)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t npix = (size_t)width * height;
    unsigned char* Y = map;
    unsigned char* U = map + npix;
    unsigned char* V = U + npix / 4;
    const int pairs = (width - 1) / 2 + 1;
    const int cw = width / 2;
    // One row pair at a time, so that each chroma sample is the sum of its (up to) four
    // contributions, each a quarter of a pixel's chroma plus 32; the sum is limited to
    // 0..255 (saturated reds, greens and blues reach beyond it).
    for (int r = 0; r < height; r += 2) {
        const int rows = (r + 1 < height) ? 2 : 1;
        for (int j = 0; j < pairs; j++) {
            int cb = 0, cr = 0;
            for (int dr = 0; dr < rows; dr++) {
                for (int k = 0; k < 2; k++) {
                    int x = 2 * j + k;
                    if (x >= width)
                        break;
                    size_t i = (size_t)(r + dr) * width + x;
                    const unsigned char* px = cap_map + 3 * i;
                    int B = px[2 - ri], G = px[1], R = px[ri];
                    Y[i] = (unsigned char)((9796 * R + 19235 * G + 3736 * B) >> 15);
                    cb += ((-4784 * R - 9437 * G + 14221 * B) >> 17) + 32;
                    cr += ((20218 * R - 16941 * G - 3277 * B) >> 17) + 32;
                }
            }
            // An odd width's last pixel has no chroma sample of its own.
            if (j < cw) {
                size_t ci = (size_t)(r / 2) * cw + j;
                U[ci] = clamp255(cb);
                V[ci] = clamp255(cr);
            }
        }
    }
}

} // namespace

void conv_rgb24toyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height)
{
    rgb_to_420(map, cap_map, width, height, 2);
}

void conv_rgb3toyuv420p(unsigned char* map, const unsigned char* cap_map, int width, int height)
{
    rgb_to_420(map, cap_map, width, height, 0);
}

void bayer16to8(unsigned char* dst, const unsigned char* src, size_t pixels)
{
    // little-endian words: the high byte holds the sample's top 8 bits whatever the
    // sensor's depth, as the samples fill the word from its top
    for (size_t i = 0; i < pixels; i++)
        dst[i] = src[2 * i + 1];
}

int mjpegtoyuv420p(unsigned char* map, unsigned char* cap_map, int width, int height,
                   unsigned int size, netcam_log_limit* corrupt_log)
{
    // A lost frame, which needs no one at once: a warning, a few times.
    static const char* const corrupt = "%s: Corrupt image ... continue";
    // Some cameras put several start markers in one buffer: decoding starts at the last
    // one, the picture that is complete.
    long last = last_soi(cap_map, size);
    if (last < 0) {
        netcam_log_limited_type(corrupt_log, WRN, TYPE_VID, NO_ERRNO, corrupt, __func__);
        return 2;
    }
    size_t off = (size_t)last;
    if (off != 0) {
        kestal_log(INF, TYPE_VID, NO_ERRNO, "%s: SOI position adjusted by %d bytes.", __func__,
                   (int)off);
        memmove(cap_map, cap_map + off, size - off);
    }
    const size_t npix = (size_t)(width > 0 ? width : 0) * (size_t)(height > 0 ? height : 0);
    int ret = decode_jpeg_raw(cap_map, (int)(size - off), 0, 420, (unsigned int)width,
                              (unsigned int)height, map, map + npix, map + npix + npix / 4);
    if (ret == 1) {
        netcam_log_limited_type(corrupt_log, WRN, TYPE_VID, NO_ERRNO, corrupt, __func__);
        return 2;
    }
    return ret;
}
