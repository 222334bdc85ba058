// The JPEG encoder of camera frames: a frame of the camera's size with the EXIF block of
// the frame being handed on, to a file or into memory.
#include "camera/frame_jpeg.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"

namespace {

// Time and motion box of the frame for the EXIF block.
void frame_exif_inputs(const image_data* frame, const struct tm** tm, const coord** box)
{
    *tm = nullptr;
    *box = nullptr;
    if (!frame)
        return;
    *tm = &frame->timestamp_tm;
    // One non-zero side is enough for a box; with both 0 the frame had no motion box and *box
    // stays none.
    if (frame->location.width > 0 || frame->location.height > 0)
        *box = &frame->location;
}

} // namespace

int jpeg_encode_frame(context* cnt, const image_data* frame, const jpeg_target& target,
                      unsigned char* image, int quality, bool grey)
{
    unsigned char exif[EXIF_SEGMENT_MAX];
    size_t exif_len = 0;
    // A grey picture gets no EXIF segment: exif_len stays 0 and the bytes of exif stay unset.
    if (!grey) {
        const struct tm* tm;
        const coord* box;
        frame_exif_inputs(frame, &tm, &box);
        exif_len = put_jpeg_exif(cnt, frame, tm, box, exif, sizeof(exif));
    }
    return jpeg_encode(target, image, cnt->imgs.width, cnt->imgs.height, grey, quality, exif,
                       exif_len);
}

int put_picture_memory(context* cnt, const image_data* frame, unsigned char* dest_image,
                       int image_size, unsigned char* image, int quality)
{
    const int type = cnt->imgs.type;
    if (type != VIDEO_PALETTE_YUV420P && type != VIDEO_PALETTE_GREY) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, type);
        return 0;
    }
    jpeg_memory_destination dest;
    // A size of 0 or below becomes 0 here; a negative int cast straight to size_t would turn into
    // a huge capacity.
    jpeg_memory_dest_init(&dest, dest_image, image_size > 0 ? (size_t)image_size : 0);
    jpeg_target target;
    target.mem = &dest;
    if (jpeg_encode_frame(cnt, frame, target, image, quality, type == VIDEO_PALETTE_GREY) < 0)
        return 0;
    // bufsize + spilled is the length the whole picture would have had, which tells the user how
    // far the buffer falls short.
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
// One encode for the picture files and the stream

struct jpeg_kept {
    std::vector<unsigned char> frame; // the raw frame encoded last
    std::vector<unsigned char> exif;  // its EXIF segment
    std::vector<unsigned char> jpeg;  // room for its JPEG
    // Doubles as the valid mark of the record: it is zeroed before the buffer is overwritten and
    // set again only after a successful encode.
    size_t jpeg_size = 0;             // 0: nothing kept
    int quality = 0;
    bool grey = false;
    long encodes = 0;
};

// Defined here because jpeg_kept is complete only in this file; the delete has to see its vectors
// to release them. A slot never used holds null, which delete ignores.
jpeg_kept_slot::~jpeg_kept_slot() { delete kept; }

size_t jpeg_encode_kept(context* cnt, const image_data* frame, unsigned char* image, int quality,
                        const unsigned char** jpeg)
{
    const images& imgs = cnt->imgs;
    if (imgs.type != VIDEO_PALETTE_YUV420P && imgs.type != VIDEO_PALETTE_GREY) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, imgs.type);
        return 0;
    }
    const bool grey = imgs.type == VIDEO_PALETTE_GREY;
    unsigned char exif[EXIF_SEGMENT_MAX];
    size_t exif_len = 0;
    // The segment is built before the lookup because it is part of the key: the same pixels one
    // second later carry another date and are encoded again.
    if (!grey) {
        const struct tm* tm;
        const coord* box;
        frame_exif_inputs(frame, &tm, &box);
        exif_len = put_jpeg_exif(cnt, frame, tm, box, exif, sizeof(exif));
    }
    if (!cnt->kept_jpeg.kept)
        cnt->kept_jpeg.kept = new jpeg_kept();
    jpeg_kept* k = cnt->kept_jpeg.kept;
    const size_t size = (size_t)imgs.size;
    // The cheap tests come first and the compare of the whole frame last. The equal sizes checked
    // before each memcmp keep it within both buffers, and a segment of length 0 is not compared at
    // all.
    if (k->jpeg_size && k->quality == quality && k->grey == grey && k->frame.size() == size &&
        k->exif.size() == exif_len && (!exif_len || memcmp(k->exif.data(), exif, exif_len) == 0) &&
        memcmp(k->frame.data(), image, size) == 0) {
        *jpeg = k->jpeg.data();
        return k->jpeg_size;
    }
    // Room as the stream gives it: a picture somewhat larger than the raw frame (tiny
    // frames, noise at a high quality) still fits. Sized once for the camera's frames.
    k->jpeg_size = 0;
    // For 640x480 in 4:2:0 the frame has 460800 bytes and the room is 460800 + 230400 + 4096 =
    // 695296.
    k->jpeg.resize(size + size / 2 + 4096);
    jpeg_memory_destination dest;
    jpeg_memory_dest_init(&dest, k->jpeg.data(), k->jpeg.size());
    jpeg_target target;
    target.mem = &dest;
    // On this way out jpeg_size is still 0, so the next call encodes afresh, and *jpeg has not
    // been set.
    if (jpeg_encode(target, image, imgs.width, imgs.height, grey, quality, exif, exif_len) < 0 ||
        dest.jpegsize == 0)
        return 0;
    // The key is copied only once the JPEG exists, so that frame, segment, quality and jpeg always
    // belong to one encode.
    k->frame.assign(image, image + size);
    k->exif.assign(exif, exif + exif_len);
    k->quality = quality;
    k->grey = grey;
    k->jpeg_size = dest.jpegsize;
    k->encodes++;
    *jpeg = k->jpeg.data();
    return k->jpeg_size;
}

long jpeg_kept_encodes(const context* cnt)
{
    return cnt->kept_jpeg.kept ? cnt->kept_jpeg.kept->encodes : 0;
}

// ---------------------------------------------------------------------------
// EXIF

namespace {

// High byte first, as the "MM" in the TIFF header announces; put_u32 does the same.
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

// Two cursors over one buffer: buf steps through the directories 12 bytes at a time, while
// data_offset moves through the data area behind them, where values of more than 4 bytes go.
struct tiff_writing {
    unsigned char* base; // the TIFF header; every offset counts from here
    unsigned char* buf;  // where the next directory entry goes
    unsigned int data_offset;
};

// Writes tag, type and count and clears the value field. It leaves buf where it is: the caller
// fills the value at buf + 8 and then moves on by 12.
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
        // Values start at a multiple of 4, so an offset of 105 is padded to 108. The 3 bytes that
        // put_jpeg_exif reserves before each text pay for this.
        while (into->data_offset & 3)
            into->base[into->data_offset++] = 0;
        put_u32(into->buf + 8, into->data_offset);
        memcpy(into->base + into->data_offset, str, len);
        into->data_offset += (unsigned)len;
    }
    into->buf += 12;
}

// Four 16-bit numbers make 8 bytes, too many for the value field, so the entry holds their offset.
// The order is centre x, centre y, width, height.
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

size_t put_jpeg_exif(const context* cnt, const image_data* frame, const struct tm* tm,
                     const coord* box, unsigned char* buf, size_t bufsize)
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
    // Without a time a zeroed one is passed, since mystrftime would take a null tm as the current
    // time.
    if (cnt && cnt->conf.exif_text) {
        struct tm zero_tm = {};
        desc_len = mystrftime(cnt, frame, description, sizeof(description),
                              cnt->conf.exif_text, tm ? tm : &zero_tm, nullptr, 0);
    }
    if (!desc_len && !tm && !box)
        return 0;

    const bool exif_dir = tm || box;
    // Entries of the first directory: description, date and time zone, and the pointer to the EXIF
    // directory. With everything present n is 4 and m is 3; m starts at 1 for the version entry.
    const unsigned n = (desc_len ? 1 : 0) + (tm ? 2 : 0) + (exif_dir ? 1 : 0);
    const unsigned m = 1 + (tm ? 1 : 0) + (box ? 1 : 0);
    // Header, directories, padding, description, two dates and the box.
    size_t need = 6 + 8 + (12 * n + 6) + (12 * m + 6) + 3 + desc_len + 3 + 20 + 3 + 20 + 8;
    // The largest case is 167 bytes plus a description of 4095, which makes 4262 and fits in
    // EXIF_SEGMENT_MAX (4352).
    if (bufsize < need)
        return 0;
    memset(buf, 0, need);

    memcpy(buf, "Exif\0\0", 6);
    unsigned char* base = buf + 6;
    memcpy(base, "MM", 2);
    put_u16(base + 2, 42);
    // The first directory starts right behind the 8-byte header. Offsets count from base, not from
    // buf, which is 6 bytes earlier.
    put_u32(base + 4, 8);

    tiff_writing w;
    w.base = base;
    // The data area begins after both directories; with n = 4 and m = 3 that is 8 + 54 + 42 = 104.
    w.data_offset = 8 + (12 * n + 6) + (exif_dir ? 12 * m + 6 : 0);

    // IFD0
    put_u16(base + 8, n);
    w.buf = base + 10;
    // TIFF wants the entries of a directory in ascending tag order, so the order of these blocks,
    // here and in the EXIF directory, must stay.
    if (desc_len)
        put_stringentry(&w, 0x010E, description, desc_len);
    if (tm)
        put_stringentry(&w, 0x0132, datetime, 20);
    // Header 8, entry count 2, n entries of 12 and the closing link of 4: with n = 4 the EXIF
    // directory starts at 62.
    const unsigned exif_ifd = 12 * n + 14;
    if (exif_dir) {
        put_direntry(&w, 0x8769, 4, 1);
        put_u32(w.buf + 8, exif_ifd);
        w.buf += 12;
    }
    if (tm) {
        put_direntry(&w, 0x882A, 8, 1);
        // Only whole hours fit the entry: an offset of 19800 seconds (5:30) gives 5, and -12600
        // gives -3, stored as 0xFFFD.
        long hours = tm->tm_gmtoff / 3600; // truncates towards zero
        put_u16(w.buf + 8, (unsigned)(short)hours & 0xffff);
        w.buf += 12;
    }
    // A link of 0 ends the chain: no further directory follows.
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
    // The end of the data area plus the 6 bytes before base; it can be less than need, which
    // counts the padding at its worst.
    return 6 + w.data_offset;
}
