#include "base/jpeg_codec.h"

#include <errno.h>
#include <string.h>

#include <jerror.h>

#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"

// ---------------------------------------------------------------------------
// Error manager

namespace {

void fail_emit_message(j_common_ptr cinfo, int msg_level)
{
    auto* fail = reinterpret_cast<jpeg_fail*>(cinfo->err);
    if (msg_level < 0) {
        cinfo->err->num_warnings++;
        fail->warnings++;
    }
    if (fail->on_message)
        fail->on_message(cinfo, msg_level);
}

// Reached only through a library default that bypasses emit_message.
void fail_output_message(j_common_ptr cinfo) { fail_emit_message(cinfo, 0); }

void fail_error_exit(j_common_ptr cinfo)
{
    auto* fail = reinterpret_cast<jpeg_fail*>(cinfo->err);
    if (fail->on_fatal)
        fail->on_fatal(cinfo);
    longjmp(fail->jump, 1);
}

} // namespace

jpeg_error_mgr* jpeg_fail_init(jpeg_fail* fail, void (*on_message)(j_common_ptr, int),
                               void (*on_fatal)(j_common_ptr))
{
    jpeg_error_mgr* err = jpeg_std_error(&fail->pub);
    err->error_exit = fail_error_exit;
    err->emit_message = fail_emit_message;
    err->output_message = fail_output_message;
    fail->on_message = on_message;
    fail->on_fatal = on_fatal;
    fail->warnings = 0;
    return err;
}

void jpeg_fail_text(j_common_ptr cinfo, char (&text)[JMSG_LENGTH_MAX])
{
    (*cinfo->err->format_message)(cinfo, text);
}

// ---------------------------------------------------------------------------
// Memory source

namespace {

void mem_init_source(j_decompress_ptr) {}
void mem_term_source(j_decompress_ptr) {}

boolean mem_fill_input_buffer(j_decompress_ptr dinfo)
{
    auto* src = reinterpret_cast<jpeg_memory_source*>(dinfo->src);
    if (src->at_end)
        src->at_end(dinfo); // may not come back
    static const JOCTET eoi[2] = {0xFF, JPEG_EOI};
    src->pub.next_input_byte = eoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void mem_skip_input_data(j_decompress_ptr dinfo, long num_bytes)
{
    if (num_bytes <= 0)
        return;
    jpeg_source_mgr* src = dinfo->src;
    size_t n = (size_t)num_bytes;
    if (n > src->bytes_in_buffer) {
        // A skip past the end is a read past the end.
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        auto* mem = reinterpret_cast<jpeg_memory_source*>(src);
        if (mem->at_end)
            mem->at_end(dinfo);
        return;
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= n;
}

} // namespace

void jpeg_memory_src(j_decompress_ptr dinfo, jpeg_memory_source* src,
                     const unsigned char* data, size_t len, void (*at_end)(j_decompress_ptr))
{
    src->pub.init_source = mem_init_source;
    src->pub.fill_input_buffer = mem_fill_input_buffer;
    src->pub.skip_input_data = mem_skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = mem_term_source;
    src->pub.next_input_byte = data;
    src->pub.bytes_in_buffer = len;
    src->at_end = at_end;
    dinfo->src = &src->pub;
}

// ---------------------------------------------------------------------------
// Memory destination

namespace {

void mem_init_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    dest->jpegsize = 0;
    dest->spilled = 0;
    if (dest->bufsize == 0) {
        dest->overflow = true;
        dest->pub.next_output_byte = dest->spill;
        dest->pub.free_in_buffer = sizeof(dest->spill);
        return;
    }
    dest->overflow = false;
    dest->pub.next_output_byte = dest->buf;
    dest->pub.free_in_buffer = dest->bufsize;
}

boolean mem_empty_output_buffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    // libjpeg calls this as soon as the buffer is full, even when no byte follows.
    if (dest->overflow)
        dest->spilled += sizeof(dest->spill);
    dest->overflow = true;
    dest->pub.next_output_byte = dest->spill;
    dest->pub.free_in_buffer = sizeof(dest->spill);
    return TRUE;
}

void mem_term_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<jpeg_memory_destination*>(cinfo->dest);
    if (dest->overflow) {
        dest->spilled += sizeof(dest->spill) - dest->pub.free_in_buffer;
        dest->jpegsize = dest->spilled == 0 ? dest->bufsize : 0;
    } else {
        dest->jpegsize = dest->bufsize - dest->pub.free_in_buffer;
    }
}

} // namespace

void jpeg_memory_dest_init(jpeg_memory_destination* dest, unsigned char* buf, size_t size)
{
    dest->pub.init_destination = mem_init_destination;
    dest->pub.empty_output_buffer = mem_empty_output_buffer;
    dest->pub.term_destination = mem_term_destination;
    dest->buf = buf;
    dest->bufsize = size;
    dest->jpegsize = 0;
    dest->overflow = false;
    dest->spilled = 0;
}

// ---------------------------------------------------------------------------
// Encoder of camera frames

namespace {

// A library error of the encoder: logged, then the jump back into jpeg_encode.
void jpeg_error_exit_jmp(j_common_ptr cinfo)
{
    const int saved = errno;
    char msg[JMSG_LENGTH_MAX];
    jpeg_fail_text(cinfo, msg);
    // A full disk (ENOSPC, EDQUOT) is reported once a minute by the picture writer.
    const bool full = cinfo->err->msg_code == JERR_FILE_WRITE &&
                      (saved == ENOSPC || saved == EDQUOT);
    kestal_log(full ? DBG : ERR, TYPE_ALL, NO_ERRNO, "%s: JPEG library error: %s", __func__, msg);
    errno = saved;
}

// Only the first warning of a picture is logged, and no trace message.
void jpeg_output_message_log(j_common_ptr cinfo, int msg_level)
{
    if (msg_level >= 0 || cinfo->err->num_warnings != 1)
        return;
    char msg[JMSG_LENGTH_MAX];
    jpeg_fail_text(cinfo, msg);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: JPEG library: %s", __func__, msg);
}

// Encodes one frame. `exif` (may be none) is written right after the JFIF header.
// 0 on success, -1 after a library error (logged). No object with a destructor may
// live between the setjmp and the end of this function.
int jpeg_encode(const jpeg_target& target, unsigned char* image, int width, int height,
                bool grey, int quality, const unsigned char* exif, size_t exif_len)
{
    jpeg_compress_struct cinfo;
    jpeg_fail jerr;
    cinfo.err = jpeg_fail_init(&jerr, jpeg_output_message_log, jpeg_error_exit_jmp);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    cinfo.image_width = width;
    cinfo.image_height = height;
    if (target.mem)
        cinfo.dest = &target.mem->pub;
    else
        jpeg_stdio_dest(&cinfo, target.file);

    if (grey) {
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.dct_method = JDCT_IFAST;
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = image + (size_t)cinfo.next_scanline * width;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    } else {
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        cinfo.raw_data_in = TRUE;
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 2;
        cinfo.comp_info[1].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[2].v_samp_factor = 1;
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.dct_method = JDCT_IFAST;
        jpeg_start_compress(&cinfo, TRUE);
        if (exif && exif_len)
            jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, (unsigned int)exif_len);

        const size_t ysize = (size_t)width * height;
        const int cwidth = width / 2;
        const int cheight = height / 2;
        unsigned char* cb_plane = image + ysize;
        unsigned char* cr_plane = cb_plane + ysize / 4;
        JSAMPROW y[16], cb[8], cr[8];
        JSAMPARRAY data[3] = {y, cb, cr};
        for (int j = 0; j < height; j += 16) {
            // Rows beyond the picture point at its last row: libjpeg may read whole
            // 8-row chroma blocks below a height that is not a multiple of 16.
            for (int i = 0; i < 16; i++) {
                int r = j + i < height ? j + i : height - 1;
                y[i] = image + (size_t)r * width;
            }
            for (int i = 0; i < 8; i++) {
                int r = j / 2 + i < cheight ? j / 2 + i : cheight - 1;
                cb[i] = cb_plane + (size_t)r * cwidth;
                cr[i] = cr_plane + (size_t)r * cwidth;
            }
            jpeg_write_raw_data(&cinfo, data, 16);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

// Time and motion box of the camera's current frame for the EXIF block.
void current_exif_inputs(const context* cnt, const struct tm** tm, const coord** box)
{
    *tm = nullptr;
    *box = nullptr;
    const image_data* cur = cnt->current_image;
    if (!cur)
        return;
    *tm = &cur->timestamp_tm;
    if (cur->location.width > 0 || cur->location.height > 0)
        *box = &cur->location;
}

} // namespace

int jpeg_encode_frame(context* cnt, const jpeg_target& target, unsigned char* image,
                      int quality, bool grey)
{
    unsigned char exif[EXIF_SEGMENT_MAX];
    size_t exif_len = 0;
    if (!grey) {
        const struct tm* tm;
        const coord* box;
        current_exif_inputs(cnt, &tm, &box);
        exif_len = put_jpeg_exif(cnt, tm, box, exif, sizeof(exif));
    }
    return jpeg_encode(target, image, cnt->imgs.width, cnt->imgs.height, grey, quality, exif,
                       exif_len);
}

int put_picture_memory(context* cnt, unsigned char* dest_image, int image_size,
                       unsigned char* image, int quality)
{
    const int type = cnt->imgs.type;
    if (type != VIDEO_PALETTE_YUV420P && type != VIDEO_PALETTE_GREY) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, type);
        return 0;
    }
    jpeg_memory_destination dest;
    jpeg_memory_dest_init(&dest, dest_image, image_size > 0 ? (size_t)image_size : 0);
    jpeg_target target;
    target.mem = &dest;
    if (jpeg_encode_frame(cnt, target, image, quality, type == VIDEO_PALETTE_GREY) < 0)
        return 0;
    if (dest.jpegsize == 0 && dest.overflow) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: JPEG picture of %zu bytes does not fit into a buffer of %d bytes; "
                   "picture dropped (lower the quality or give a larger buffer)",
                   __func__, dest.bufsize + dest.spilled, image_size);
        return 0;
    }
    return (int)dest.jpegsize;
}

// ---------------------------------------------------------------------------
// EXIF

namespace {

void put_u16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put_u32(unsigned char* p, unsigned long v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

struct tiff_writing {
    unsigned char* base; // the TIFF header; every offset counts from here
    unsigned char* buf;  // where the next directory entry goes
    unsigned int data_offset;
};

void put_direntry(tiff_writing* into, unsigned tag, unsigned type, unsigned long count)
{
    put_u16(into->buf, tag);
    put_u16(into->buf + 2, type);
    put_u32(into->buf + 4, count);
    memset(into->buf + 8, 0, 4);
}

// An ASCII entry of `len` bytes: in the value field when it fits, else in the data area.
void put_stringentry(tiff_writing* into, unsigned tag, const char* str, size_t len)
{
    put_direntry(into, tag, 2, len);
    if (len <= 4) {
        memcpy(into->buf + 8, str, len);
    } else {
        while (into->data_offset & 3)
            into->base[into->data_offset++] = 0;
        put_u32(into->buf + 8, into->data_offset);
        memcpy(into->base + into->data_offset, str, len);
        into->data_offset += (unsigned)len;
    }
    into->buf += 12;
}

void put_subjectarea(tiff_writing* into, const coord* box)
{
    put_direntry(into, 0x9214, 3, 4);
    put_u32(into->buf + 8, into->data_offset);
    unsigned char* p = into->base + into->data_offset;
    put_u16(p, (unsigned)box->x & 0xffff);
    put_u16(p + 2, (unsigned)box->y & 0xffff);
    put_u16(p + 4, (unsigned)box->width & 0xffff);
    put_u16(p + 6, (unsigned)box->height & 0xffff);
    into->data_offset += 8;
    into->buf += 12;
}

} // namespace

size_t put_jpeg_exif(const context* cnt, const struct tm* tm, const coord* box,
                     unsigned char* buf, size_t bufsize)
{
    char datetime[20] = {};
    if (tm) {
        char text[64];
        snprintf(text, sizeof(text), "%04d:%02d:%02d %02d:%02d:%02d", tm->tm_year + 1900,
                 tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
        memcpy(datetime, text, 19); // always 19 characters and the terminator
    }

    char description[4096];
    size_t desc_len = 0;
    if (cnt && cnt->conf.exif_text) {
        struct tm zero_tm = {};
        desc_len = mystrftime(cnt, description, sizeof(description), cnt->conf.exif_text,
                              tm ? tm : &zero_tm, nullptr, 0);
    }
    if (!desc_len && !tm && !box)
        return 0;

    const bool exif_dir = tm || box;
    const unsigned n = (desc_len ? 1 : 0) + (tm ? 2 : 0) + (exif_dir ? 1 : 0);
    const unsigned m = 1 + (tm ? 1 : 0) + (box ? 1 : 0);
    // Header, directories, padding, description, two dates and the box.
    size_t need = 6 + 8 + (12 * n + 6) + (12 * m + 6) + 3 + desc_len + 3 + 20 + 3 + 20 + 8;
    if (bufsize < need)
        return 0;
    memset(buf, 0, need);

    memcpy(buf, "Exif\0\0", 6);
    unsigned char* base = buf + 6;
    memcpy(base, "MM", 2);
    put_u16(base + 2, 42);
    put_u32(base + 4, 8);

    tiff_writing w;
    w.base = base;
    w.data_offset = 8 + (12 * n + 6) + (exif_dir ? 12 * m + 6 : 0);

    // IFD0
    put_u16(base + 8, n);
    w.buf = base + 10;
    if (desc_len)
        put_stringentry(&w, 0x010E, description, desc_len);
    if (tm)
        put_stringentry(&w, 0x0132, datetime, 20);
    const unsigned exif_ifd = 12 * n + 14;
    if (exif_dir) {
        put_direntry(&w, 0x8769, 4, 1);
        put_u32(w.buf + 8, exif_ifd);
        w.buf += 12;
    }
    if (tm) {
        put_direntry(&w, 0x882A, 8, 1);
        long hours = tm->tm_gmtoff / 3600; // truncates towards zero
        put_u16(w.buf + 8, (unsigned)(short)hours & 0xffff);
        w.buf += 12;
    }
    put_u32(w.buf, 0);
    w.buf += 4;

    if (exif_dir) {
        put_u16(w.buf, m);
        w.buf += 2;
        put_direntry(&w, 0x9000, 7, 4);
        memcpy(w.buf + 8, "0220", 4);
        w.buf += 12;
        if (tm)
            put_stringentry(&w, 0x9003, datetime, 20);
        if (box)
            put_subjectarea(&w, box);
        put_u32(w.buf, 0);
        w.buf += 4;
    }
    return 6 + w.data_offset;
}
