/*
 * Writes a camera's still images (JPEG or PPM pictures, a blank PGM mask), reads masks back, and
 * paints masks and labels over a frame. Saved pictures, previews included, pass through
 * put_picture_as: it opens the file below the camera's folder, has write_picture_fd encode into
 * it, and announces it with EVENT_FILECREATE only once it is flushed, closed and in place. On a
 * failed write the output is removed. Errors that would recur at every frame go to
 * nospace_skipped, and the next picture written ends that series.
 */
#include "event/picture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <stdio_ext.h>

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/jpeg_codec.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "camera/frame_jpeg.h"
#include "camera/mystrftime.h"
#include "event/event.h"
#include "event/nospace.h"
#include "event/recorder.h"

namespace {

// ---------------------------------------------------------------------------
// PPM

inline unsigned char clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)v; }

// Converts planar 4:2:0 YUV to the red, green, blue byte order of P6 in fixed point: the factors
// are scaled by 65536, and 1220528 is 16 * 76283, the black level. With neutral chroma of 128 the
// chroma terms cancel exactly, so Y = 16 gives 0 and Y = 235 gives 254 in all three channels.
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
                // One chroma sample serves a 2x2 block: at width 640, pixel x = 5, y = 3 reads
                // sample 1 * 320 + 2 = 322, as do its three neighbours in the block.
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

// Whether a picture at `quality` may be the frame the stream sends next (or has just
// sent) at the same quality: then one encode serves both (jpeg_encode_kept).
bool shared_with_stream(const context* cnt, int quality)
{
    // The client count is only a hint, so a relaxed load is enough: a stale value changes which
    // encoding path is taken, not the quality of the picture.
    return cnt->stream.clients.socket >= 0 && cnt->conf.stream_quality == quality &&
           metrics_camera(cnt->threadnr)->stream_clients.load(std::memory_order_relaxed) > 0;
}

// The writer behind put_picture_fd; 0, or -1 when nothing usable was written.
int write_picture_fd(context* cnt, const image_data* frame, FILE* picture, unsigned char* image,
                     int quality)
{
    const images& imgs = cnt->imgs;
    // Type 1 is PPM, every other type JPEG. The PPM writer reads the planes directly, so a palette
    // with another layout has to be refused before it.
    if (imgs.picture_type == 1) {
        if (imgs.type != VIDEO_PALETTE_YUV420P && imgs.type != VIDEO_PALETTE_GREY) {
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, imgs.type);
            return -1;
        }
        return put_ppm_bgr24_file(picture, image, imgs.width, imgs.height,
                                  imgs.type == VIDEO_PALETTE_GREY);
    }
    if ((imgs.type == VIDEO_PALETTE_YUV420P || imgs.type == VIDEO_PALETTE_GREY) &&
        shared_with_stream(cnt, quality)) {
        const unsigned char* jpeg = nullptr;
        const size_t n = jpeg_encode_kept(cnt, frame, image, quality, &jpeg);
        // A short write ends here with -1. Going on to the encoder below would append a second
        // JPEG to the bytes already in the file.
        if (n > 0)
            return fwrite(jpeg, 1, n, picture) == n ? 0 : -1;
        // not kept (too large for the memory): encoded into the file as usual
    }
    jpeg_target target;
    target.file = picture;
    if (imgs.type == VIDEO_PALETTE_YUV420P)
        return jpeg_encode_frame(cnt, frame, target, image, quality, false);
    if (imgs.type == VIDEO_PALETTE_GREY)
        return jpeg_encode_frame(cnt, frame, target, image, quality, true);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unknow image type %d", __func__, imgs.type);
    return -1;
}

} // namespace

void put_picture_fd(context* cnt, const image_data* frame, FILE* picture, unsigned char* image,
                    int quality)
{
    // The result is dropped, and the stream is neither flushed nor closed here: both stay with the
    // caller.
    write_picture_fd(cnt, frame, picture, image, quality);
}

namespace {

// The folder that the camera's files are made below.
const char* picture_top(const context* cnt)
{
    return is_set(cnt->conf.filepath) ? (const char*)cnt->conf.filepath : ".";
}

} // namespace

int put_picture_as(context* cnt, const image_data* frame, char* file, size_t size,
                   unsigned char* image, int ftype, picture_naming how)
{
    // Returns 0 when the picture is complete under its name, otherwise -1. For PICTURE_NEW, `file`
    // must be a writable buffer of `size` bytes, since another name may be tried when the first is
    // taken; the messages, the unlink and the event below then use the name it holds.
    const char* top = picture_top(cnt);
    below_swap swap;
    int fd = how == PICTURE_REPLACE ? below_swap_open(top, file, &swap)
                                    : below_create_unique(top, file, size);
    FILE* picture = fd >= 0 ? myfdopen(fd, "w", 1024 * 1024) : nullptr;
    if (!picture) {
        // The branches from here on read errno as the failed open left it, so no other call may
        // come between the two.
        if (errno == ELOOP || (errno == EEXIST && how == PICTURE_NEW))
            return -1; // a link in the way, or every name taken: logged, bounded
        if (errno == EACCES) {
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO,
                       "%s: Can't write picture to file %s - check access rights to target "
                       "directory\nThread is going to finish due to this fatal error",
                       "put_picture", file);
            cnt->finish = 1;
            cnt->restart = 0;
            return -1;
        }
        // A full disk, or any other failure (a file where the folder should be, a
        // read-only file system), comes back at every frame: reported once a minute.
        nospace_skipped(cnt, NOSPACE_PICTURE, "put_picture", file, errno);
        return -1;
    }
    // Cleared so that a failure which sets no errno is not reported with a leftover one: a stale
    // ENOSPC would pass for a full disk below.
    errno = 0;
    int rc = write_picture_fd(cnt, frame, picture, image, cnt->conf.quality);
    int err = errno;
    // Part or all of the picture may still sit in the stdio buffer. Flushing here brings out a
    // full disk while its errno can be kept in err, before later calls overwrite it.
    if (rc == 0 && fflush(picture) != 0) {
        rc = -1;
        err = errno;
    }
    // The stream's error flag stays set, so this also catches a write that failed during encoding
    // without the encoder returning an error.
    if (ferror(picture)) {
        rc = -1;
        // What could not be written is dropped, so that the close does not try again.
        __fpurge(picture);
    }
    // The close comes first in the condition, so the stream is closed on the failure path too;
    // testing rc after it keeps the first error in err.
    if (myfclose(picture) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    // Committed only after a clean flush and close, so a failed write does not take the place of
    // the earlier picture. If the commit itself fails, the discard below follows.
    if (rc == 0 && how == PICTURE_REPLACE && below_swap_commit(&swap) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc < 0) {
        // Nothing half-written stays behind under a picture's name.
        if (how == PICTURE_REPLACE)
            below_swap_discard(&swap);
        else
            below_unlink(top, file);
        if (nospace_error(err)) {
            nospace_skipped(cnt, NOSPACE_PICTURE, "put_picture", file, err);
            return -1;
        }
        // The removal above may have changed errno, and SHOW_ERRNO logs its current value, so the
        // saved error is put back first.
        errno = err;
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed writing picture to file %s",
                   "put_picture", file);
        return -1;
    }
    nospace_recovered(cnt, NOSPACE_PICTURE);
    // Raised last, when the file is closed and in place, so that handlers find a whole picture.
    // The file type travels as an integer inside the pointer argument.
    event(cnt, EVENT_FILECREATE, frame, nullptr, file, (void*)(long)ftype, nullptr);
    return 0;
}

void put_picture(context* cnt, const image_data* frame, char* file, unsigned char* image,
                 int ftype)
{
    // A copy, because put_picture_as may alter the name it is given: the caller's string stays as
    // it was, and the caller learns neither the name used nor the result. The 16 extra bytes leave
    // room for a suffix.
    char name[4096 + 16];
    snprintf(name, sizeof name, "%s", file);
    put_picture_as(cnt, frame, name, sizeof name, image, ftype, PICTURE_NEW);
}

// ---------------------------------------------------------------------------
// Mask file

unsigned char* get_pgm(FILE* picture, int width, int height)
{
    // The header is read line by line: magic, size and maximum value need a line each, with "#"
    // lines allowed in between. "P5 640 480" on one line fails, as the size is looked for on the
    // next. The image returned comes from mymalloc and belongs to the caller.
    char line[256];
    if (!fgets(line, 255, picture)) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Could not read from ppm file", __func__);
        return nullptr;
    }
    if (strncmp(line, "P5", 2) != 0) {
        // Cut at the line break, so that the quoted text does not split the log message.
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
    // The mask is used pixel for pixel against the frame and is not scaled, so both sides must
    // match exactly.
    if (x != width || y != height) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Wrong image size %dx%d should be %dx%d",
                   __func__, x, y, width, height);
        return nullptr;
    }

    if (!next_line())
        return nullptr;
    int maxval;
    // maxval is the divisor of the scaling below, so 0 has to be refused here.
    if (sscanf(line, "%d", &maxval) != 1 || maxval < 1) {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed reading maximum value in pgm file",
                   __func__);
        return nullptr;
    }

    // The file may state the same unusable size as the caller; a negative factor would become a
    // huge size_t in the allocation.
    if (width <= 0 || height <= 0)
        return nullptr;
    auto* image = (unsigned char*)mymalloc((size_t)width * height);
    for (int row = 0; row < height; row++) {
        unsigned char* p = image + (size_t)row * width;
        if ((int)fread(p, 1, width, picture) != width)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Failed reading image data from pgm file",
                       __func__);
        // Stretches the samples to 0..255: with a maxval of 15, a sample of 15 becomes 255 and 7
        // becomes 7 * 255 / 15 = 119. The product is formed before the division, which would
        // otherwise round nearly everything to 0.
        for (int i = 0; i < width; i++)
            p[i] = (unsigned char)((long)p[i] * 255 / maxval);
    }
    return image;
}

void put_fixed_mask(context* cnt, const char* file)
{
    const int width = cnt->imgs.width;
    const int height = cnt->imgs.height;
    // Made only where there is none: an unreadable mask of the user's is not truncated.
    int fd = below_open(nullptr, file, BELOW_NEW);
    FILE* picture = fd >= 0 ? myfdopen(fd, "w", 1024 * 1024) : nullptr;
    if (!picture) {
        if (errno == ELOOP)
            return; // logged
        if (errno == EACCES)
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO,
                       "%s: can't write mask file %s - check access rights to target directory",
                       __func__, file);
        else
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: can't write mask file %s", __func__, file);
        return;
    }
    std::vector<unsigned char> blank;
    // The output frame, if there is one, serves as scratch space and loses its luma to the blank
    // mask. The mask is 255 throughout, which masks nothing: overlay_fixed_mask marks only zeros.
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
    // With a row as the item size, fwrite returns the whole rows written, to be compared with
    // height. A failed close sets -1, which no valid height equals, so data lost at the close
    // counts as a failure too.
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
    outputs_state& out = cnt->outputs;
    image_data* preview = &cnt->imgs.preview_image;
    // Without a stored frame, or with one of zero diffs, there is no preview to save.
    if (preview->diffs == 0 || !preview->image)
        return;

    const char* ext = imageext(cnt);
    char filename[4096 + 16];
    const bool movie_running = out.ffmpeg_output != nullptr || recorder_movie_running(cnt) ||
                               (cnt->conf.useextpipe && out.extpipe_open);
    const char* imagepath = cnt->conf.imagepath;
    // An imagepath of exactly "preview" is a keyword, not a pattern: the picture takes the name of
    // the running movie. With no movie to borrow from, the word goes through mystrftime like any
    // other pattern.
    if (movie_running && imagepath && strcmp(imagepath, "preview") == 0) {
        if (cnt->conf.useextpipe && out.extpipe_open) {
            snprintf(filename, sizeof(filename), "%s.%s", out.extpipefilename, ext);
        } else {
            size_t len = strlen(out.newfilename);
            // The last three characters are taken for the movie's extension and the dot is kept:
            // "01-event.mkv" with ext "jpg" gives "01-event.jpg". The pipe's name above gets a dot
            // and extension added instead. A name of three characters or fewer keeps nothing.
            size_t keep = len > 3 ? len - 3 : 0;
            snprintf(filename, sizeof(filename), "%.*s%s", (int)keep, out.newfilename, ext);
        }
    } else {
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: different filename or picture only!", __func__);
        char name[4096];
        // Formatted with the preview frame's own time, so the name tells when the frame was taken,
        // not when it is saved.
        mystrftime(cnt, preview, name, sizeof(name),
                   imagepath ? imagepath : "%v-%Y%m%d%H%M%S-%q", &preview->timestamp_tm,
                   nullptr, 0);
        snprintf(filename, sizeof(filename), "%s/%s.%s",
                 cnt->conf.filepath ? cnt->conf.filepath : ".", name, ext);
    }
    put_picture(cnt, preview, filename, preview->image, FILETYPE_PICTURE);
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
    // Colours are about to go into the chroma planes, so imgs.out may no longer be marked as
    // having grey ones. The flag concerns that buffer alone.
    if (out == cnt->imgs.out)
        cnt->imgs.out_chroma_grey = false;
    const int width = cnt->imgs.width;
    const int height = cnt->imgs.height;
    const size_t ysize = (size_t)width * height;
    unsigned char* u = out + ysize;
    unsigned char* v = u + ysize / 4;
    // The bounds keep i + width + 1 inside the plane. With an odd size the last row or column gets
    // no colour, but the luma pass below still blackens its marked pixels.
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

// Marks the pixels where the smart mask is 0 in red: luma 0 with (128, 255) comes out as RGB (184,
// 0, 0) by the formula of the PPM writer. Without a mask the frame stays untouched.
void overlay_smartmask(context* cnt, unsigned char* out)
{
    const unsigned char* sm = cnt->imgs.smartmask_final;
    if (!sm)
        return;
    overlay(cnt, out, 128, 255, [sm](size_t i) { return sm[i] == 0; });
}

// Marks the pixels that the fixed mask blocks out entirely (value 0) in green: luma 0 with both
// chroma values 0 gives RGB (0, 135, 0). Partly masked pixels, such as 100, are not shown.
void overlay_fixed_mask(context* cnt, unsigned char* out)
{
    const unsigned char* mask = cnt->imgs.mask;
    if (!mask)
        return;
    overlay(cnt, out, 0, 0, [mask](size_t i) { return mask[i] == 0; });
}

// Marks the pixels whose label carries the bit 32768 in blue, about RGB (0, 0, 237). Only that bit
// counts, whatever the lower ones hold: 32771 is marked, 3 is not.
void overlay_largest_label(context* cnt, unsigned char* out)
{
    const int* labels = cnt->imgs.labels;
    if (!labels)
        return;
    overlay(cnt, out, 255, 128, [labels](size_t i) { return (labels[i] & 32768) != 0; });
}
