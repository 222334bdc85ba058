/*
 * Helpers with which the event tests check what was written: JPEG decoding in memory or from a
 * file, the raw Exif segment, single tags through exiftool, and a file's lines. Decoding a file
 * reads it whole and hands the bytes to the memory decoder. Damaged input comes back as a result
 * and does not end the test program.
 */
#include "event_fixture.h"

#include <setjmp.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <jpeglib.h>

#include "test_util.h"

namespace evt {

namespace {
struct err_jmp {
    // Must stay the first member: on_error casts the pointer libjpeg holds to this one back to the
    // whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// libjpeg's error_exit must not return, and its default ends the process; the jump lands in
// decode_jpeg's setjmp branch.
void on_error(j_common_ptr cinfo) { longjmp(((err_jmp*)cinfo->err)->jump, 1); }
void no_message(j_common_ptr) {}
} // namespace

bool decode_jpeg(const unsigned char* data, size_t size, decoded* out)
{
    jpeg_decompress_struct cinfo;
    err_jmp jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = on_error;
    jerr.pub.output_message = no_message;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->components = cinfo.output_components;
    // The output size is known only after jpeg_start_decompress.
    out->pixels.assign((size_t)out->width * out->height * out->components, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->pixels.data() +
                       (size_t)cinfo.output_scanline * out->width * out->components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // A truncated stream only warns; count warnings as failure.
    bool ok = jerr.pub.num_warnings == 0;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

std::vector<unsigned char> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

bool decode_jpeg_file(const std::string& path, decoded* out)
{
    auto bytes = read_bytes(path);
    return !bytes.empty() && decode_jpeg(bytes.data(), bytes.size(), out);
}

std::vector<unsigned char> exif_segment(const std::vector<unsigned char>& jpeg)
{
    // Skips the two-byte start-of-image marker.
    size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        int marker = jpeg[i + 1];
        size_t len = (size_t)jpeg[i + 2] << 8 | jpeg[i + 3];
        // Compressed scan data follows this marker, so the walk over segments ends here.
        if (marker == 0xDA)
            break;
        // The length counts its own two bytes, so 8 is the least that holds them and the six-byte
        // "Exif" signature.
        if (marker == 0xE1 && i + 2 + len <= jpeg.size() && len >= 8 &&
            memcmp(&jpeg[i + 4], "Exif\0\0", 6) == 0)
            return std::vector<unsigned char>(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len);
        // The marker's two bytes are not in the length: a segment at 2 with length 16 puts the
        // next at 20.
        i += 2 + len;
    }
    return {};
}

std::string exiftool_tag(const std::string& path, const std::string& tag)
{
    std::string out;
    kt::run_command("exiftool -s -s -s -" + tag + " '" + path + "'", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(kt::read_file(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

} // namespace evt
