/*
 * Feeds libjpeg from memory, collects its output in memory, and encodes grey or planar YCbCr 4:2:0
 * frames as JPEG. The library reaches this code through callbacks that cast its error, source and
 * destination pointers back to the larger structs that hold them. A library error runs the
 * caller's hook and then jumps to the caller's setjmp, which must therefore be armed before the
 * first library call. jpeg_encode follows that order, and jpeg_encode_memory runs it with a
 * destination that counts the bytes that did not fit.
 */
#include "base/jpeg_codec.h"

#include <errno.h>
#include <string.h>

#include <jerror.h>

#include "base/logger.h"

// ---------------------------------------------------------------------------
// Error manager

namespace {

void fail_emit_message(j_common_ptr cinfo, int msg_level)
{
    auto* fail = reinterpret_cast<jpeg_fail*>(cinfo->err);
    if (msg_level < 0) {
        cinfo->err->num_warnings++;
        // A second count, because libjpeg zeroes num_warnings when it starts an image, while this
        // one is zeroed in jpeg_fail_init.
        fail->warnings++;
    }
    if (fail->on_message)
        fail->on_message(cinfo, msg_level);
}

// Reached only through a library default that bypasses emit_message.
void fail_output_message(j_common_ptr cinfo) { fail_emit_message(cinfo, 0); }

// libjpeg requires that error_exit does not return. The hook runs before the jump, while cinfo
// still holds the message to format.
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
    // Fills in every default first, so the overrides have to follow it. format_message stays the
    // library's own, which jpeg_fail_text calls.
    jpeg_error_mgr* err = jpeg_std_error(&fail->pub);
    err->error_exit = fail_error_exit;
    err->emit_message = fail_emit_message;
    err->output_message = fail_output_message;
    fail->on_message = on_message;
    fail->on_fatal = on_fatal;
    fail->warnings = 0;
    return err;
}

// The array reference makes the compiler check the size, since format_message is given no length.
void jpeg_fail_text(j_common_ptr cinfo, char (&text)[JMSG_LENGTH_MAX])
{
    (*cinfo->err->format_message)(cinfo, text);
}

// ---------------------------------------------------------------------------
// Memory source

namespace {

void mem_init_source(j_decompress_ptr) {}
void mem_term_source(j_decompress_ptr) {}

// Called when the data has run out. If at_end returns, a made-up end-of-image marker is supplied,
// so the decoder finishes with what it has; FALSE would mean suspending to wait for more input.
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
        // With 10 bytes left, a skip of 25 moves on by 10 and leaves none, so the next read goes
        // to mem_fill_input_buffer. A skip of exactly 10 takes the ordinary path below and does
        // not call at_end yet.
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

// Nothing is copied: both `data` and `src` must outlive their use by the decoder.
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
    // libjpeg stores a byte before it checks the free count, so it can't be given an empty buffer;
    // output goes straight to the spill area.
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
    // From here on the output is only counted: the same spill area is handed out again and again,
    // and TRUE lets the encoder run to its end.
    dest->overflow = true;
    dest->pub.next_output_byte = dest->spill;
    dest->pub.free_in_buffer = sizeof(dest->spill);
    return TRUE;
}

// With a bufsize of 1000, a picture of 900 bytes leaves 100 free and gives 900. One of exactly
// 1000 has switched to the spill area but put nothing there, so it still gives 1000. One of 1001
// has spilled a byte and gives 0, meaning it did not fit.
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
    // Formatting and logging may change errno, so it is put back for whoever looks at it after the
    // failure.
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
    // fail_emit_message has already counted this warning, so the first one arrives with
    // num_warnings at 1.
    if (msg_level >= 0 || cinfo->err->num_warnings != 1)
        return;
    char msg[JMSG_LENGTH_MAX];
    jpeg_fail_text(cinfo, msg);
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: JPEG library: %s", __func__, msg);
}

} // namespace

// No object with a destructor may live between the setjmp and the end of this function.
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
    // Clears the struct except for err, so the error manager is set before it and all other fields
    // after it.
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
            // One row per call, and the library advances next_scanline: at width 640, scanline 2
            // starts at byte 1280.
            JSAMPROW row = image + (size_t)cinfo.next_scanline * width;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    } else {
        cinfo.input_components = 3;
        jpeg_set_defaults(&cinfo);
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        // The planes are already YCbCr and subsampled, so the library's colour conversion and
        // downsampling are bypassed. jpeg_set_defaults clears this flag, so it is set afterwards.
        cinfo.raw_data_in = TRUE;
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 2;
        cinfo.comp_info[1].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[2].v_samp_factor = 1;
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.dct_method = JDCT_IFAST;
        // Markers are accepted only between this call and the first image data, hence the place of
        // the exif block.
        jpeg_start_compress(&cinfo, TRUE);
        if (exif && exif_len)
            jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, (unsigned int)exif_len);

        // At 640x480, Y takes 307200 bytes, Cb starts at 307200 and Cr at 384000.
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
                // At height 1080 the last pass has j = 1072: rows 1072 to 1079 are real and the
                // other eight repeat 1079. Chroma likewise stops at row 539.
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
    // Flushes the remaining output and calls mem_term_destination, so jpegsize is valid only after
    // this.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

size_t jpeg_encode_memory(unsigned char* dest, size_t size, unsigned char* image, int width,
                          int height, bool grey, int quality)
{
    jpeg_memory_destination mem;
    jpeg_memory_dest_init(&mem, dest, size);
    jpeg_target target;
    target.mem = &mem;
    if (jpeg_encode(target, image, width, height, grey, quality, nullptr, 0) < 0)
        return 0;
    // Also 0 when the picture did not fit, so callers see one result for that and for a library
    // error.
    return mem.jpegsize;
}
