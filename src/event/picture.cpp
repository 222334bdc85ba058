#include "event/picture.h"

#include <errno.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <stdio_ext.h>

#include <jpeglib.h>
#include <jerror.h>

#include "core/helpers.h"
#include "core/kestal.h"
#include "core/logger.h"
#include "core/mystrftime.h"
#include "event/event.h"
#include "event/nospace.h"

namespace {

// ---------------------------------------------------------------------------
// libjpeg glue: errors become results, memory output never passes its buffer.

// A library error unwinds to the encoder's setjmp instead of ending the process.
struct jpeg_error_jmp {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpeg_error_exit_jmp(j_common_ptr cinfo)
{
    const int saved = errno;
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    // A full disk is reported once a minute by the picture writer.
    const bool full = cinfo->err->msg_code == JERR_FILE_WRITE && nospace_error(saved);
    kestal_log(full ? DBG : ERR, TYPE_ALL, NO_ERRNO, "%s: JPEG library error: %s", __func__, msg);
    errno = saved;
    longjmp(reinterpret_cast<jpeg_error_jmp*>(cinfo->err)->jump, 1);
}

void jpeg_output_message_log(j_common_ptr cinfo)
{
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: JPEG library: %s", __func__, msg);
}

// Memory destination. Once the caller's buffer is full, further output goes to a small
// spill area that is overwritten again and again: the caller's buffer is never passed
// and the library never suspends. `overflow` with spilled bytes means it did not fit.
struct mem_destination_mgr {
    jpeg_destination_mgr pub;
    JOCTET* buf;
    size_t bufsize;
    size_t jpegsize;
    bool overflow;
    size_t spilled; // bytes beyond bufsize, known when compression ends
    JOCTET spill[4096];
};

void mem_init_destination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<mem_destination_mgr*>(cinfo->dest);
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
    auto* dest = reinterpret_cast<mem_destination_mgr*>(cinfo->dest);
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
    auto* dest = reinterpret_cast<mem_destination_mgr*>(cinfo->dest);
    if (dest->overflow) {
        dest->spilled += sizeof(dest->spill) - dest->pub.free_in_buffer;
        dest->jpegsize = dest->spilled == 0 ? dest->bufsize : 0;
    } else {
        dest->jpegsize = dest->bufsize - dest->pub.free_in_buffer;
    }
}

void mem_dest_init(mem_destination_mgr* dest, unsigned char* buf, size_t size)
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

// Where a picture goes: an open file or a memory destination.
struct jpeg_target {
    FILE* file = nullptr;
    mem_destination_mgr* mem = nullptr;
};

// Encodes one frame. `exif` (may be none) is written right after the JFIF header.
// 0 on success, -1 after a library error (logged). No object with a destructor may
// live between the setjmp and the end of this function.
int jpeg_encode(const jpeg_target& target, unsigned char* image, int width, int height,
                bool grey, int quality, const unsigned char* exif, size_t exif_len)
{
    jpeg_compress_struct cinfo;
    jpeg_error_jmp jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpeg_error_exit_jmp;
    jerr.pub.output_message = jpeg_output_message_log;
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

int encode_jpeg_for(context* cnt, const jpeg_target& target, unsigned char* image,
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

// ---------------------------------------------------------------------------
// PPM

inline unsigned char clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)v; }

int put_ppm_bgr24_file(FILE* picture, const unsigned char* image, int width, int height,
                       bool grey)
{
    fprintf(picture, "P6\n");
    fprintf(picture, "%d %d\n", width, height);
    fprintf(picture, "%d\n", 255);
    const size_t ysize = (size_t)width * height;
    const unsigned char* u = image + ysize;
    const unsigned char* v = u + ysize / 4;
    std::vector<unsigned char> row((size_t)width * 3);
    for (int y = 0; y < height; y++) {
        unsigned char* p = row.data();
        for (int x = 0; x < width; x++) {
            int Y = image[(size_t)y * width + x];
            // A grey frame has no chroma planes: neutral chroma.
            int cb = 128, cr = 128;
            if (!grey) {
                size_t ci = (size_t)(y / 2) * (width / 2) + x / 2;
                cb = u[ci];
                cr = v[ci];
            }
            int l = 76283 * Y - 1220528;
            *p++ = clamp255((l + 104595 * cr - 13388160) >> 16);
            *p++ = clamp255((l - 25625 * cb - 53281 * cr + 10099968) >> 16);
            *p++ = clamp255((l + 132252 * cb - 16928256) >> 16);
        }
        if (fwrite(row.data(), 1, row.size(), picture) != row.size())
            return -1;
    }
    return 0;
}

// The writer behind put_picture_fd; 0, or -1 when nothing usable was written.
int write_picture_fd(context* cnt, FILE* picture, unsigned char* image, int quality)
{
    const images& imgs = cnt->imgs;
    if (imgs.picture_type == 1) {
        if (imgs.type != VIDEO_PALETTE_YUV420P && imgs.type != VIDEO_PALETTE_GREY) {
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, imgs.type);
            return -1;
        }
        return put_ppm_bgr24_file(picture, image, imgs.width, imgs.height,
                                  imgs.type == VIDEO_PALETTE_GREY);
    }
    jpeg_target target;
    target.file = picture;
    if (imgs.type == VIDEO_PALETTE_YUV420P)
        return encode_jpeg_for(cnt, target, image, quality, false);
    if (imgs.type == VIDEO_PALETTE_GREY)
        return encode_jpeg_for(cnt, target, image, quality, true);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, imgs.type);
    return -1;
}

// ---------------------------------------------------------------------------
// EXIF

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

void put_picture_fd(context* cnt, FILE* picture, unsigned char* image, int quality)
{
    write_picture_fd(cnt, picture, image, quality);
}

void put_picture(context* cnt, char* file, unsigned char* image, int ftype)
{
    FILE* picture = myfopen(file, "w", 1024 * 1024);
    if (!picture) {
        if (errno == EACCES) {
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO,
                       "%s: Can't write picture to file %s - check access rights to target "
                       "directory\nThread is going to finish due to this fatal error",
                       __func__, file);
            cnt->finish = 1;
            cnt->restart = 0;
            return;
        }
        if (nospace_error(errno)) {
            nospace_skipped(cnt, NOSPACE_PICTURE, __func__, file, errno);
            return;
        }
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Can't write picture to file %s", __func__,
                   file);
        return;
    }
    errno = 0;
    int rc = write_picture_fd(cnt, picture, image, cnt->conf.quality);
    int err = errno;
    if (rc == 0 && fflush(picture) != 0) {
        rc = -1;
        err = errno;
    }
    if (ferror(picture)) {
        rc = -1;
        // What could not be written is dropped, so that the close does not try again.
        __fpurge(picture);
    }
    if (myfclose(picture) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc < 0) {
        // Nothing half-written stays behind under a picture's name.
        unlink(file);
        if (nospace_error(err)) {
            nospace_skipped(cnt, NOSPACE_PICTURE, __func__, file, err);
            return;
        }
        errno = err;
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed writing picture to file %s",
                   __func__, file);
        return;
    }
    nospace_recovered(cnt, NOSPACE_PICTURE);
    event(cnt, EVENT_FILECREATE, nullptr, file, (void*)(long)ftype, nullptr);
}

int put_picture_memory(context* cnt, unsigned char* dest_image, int image_size,
                       unsigned char* image, int quality)
{
    const int type = cnt->imgs.type;
    if (type != VIDEO_PALETTE_YUV420P && type != VIDEO_PALETTE_GREY) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, type);
        return 0;
    }
    mem_destination_mgr dest;
    mem_dest_init(&dest, dest_image, image_size > 0 ? (size_t)image_size : 0);
    jpeg_target target;
    target.mem = &dest;
    if (encode_jpeg_for(cnt, target, image, quality, type == VIDEO_PALETTE_GREY) < 0)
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
// Mask file

unsigned char* get_pgm(FILE* picture, int width, int height)
{
    char line[256];
    if (!fgets(line, 255, picture)) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Could not read from ppm file", __func__);
        return nullptr;
    }
    if (strncmp(line, "P5", 2) != 0) {
        line[strcspn(line, "\r\n")] = '\0';
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: This is not a ppm file, starts with '%s'",
                   __func__, line);
        return nullptr;
    }

    // Skips "#" lines; false when the file ends first.
    auto next_line = [&]() {
        do {
            if (!fgets(line, 255, picture))
                return false;
        } while (line[0] == '#');
        return true;
    };

    if (!next_line())
        return nullptr;
    int x, y;
    if (sscanf(line, "%d %d", &x, &y) != 2) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed reading size in pgm file", __func__);
        return nullptr;
    }
    if (x != width || y != height) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Wrong image size %dx%d should be %dx%d",
                   __func__, x, y, width, height);
        return nullptr;
    }

    if (!next_line())
        return nullptr;
    int maxval;
    if (sscanf(line, "%d", &maxval) != 1 || maxval < 1) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed reading maximum value in pgm file",
                   __func__);
        return nullptr;
    }

    if (width <= 0 || height <= 0)
        return nullptr;
    auto* image = (unsigned char*)mymalloc((size_t)width * height);
    for (int row = 0; row < height; row++) {
        unsigned char* p = image + (size_t)row * width;
        if ((int)fread(p, 1, width, picture) != width)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed reading image data from pgm file",
                       __func__);
        for (int i = 0; i < width; i++)
            p[i] = (unsigned char)((long)p[i] * 255 / maxval);
    }
    return image;
}

void put_fixed_mask(context* cnt, const char* file)
{
    const int width = cnt->imgs.width;
    const int height = cnt->imgs.height;
    FILE* picture = myfopen(file, "w", 1024 * 1024);
    if (!picture) {
        if (errno == EACCES)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO,
                       "%s: can't write mask file %s - check access rights to target directory",
                       __func__, file);
        else
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: can't write mask file %s", __func__, file);
        return;
    }
    std::vector<unsigned char> blank;
    unsigned char* src = cnt->imgs.out;
    if (src) {
        memset(src, 255, (size_t)width * height);
    } else {
        blank.assign((size_t)width * height, 255);
        src = blank.data();
    }
    fprintf(picture, "P5\n");
    fprintf(picture, "%d %d\n", width, height);
    fprintf(picture, "%d\n", 255);
    int rows = width > 0 ? (int)fwrite(src, width, height, picture) : 0;
    if (myfclose(picture) != 0)
        rows = -1;
    if (rows != height)
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed writing default mask as pgm file",
                   __func__);
    else
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: Creating empty mask %s\nPlease edit this file and re-run kestal to "
                   "enable mask feature",
                   __func__, cnt->conf.mask_file ? cnt->conf.mask_file : file);
}

// ---------------------------------------------------------------------------
// Preview picture

void preview_save(context* cnt)
{
    image_data* preview = &cnt->imgs.preview_image;
    if (preview->diffs == 0 || !preview->image)
        return;

    image_data* saved_current = cnt->current_image;
    cnt->current_image = preview;

    const char* ext = imageext(cnt);
    char filename[4096 + 16];
    const bool movie_running =
        cnt->ffmpeg_output != nullptr || (cnt->conf.useextpipe && cnt->extpipe_open);
    const char* imagepath = cnt->conf.imagepath;
    if (movie_running && imagepath && strcmp(imagepath, "preview") == 0) {
        if (cnt->conf.useextpipe && cnt->extpipe_open) {
            snprintf(filename, sizeof(filename), "%s.%s", cnt->extpipefilename, ext);
        } else {
            size_t len = strlen(cnt->newfilename);
            size_t keep = len > 3 ? len - 3 : 0;
            snprintf(filename, sizeof(filename), "%.*s%s", (int)keep, cnt->newfilename, ext);
        }
    } else {
        kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: different filename or picture only!", __func__);
        char name[4096];
        mystrftime(cnt, name, sizeof(name), imagepath ? imagepath : "%v-%Y%m%d%H%M%S-%q",
                   &preview->timestamp_tm, nullptr, 0);
        snprintf(filename, sizeof(filename), "%s/%s.%s",
                 cnt->conf.filepath ? cnt->conf.filepath : ".", name, ext);
    }
    put_picture(cnt, filename, preview->image, FILETYPE_PICTURE);
    cnt->current_image = saved_current;
}

// ---------------------------------------------------------------------------
// Debug overlays

namespace {

// Marks `out` where `marked(i)` holds for pixel i: chroma of every 2x2 block with a
// marked pixel gets (cb, cr), the marked pixels' luma becomes 0.
template <class Marked>
void overlay(context* cnt, unsigned char* out, unsigned char cb, unsigned char cr,
             Marked marked)
{
    if (out == cnt->imgs.out)
        cnt->imgs.out_chroma_grey = false;
    const int width = cnt->imgs.width;
    const int height = cnt->imgs.height;
    const size_t ysize = (size_t)width * height;
    unsigned char* u = out + ysize;
    unsigned char* v = u + ysize / 4;
    for (int y = 0; y + 1 < height; y += 2) {
        for (int x = 0; x + 1 < width; x += 2) {
            size_t i = (size_t)y * width + x;
            if (marked(i) || marked(i + 1) || marked(i + width) || marked(i + width + 1)) {
                size_t ci = (size_t)(y / 2) * (width / 2) + x / 2;
                u[ci] = cb;
                v[ci] = cr;
            }
        }
    }
    for (size_t i = 0; i < ysize; i++)
        if (marked(i))
            out[i] = 0;
}

} // namespace

void overlay_smartmask(context* cnt, unsigned char* out)
{
    const unsigned char* sm = cnt->imgs.smartmask_final;
    if (!sm)
        return;
    overlay(cnt, out, 128, 255, [sm](size_t i) { return sm[i] == 0; });
}

void overlay_fixed_mask(context* cnt, unsigned char* out)
{
    const unsigned char* mask = cnt->imgs.mask;
    if (!mask)
        return;
    overlay(cnt, out, 0, 0, [mask](size_t i) { return mask[i] == 0; });
}

void overlay_largest_label(context* cnt, unsigned char* out)
{
    const int* labels = cnt->imgs.labels;
    if (!labels)
        return;
    overlay(cnt, out, 255, 128, [labels](size_t i) { return (labels[i] & 32768) != 0; });
}
