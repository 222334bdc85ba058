#include "video/jpegutils.h"

#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/helpers.h"
#include "base/jpeg_codec.h"
#include "base/logger.h"

// The typical Huffman tables of ITU-T T.81, Annex K.3 (Tables K.3 to K.6), in libjpeg's
// layout: bits[0] unused, bits[n] the number of codes of length n, then the symbols.
namespace {

struct std_huff_table {
    UINT8 bits[17];
    UINT8 vals[162];
    int nvals;
};

constexpr std_huff_table dc_luminance = {
    {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    12};

constexpr std_huff_table dc_chrominance = {
    {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    12};

constexpr std_huff_table ac_luminance = {
    {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
     0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
     0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
     0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
     0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
     0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
     0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
     0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
     0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
     0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
     0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

constexpr std_huff_table ac_chrominance = {
    {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
     0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
     0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25,
     0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38,
     0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56,
     0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74,
     0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
     0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
     0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6,
     0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2,
     0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

constexpr int count_codes(const std_huff_table& t)
{
    int n = 0;
    for (int i = 1; i <= 16; i++)
        n += t.bits[i];
    return n;
}
static_assert(count_codes(dc_luminance) == dc_luminance.nvals);
static_assert(count_codes(dc_chrominance) == dc_chrominance.nvals);
static_assert(count_codes(ac_luminance) == ac_luminance.nvals);
static_assert(count_codes(ac_chrominance) == ac_chrominance.nvals);

void add_huff_table(j_decompress_ptr dinfo, JHUFF_TBL** slot, const std_huff_table& t)
{
    if (*slot == nullptr)
        *slot = jpeg_alloc_huff_table((j_common_ptr)dinfo);
    memcpy((*slot)->bits, t.bits, sizeof((*slot)->bits));
    memset((*slot)->huffval, 0, sizeof((*slot)->huffval));
    memcpy((*slot)->huffval, t.vals, t.nvals);
    // Not yet written out by any compressor; irrelevant for decoding but keeps the
    // record as libjpeg expects it.
    (*slot)->sent_table = FALSE;
}

// Scratch sizes: the widest accepted image is 4096 pixels, so a coded luma row (padded to
// whole blocks) fits 4096 bytes and a half-width chroma row 2048 bytes.
constexpr unsigned int MAX_WIDTH = 4096;
constexpr unsigned int MAX_CWIDTH = MAX_WIDTH / 2;

// Horizontal resampling of one row: mode 0 copies, mode 1 halves (pairwise mean), mode 2
// turns each three samples into two. `srclen` samples are valid in src; beyond that the
// last one is repeated, so no read leaves the row.
void resample_row(unsigned char* dst, const unsigned char* src, unsigned int n,
                  unsigned int srclen, int mode)
{
    if (srclen == 0) {
        memset(dst, 0, n);
        return;
    }
    if (mode == 0) {
        unsigned int k = n < srclen ? n : srclen;
        memcpy(dst, src, k);
        if (k < n)
            memset(dst + k, src[srclen - 1], n - k);
        return;
    }
    auto at = [&](unsigned int i) { return (unsigned int)src[i < srclen ? i : srclen - 1]; };
    if (mode == 1) {
        unsigned int k = 0;
        unsigned int fast = srclen / 2 < n ? srclen / 2 : n;
        for (; k < fast; k++)
            dst[k] = (unsigned char)((src[2 * k] + src[2 * k + 1]) >> 1);
        for (; k < n; k++)
            dst[k] = (unsigned char)((at(2 * k) + at(2 * k + 1)) >> 1);
        return;
    }
    unsigned int k = 0;
    unsigned int groups = srclen / 3;
    for (unsigned int g = 0; g < groups && k + 1 < n; g++, k += 2) {
        unsigned int a = src[3 * g], b = src[3 * g + 1], c = src[3 * g + 2];
        dst[k] = (unsigned char)((2 * a + b) / 3);
        dst[k + 1] = (unsigned char)((b + 2 * c) / 3);
    }
    for (; k < n; k++) {
        unsigned int g = k / 2;
        unsigned int a = at(3 * g), b = at(3 * g + 1), c = at(3 * g + 2);
        dst[k] = (unsigned char)((k & 1) ? (b + 2 * c) / 3 : (2 * a + b) / 3);
    }
}

// dst[i] = (a[i] + b[i]) / 2, rounded down.
void average_rows(unsigned char* dst, const unsigned char* a, const unsigned char* b,
                  unsigned int n)
{
    unsigned int i = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(a + i));
        __m128i y = _mm_loadu_si128((const __m128i*)(b + i));
        // pavgb rounds up; take back the odd bit.
        __m128i m = _mm_sub_epi8(_mm_avg_epu8(x, y), _mm_and_si128(_mm_xor_si128(x, y), one));
        _mm_storeu_si128((__m128i*)(dst + i), m);
    }
#endif
    for (; i < n; i++)
        dst[i] = (unsigned char)((a[i] + b[i]) >> 1);
}

// Per-call state that outlives a jump back from my_error_exit. Everything changed
// after the jump target is set lives here, behind a pointer the library also holds.
struct raw_decode {
    struct jpeg_decompress_struct dinfo;
    jpeg_fail jerr;
    jpeg_memory_source src; // a truncated image ends with the end-of-image marker
    unsigned char* volatile full_chroma; // rows of full-width chroma (hsf 1), or none
};

void release_full_chroma(raw_decode* st)
{
    unsigned char* p = st->full_chroma;
    st->full_chroma = nullptr;
    free(p);
}

// Sampling of the current image, checked against what the resampler handles.
struct image_layout {
    unsigned int W, H;
    int hsf0, vsf0;
};

// Validates the header just read; 0 when accepted, -1 (logged) when not.
int check_image(raw_decode* st, unsigned int width, unsigned int height, int itype,
                image_layout* lay, int* fields)
{
    j_decompress_ptr d = &st->dinfo;
    if (d->num_components != 3) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Output components of JPEG image = %d, must be 3",
                   "decode_jpeg_raw", d->num_components);
        return -1;
    }
    jpeg_calc_output_dimensions(d);
    if (d->output_components != 3) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Output components of JPEG image = %d, must be 3",
                   "decode_jpeg_raw", d->output_components);
        return -1;
    }
    jpeg_component_info* c = d->comp_info;
    int hsf0 = c[0].h_samp_factor, vsf0 = c[0].v_samp_factor;
    if (hsf0 < 1 || hsf0 > 2 || vsf0 < 1 || vsf0 > 2 || c[1].h_samp_factor != 1 ||
        c[2].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].v_samp_factor != 1) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: Unsupported sampling factors, hsf=(%d, %d, %d) vsf=(%d, %d, %d) !",
                   "decode_jpeg_raw", hsf0, c[1].h_samp_factor, c[2].h_samp_factor, vsf0,
                   c[1].v_samp_factor, c[2].v_samp_factor);
        return -1;
    }
    if (hsf0 == 1 && height % 8 != 0) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: YUV 4:4:4 sampling, but image height %d not dividable by 8 !",
                   "decode_jpeg_raw", height);
        return -1;
    }
    unsigned int W = d->output_width, H = d->output_height;
    if (H == height) {
        *fields = 1;
    } else if (2 * H == height) {
        *fields = 2;
    } else {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Read JPEG: requested height = %d, height of image = %d",
                   "decode_jpeg_raw", height, H);
        return -1;
    }
    if (W > MAX_WIDTH) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Image width of %d exceeds max", "decode_jpeg_raw", W);
        return -1;
    }
    // Columns beyond the image would be filled from stale scratch rows.
    if (width > W) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Read JPEG: requested width = %d, width of image = %d",
                   "decode_jpeg_raw", width, W);
        return -1;
    }
    if (*fields == 2 && itype != 1 && itype != 2) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Input is interlaced but no interlacing set",
                   "decode_jpeg_raw");
        return -1;
    }
    lay->W = W;
    lay->H = H;
    lay->hsf0 = hsf0;
    lay->vsf0 = vsf0;
    return 0;
}

void set_decode_options(j_decompress_ptr d)
{
    d->raw_data_out = TRUE;
    d->out_color_space = JCS_YCbCr;
    d->dct_method = JDCT_IFAST;
    d->do_fancy_upsampling = FALSE;
    jpegutils_add_huff_tables(d);
}

// Fatal library error: logged before the jump back into decode_jpeg_raw.
void my_error_exit(j_common_ptr cinfo)
{
    char buffer[JMSG_LENGTH_MAX];
    jpeg_fail_text(cinfo, buffer);
    kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: %s", __func__, buffer);
}

// Warnings and trace levels up to 2 are logged at DBG, higher trace levels dropped.
void my_emit_message(j_common_ptr cinfo, int msg_level)
{
    if (msg_level <= 2) {
        char buffer[JMSG_LENGTH_MAX];
        jpeg_fail_text(cinfo, buffer);
        kestal_log(DBG, TYPE_VID, NO_ERRNO, "%s: msg_level: %d, %s", __func__, msg_level, buffer);
    }
}

} // namespace

int jpegutils_add_huff_tables(j_decompress_ptr dinfo)
{
    if (dinfo->dc_huff_tbl_ptrs[0] || dinfo->dc_huff_tbl_ptrs[1] || dinfo->ac_huff_tbl_ptrs[0] ||
        dinfo->ac_huff_tbl_ptrs[1])
        return 0;
    add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[0], dc_luminance);
    add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[0], ac_luminance);
    add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[1], dc_chrominance);
    add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[1], ac_chrominance);
    return 1;
}

// Nothing in here may need a destructor: a fatal library error comes back through
// longjmp, which skips them. The rows of one block are handed to the library as row
// pointers; where an output row can take the coded row as it is (no crop, no
// decimation, inside the plane), the pointer goes straight into the plane and the row is
// never copied.
int decode_jpeg_raw(unsigned char* jpeg_data, int len, int itype, int ctype,
                    unsigned int width, unsigned int height, unsigned char* raw0,
                    unsigned char* raw1, unsigned char* raw2)
{
    raw_decode st;
    memset(&st, 0, sizeof(st));
    raw_decode* const s = &st;

    // Scratch rows of this call only.
    unsigned char yscratch[16][MAX_WIDTH];
    unsigned char cbscratch[8][MAX_CWIDTH], crscratch[8][MAX_CWIDTH];
    unsigned char cbres[8][MAX_CWIDTH], crres[8][MAX_CWIDTH];

    s->dinfo.err = jpeg_fail_init(&s->jerr, my_emit_message, my_error_exit);

    if (setjmp(s->jerr.jump)) {
        jpeg_destroy_decompress(&s->dinfo);
        release_full_chroma(s);
        return 1;
    }

    jpeg_create_decompress(&s->dinfo);
    jpeg_memory_src(&s->dinfo, &s->src, jpeg_data, len > 0 ? (size_t)len : 0, nullptr);
    jpeg_read_header(&s->dinfo, TRUE);
    set_decode_options(&s->dinfo);

    image_layout lay;
    int fields = 1;
    if (check_image(s, width, height, itype, &lay, &fields) < 0) {
        jpeg_destroy_decompress(&s->dinfo);
        return -1;
    }
    const unsigned int W = lay.W;
    const int hsf0 = lay.hsf0, vsf0 = lay.vsf0;
    jpeg_start_decompress(&s->dinfo);

    // Full-width chroma (4:4:4, 4:4:0) is coded at the image width: rows of that width,
    // halved into the chroma scratch rows before resampling.
    const unsigned int coded_full = (W + 7) / 8 * 8;
    if (hsf0 == 1)
        s->full_chroma = (unsigned char*)mymalloc(2 * 8 * (size_t)coded_full);

    // Horizontal mode and crop.
    int mode;
    unsigned int xsl = 0, xsc = 0;
    if (width < 2 * W / 3) {
        mode = 1;
        if (W > 2 * width)
            xsl = ((W - 2 * width) / 2) & ~1u;
    } else if (width == 2 * W / 3) {
        mode = 2;
    } else {
        mode = 0;
        if (width < W)
            xsl = ((W - width) / 2) & ~1u;
    }
    xsc = xsl / 2;

    const unsigned int cwidth = width / 2;
    const unsigned int cheight = (ctype == 4) ? height : height / 2;
    const unsigned int chroma_len = (W + 1) / 2; // valid samples of a half-width chroma row
    // Coded rows straight into the planes: same width, and the library's padded row
    // (whole 8-sample blocks) no longer than the plane's row.
    const bool luma_direct = mode == 0 && width == W && W % 8 == 0;
    const bool chroma_direct = mode == 0 && width == W && hsf0 == 2 && cwidth % 8 == 0 &&
                               ((ctype != 4 && vsf0 == 2) || (ctype == 4 && vsf0 == 1));

    for (int f = 0; f < fields; f++) {
        if (f == 1) {
            // Second image of an interlaced frame: skip fill bytes, then the same set-up.
            struct jpeg_source_mgr* src = s->dinfo.src;
            while (src->bytes_in_buffer >= 2 && src->next_input_byte[0] == 0xFF &&
                   src->next_input_byte[1] == 0xFF) {
                src->next_input_byte++;
                src->bytes_in_buffer--;
            }
            jpeg_read_header(&s->dinfo, TRUE);
            set_decode_options(&s->dinfo);
            image_layout lay2;
            int fields2 = 0;
            // The second field must have the first one's layout: the scratch rows and the
            // row arithmetic were set up for it.
            if (check_image(s, width, height, itype, &lay2, &fields2) < 0 || fields2 != 2 ||
                lay2.W != W || lay2.hsf0 != hsf0 || lay2.vsf0 != vsf0) {
                kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Second field does not match the first",
                           "decode_jpeg_raw");
                jpeg_destroy_decompress(&s->dinfo);
                release_full_chroma(s);
                return 1;
            }
            jpeg_start_decompress(&s->dinfo);
        }
        const unsigned int row0 = (fields == 1) ? 0 : (itype == 1 ? f : 1 - f);
        const unsigned int step = (unsigned int)fields;
        const unsigned int lrows = 8 * vsf0;

        while (s->dinfo.output_scanline < s->dinfo.output_height) {
            const unsigned int yl = s->dinfo.output_scanline; // first luma row of the block
            JSAMPROW yrows[16], cbrows[8], crrows[8];
            for (unsigned int i = 0; i < lrows; i++) {
                unsigned int out = row0 + (yl + i) * step;
                yrows[i] = (luma_direct && out < height) ? raw0 + (size_t)out * width
                                                          : yscratch[i];
            }
            // Chroma output row of coded chroma row i when it can be written in place.
            const unsigned int cl = (vsf0 == 2) ? yl / 2 : yl;
            for (unsigned int i = 0; i < 8; i++) {
                unsigned int out = row0 + (cl + i) * step;
                if (hsf0 == 1) {
                    cbrows[i] = s->full_chroma + (size_t)i * coded_full;
                    crrows[i] = s->full_chroma + (size_t)(8 + i) * coded_full;
                } else if (chroma_direct && out < cheight) {
                    cbrows[i] = raw1 + (size_t)out * cwidth;
                    crrows[i] = raw2 + (size_t)out * cwidth;
                } else {
                    cbrows[i] = cbscratch[i];
                    crrows[i] = crscratch[i];
                }
            }
            JSAMPARRAY planes[3] = {yrows, cbrows, crrows};
            jpeg_read_raw_data(&s->dinfo, planes, lrows);

            // Luma.
            for (unsigned int i = 0; i < lrows; i++) {
                unsigned int out = row0 + (yl + i) * step;
                if (out >= height || (luma_direct && yrows[i] != yscratch[i]))
                    continue;
                resample_row(raw0 + (size_t)out * width, yrows[i] + xsl, width,
                             W > xsl ? W - xsl : 0, mode);
            }

            // Chroma: halve full-width rows, resample horizontally, then place the rows.
            const unsigned char* cbsrc[8];
            const unsigned char* crsrc[8];
            bool placed[8];
            for (unsigned int i = 0; i < 8; i++) {
                placed[i] = chroma_direct && cbrows[i] != cbscratch[i];
                if (placed[i])
                    continue;
                const unsigned char* cb = cbrows[i];
                const unsigned char* cr = crrows[i];
                if (hsf0 == 1) {
                    resample_row(cbscratch[i], cb, chroma_len, W, 1);
                    resample_row(crscratch[i], cr, chroma_len, W, 1);
                    cb = cbscratch[i];
                    cr = crscratch[i];
                }
                unsigned int avail = chroma_len > xsc ? chroma_len - xsc : 0;
                if (mode == 0 && avail >= cwidth) {
                    cbsrc[i] = cb + xsc;
                    crsrc[i] = cr + xsc;
                } else {
                    resample_row(cbres[i], cb + xsc, cwidth, avail, mode);
                    resample_row(crres[i], cr + xsc, cwidth, avail, mode);
                    cbsrc[i] = cbres[i];
                    crsrc[i] = crres[i];
                }
            }
            if (ctype != 4 && vsf0 == 1) {
                // 4:2:2 (or 4:4:4) coding to 4:2:0: mean of each pair of rows.
                for (unsigned int k = 0; k < 4; k++) {
                    unsigned int out = row0 + (yl / 2 + k) * step;
                    if (out >= cheight)
                        continue;
                    average_rows(raw1 + (size_t)out * cwidth, cbsrc[2 * k], cbsrc[2 * k + 1], cwidth);
                    average_rows(raw2 + (size_t)out * cwidth, crsrc[2 * k], crsrc[2 * k + 1], cwidth);
                }
            } else if (ctype == 4 && vsf0 == 2) {
                // 4:2:0 coding to 4:2:2 planes: each chroma row serves two output rows.
                for (unsigned int i = 0; i < 8; i++) {
                    for (unsigned int t = 0; t < 2; t++) {
                        unsigned int out = row0 + (yl + 2 * i + t) * step;
                        if (out >= cheight)
                            continue;
                        memcpy(raw1 + (size_t)out * cwidth, cbsrc[i], cwidth);
                        memcpy(raw2 + (size_t)out * cwidth, crsrc[i], cwidth);
                    }
                }
            } else {
                for (unsigned int i = 0; i < 8; i++) {
                    unsigned int out = row0 + (cl + i) * step;
                    if (out >= cheight || placed[i])
                        continue;
                    memcpy(raw1 + (size_t)out * cwidth, cbsrc[i], cwidth);
                    memcpy(raw2 + (size_t)out * cwidth, crsrc[i], cwidth);
                }
            }
        }
        jpeg_finish_decompress(&s->dinfo);
    }

    release_full_chroma(s);
    unsigned int out_height = s->dinfo.output_height;
    int warnings = s->jerr.warnings;
    jpeg_destroy_decompress(&s->dinfo);
    if (out_height == 0 || (double)warnings / (double)out_height > 0.1)
        return 1;
    return 0;
}
