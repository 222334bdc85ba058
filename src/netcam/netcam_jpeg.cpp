// JPEG decoding of network camera pictures. The functions that own a decompressor arm
// its jump target; they and everything they call into libjpeg hold no objects with
// destructors: a jump leaves their frames without unwinding.
#include "netcam/netcam_jpeg.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <jerror.h>

#include "alg/rotate.h"
#include "base/helpers.h"
#include "base/jpeg_codec.h"
#include "base/logger.h"
#include "camera/camera_limits.h"
#include "camera/context.h"

// ---- libjpeg glue ----

// The picture is complete in memory: reading past its end fails the decode.
static void netcam_fill_input_buffer(j_decompress_ptr cinfo)
{
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Not enough data from netcam.", __func__);
    ERREXIT(cinfo, JERR_INPUT_EOF);
}

static void netcam_output_message(j_common_ptr cinfo)
{
    netcam_context* netcam = (netcam_context*)cinfo->client_data;
    if (cinfo->err->msg_code == JWRN_NOT_SEQUENTIAL && !netcam->netcam_tolerant_check)
        netcam->jpeg_error |= NETCAM_JPEG_CORRUPT;
    char buffer[JMSG_LENGTH_MAX];
    jpeg_fail_text(cinfo, buffer);
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: %s", __func__, buffer);
}

// Every warning reaches output_message (the library's own filter shows only the first
// of a picture, which could hide the corrupt-picture warning behind another one).
static void netcam_emit_message(j_common_ptr cinfo, int msg_level)
{
    if (msg_level < 0 || cinfo->err->trace_level >= msg_level)
        netcam_output_message(cinfo);
}

// Before the jump back to the decompressor's owner.
static void netcam_error_exit(j_common_ptr cinfo)
{
    netcam_context* netcam = (netcam_context*)cinfo->client_data;
    netcam_output_message(cinfo);
    netcam->jpeg_error |= NETCAM_JPEG_FATAL;
    jpeg_destroy(cinfo);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: netcam->jpeg_error %d", __func__, netcam->jpeg_error);
}

// One decompression: the decompressor, its error manager (whose jump the function
// that holds this arms) and its source.
struct netcam_decompress {
    struct jpeg_decompress_struct cinfo;
    jpeg_fail jerr;
    jpeg_memory_source src;
};

// ---- decompression ----

// Whether the picture can be read as raw 4:2:0 planes straight into the frame: the
// common camera layout (Y 2x2, Cb and Cr 1x1) at a size of whole 16x16 blocks. Such a
// picture's chroma is exactly the frame's, with no upsampling and picking in between.
static bool netcam_raw_420(j_decompress_ptr cinfo)
{
    if (cinfo->num_components != 3 || cinfo->jpeg_color_space != JCS_YCbCr)
        return false;
    jpeg_component_info* c = cinfo->comp_info;
    if (c[0].h_samp_factor != 2 || c[0].v_samp_factor != 2 || c[1].h_samp_factor != 1 ||
        c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1)
        return false;
    return cinfo->image_width % 16 == 0 && cinfo->image_height % 16 == 0;
}

// Whether the picture whose header cinfo has read may be decompressed: a frame of a
// measured camera must have the camera's size; any other picture a size within the
// bounds of a camera's picture.
static bool netcam_size_acceptable(const netcam_context* netcam, j_decompress_ptr cinfo,
                                   bool for_frame)
{
    if (for_frame && netcam->width)
        return cinfo->image_width == netcam->width && cinfo->image_height == netcam->height;
    char why[160];
    return camera_size_check(cinfo->image_width, cinfo->image_height, why, sizeof(why)) == 0;
}

// Takes the newest picture into jpegbuf and starts its decompression; 0, the
// jpeg_error bits, or NETCAM_NO_NEW_PICTURE (*created stays false then).
static int netcam_init_jpeg(netcam_context* netcam, netcam_decompress* d, bool* created,
                            bool for_frame, bool take = true)
{
    j_decompress_ptr cinfo = &d->cinfo;
    *created = false;
    if (take) {
        const int taken = netcam_take_newest(netcam, 500);
        if (!taken) {
            netcam_log_limited(&netcam->log_frames, WRN, NO_ERRNO,
                               "%s: no new pic, no signal rcvd", __func__);
            return NETCAM_NO_NEW_PICTURE;
        }
        if (taken == 2)
            kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: ***new pic delay successful***", __func__);
        if (for_frame) {
            // the turn's clock starts here: the wait above is not work, the decode is
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            netcam->picture_taken_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
        }
    }
    // Logged from the buffer now owned here: `latest` belongs to the exchange.
    if (for_frame)
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: processing jpeg image - content length %d",
                   "netcam_proc_jpeg", netcam->jpegbuf->content_length);

    netcam->jpeg_error = 0;
    cinfo->err = jpeg_fail_init(&d->jerr, netcam_emit_message, netcam_error_exit);
    cinfo->client_data = netcam;
    jpeg_create_decompress(cinfo);
    *created = true;

    jpeg_memory_src(cinfo, &d->src, (const unsigned char*)netcam->jpegbuf->ptr,
                    netcam->jpegbuf->used, netcam_fill_input_buffer);
    jpeg_read_header(cinfo, TRUE);
    // A header may claim any size up to 65500x65500. Nothing is sized from it, not
    // even the library's own buffers (start_decompress allocates them, for a
    // progressive picture the whole image's), unless it is the camera's size (a frame)
    // or one a camera may have (the first picture).
    if (!netcam_size_acceptable(netcam, cinfo, for_frame)) {
        netcam->jpeg_error |= NETCAM_JPEG_SIZE;
        return netcam->jpeg_error;
    }
    cinfo->out_color_space = JCS_YCbCr;
    cinfo->raw_data_out = (for_frame && netcam_raw_420(cinfo)) ? TRUE : FALSE;
    jpeg_start_decompress(cinfo);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: jpeg_error %d", __func__, netcam->jpeg_error);
    return netcam->jpeg_error;
}

int netcam_get_dimensions(netcam_context* netcam)
{
    netcam_decompress d;
    if (setjmp(d.jerr.jump))
        return -1; // the decompressor is gone with the error
    bool created;
    int ret = netcam_init_jpeg(netcam, &d, &created, false);
    if (created) {
        // The picture's own size (the output size too: there is no scaling), also when
        // it is beyond the bounds, for the start's message.
        netcam->width = d.cinfo.image_width;
        netcam->height = d.cinfo.image_height;
        netcam->JFIF_marker = d.cinfo.saw_JFIF_marker;
        jpeg_destroy_decompress(&d.cinfo);
    }
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: JFIF_marker %s PRESENT ret %d", __func__,
               netcam->JFIF_marker ? "IS" : "NOT", ret);
    return ret;
}

// Raw planes: Y in rows of 16, Cb and Cr in rows of 8, written straight into the frame.
static void netcam_read_raw(j_decompress_ptr cinfo, unsigned char* image, int width, int height)
{
    unsigned char* y = image;
    unsigned char* u = image + width * height;
    unsigned char* v = u + width * height / 4;
    JSAMPROW yrows[16], urows[8], vrows[8];
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    while ((int)cinfo->output_scanline < height) {
        int line = (int)cinfo->output_scanline;
        for (int i = 0; i < 16; i++)
            yrows[i] = y + (size_t)(line + i) * width;
        for (int i = 0; i < 8; i++) {
            urows[i] = u + (size_t)(line / 2 + i) * (width / 2);
            vrows[i] = v + (size_t)(line / 2 + i) * (width / 2);
        }
        if (jpeg_read_raw_data(cinfo, planes, 16) == 0)
            break;
    }
}

// Scanlines of Y, Cb, Cr samples: Y copied, chroma picked from the odd pixel of every
// pair on every line (the odd line's value is the one that stays).
static void netcam_read_scanlines(j_decompress_ptr cinfo, unsigned char* image, int width,
                                  int height)
{
    unsigned char* pY = image;
    unsigned char* pU = image + width * height;
    unsigned char* pV = pU + (width * height) / 4;
    JSAMPARRAY line = (*cinfo->mem->alloc_sarray)((j_common_ptr)cinfo, JPOOL_IMAGE,
                                                  width * cinfo->output_components, 1);
    int linenum = 0;
    while (cinfo->output_scanline < cinfo->output_height) {
        jpeg_read_scanlines(cinfo, line, 1);
        const JSAMPLE* s = line[0];
        for (int x = 0; x < width; x++, s += 3) {
            pY[x] = s[0];
            if (x & 1) {
                pU[x / 2] = s[1];
                pV[x / 2] = s[2];
            }
        }
        if (linenum & 1) {
            pU += width / 2;
            pV += width / 2;
        }
        pY += width;
        linenum++;
    }
}

static int netcam_decode(netcam_context* netcam, unsigned char* image, bool take)
{
    netcam_decompress d;
    if (setjmp(d.jerr.jump))
        return NETCAM_BAD_PICTURE; // the decompressor is gone with the error
    j_decompress_ptr cinfo = &d.cinfo;
    bool created;
    static const char* const fn = "netcam_proc_jpeg"; // the step this stands for
    int ret = netcam_init_jpeg(netcam, &d, &created, true, take);
    if (!created) {
        // NETCAM_NO_NEW_PICTURE: no picture taken, no bits to read
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: ret %d", fn, ret);
        return ret;
    }
    if (ret != 0) {
        // A picture found corrupt in its header is that, whatever size it claims.
        if ((ret & NETCAM_JPEG_SIZE) && !(ret & NETCAM_JPEG_CORRUPT)) {
            if (netcam->width)
                kestal_log(ERR, TYPE_NET, NO_ERRNO,
                           "%s: Camera width/height mismatch with JPEG image - expected "
                           "%dx%d, JPEG %dx%d",
                           fn, netcam->width, netcam->height, cinfo->image_width,
                           cinfo->image_height);
            jpeg_destroy_decompress(cinfo);
            return netcam->width ? NETCAM_SIZE_CHANGED : NETCAM_BAD_PICTURE;
        }
        ret &= ~NETCAM_JPEG_SIZE;
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: ret %d", fn, ret);
        jpeg_destroy_decompress(cinfo);
        return ret;
    }
    // The frame's chroma planes hold whole 2x2 blocks (start-up accepts only sizes of
    // whole 8x8 blocks; this guards callers that skip it).
    if ((cinfo->output_width | cinfo->output_height) & 1) {
        jpeg_destroy_decompress(cinfo);
        return NETCAM_BAD_PICTURE;
    }
    if (cinfo->output_components != 3 && !cinfo->raw_data_out) {
        // Only a YCbCr picture has the three samples per pixel the frame is made from.
        jpeg_destroy_decompress(cinfo);
        return NETCAM_BAD_PICTURE;
    }

    int width = (int)cinfo->output_width, height = (int)cinfo->output_height;
    if (cinfo->raw_data_out)
        netcam_read_raw(cinfo, image, width, height);
    else
        netcam_read_scanlines(cinfo, image, width, height);
    jpeg_finish_decompress(cinfo);
    jpeg_destroy_decompress(cinfo);

    context* cnt = netcam->cnt;
    if (cnt && cnt->rotate_data.degrees > 0)
        rotate_map(cnt, image);

    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: jpeg_error %d", fn, netcam->jpeg_error);
    if (netcam->jpeg_error) {
        kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: ret %d retval %d", fn, netcam->jpeg_error,
                   NETCAM_BAD_PICTURE);
        return NETCAM_BAD_PICTURE;
    }
    return 0;
}

int netcam_proc_jpeg(netcam_context* netcam, unsigned char* image)
{
    return netcam_decode(netcam, image, true);
}

int netcam_proc_held_jpeg(netcam_context* netcam, unsigned char* image)
{
    return netcam_decode(netcam, image, false);
}

int netcam_next_jpeg(capture_ctx* c, context*, unsigned char* image)
{
    netcam_context* netcam = c->netcam;
    pthread_mutex_lock(&netcam->mutex);
    size_t used = netcam->latest->used;
    if (used && (netcam_source(netcam)->flags & CAPTURE_ON_REQUEST)) {
        netcam->start_capture = 1;
        pthread_cond_signal(&netcam->cap_cond);
    }
    pthread_mutex_unlock(&netcam->mutex);
    if (!used) {
        netcam_log_limited(&netcam->log_frames, WRN, NO_ERRNO,
                           "%s: called with no data in buffer", "netcam_next");
        return NETCAM_NO_NEW_PICTURE;
    }
    return netcam_proc_jpeg(netcam, image);
}

void netcam_fix_jpeg_header(netcam_context* netcam)
{
    netcam_buff_ptr buff = netcam->receiving;
    if (buff->used < 2)
        return;
    for (size_t i = 0; i + 1 < buff->used; i++) {
        if ((unsigned char)buff->ptr[i] == 0xFF && (unsigned char)buff->ptr[i + 1] == 0xD8) {
            if (i > 0) {
                memmove(buff->ptr, buff->ptr + i, buff->used - i);
                buff->used -= i;
            }
            return;
        }
    }
}
