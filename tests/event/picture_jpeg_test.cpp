// JPEG pictures: files and memory decode again, the memory writer keeps to its buffer,
// the EXIF block reads back with exiftool and byte for byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "camera/frame_jpeg.h"
#include "event/picture.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;
using evt::decoded;

namespace {

// Mean absolute difference between the decoded luma and the source luma.
double luma_error(const decoded& d, const unsigned char* y, int components)
{
    double sum = 0;
    size_t n = (size_t)d.width * d.height;
    for (size_t i = 0; i < n; i++) {
        int v = d.pixels[i * components];
        if (components == 3) // decoded as RGB: approximate luma back
            v = (int)(0.299 * d.pixels[i * 3] + 0.587 * d.pixels[i * 3 + 1] +
                      0.114 * d.pixels[i * 3 + 2]);
        sum += abs(v - y[i]);
    }
    return sum / n;
}

TEST(PictureJpeg, MemoryYuvAndGreyDecode)
{
    for (int type : {VIDEO_PALETTE_YUV420P, VIDEO_PALETTE_GREY}) {
        // 1080 rows: the last chroma block row runs past the plane.
        for (auto [w, h] : {std::pair{640, 480}, std::pair{320, 1080}, std::pair{64, 8}}) {
            camera cam(w, h, type);
            std::vector<unsigned char> buf(cam.cnt->imgs.size + 4096); // headers of tiny frames
            int n = put_picture_memory(cam.cnt, &cam.frame, buf.data(), (int)buf.size(), cam.pixels.data(), 90);
            ASSERT_GT(n, 0) << w << "x" << h << " type " << type;
            decoded d;
            ASSERT_TRUE(evt::decode_jpeg(buf.data(), n, &d));
            EXPECT_EQ(d.width, w);
            EXPECT_EQ(d.height, h);
            EXPECT_EQ(d.components, type == VIDEO_PALETTE_GREY ? 1 : 3);
            EXPECT_LT(luma_error(d, cam.pixels.data(), d.components), 12.0);
            // Grey pictures carry no EXIF block; YUV ones do.
            std::vector<unsigned char> jpeg(buf.begin(), buf.begin() + n);
            EXPECT_EQ(evt::exif_segment(jpeg).empty(), type == VIDEO_PALETTE_GREY);
        }
    }
}

TEST(PictureJpeg, MemoryLimitIsHard)
{
    camera cam(640, 480);
    for (auto& p : cam.pixels) // noise compresses badly
        p = (unsigned char)rand();
    std::vector<unsigned char> big(cam.cnt->imgs.size * 2);
    int full = put_picture_memory(cam.cnt, &cam.frame, big.data(), (int)big.size(), cam.pixels.data(), 90);
    ASSERT_GT(full, 1000);

    // Exactly the size fits; one byte less, or far less, is refused and the bytes after
    // the limit stay untouched.
    for (int limit : {full, full - 1, full / 3, 0}) {
        std::vector<unsigned char> buf(full + 64, 0xAB);
        int n = put_picture_memory(cam.cnt, &cam.frame, buf.data(), limit, cam.pixels.data(), 90);
        if (limit == full) {
            EXPECT_EQ(n, full);
            EXPECT_EQ(0, memcmp(buf.data(), big.data(), full));
        } else {
            EXPECT_EQ(n, 0) << limit;
        }
        for (size_t i = limit; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xAB) << "written past the limit " << limit << " at " << i;
    }
}

TEST(PictureJpeg, UnknownImageType)
{
    camera cam(64, 64);
    cam.cnt->imgs.type = 3;
    unsigned char buf[16];
    EXPECT_EQ(put_picture_memory(cam.cnt, &cam.frame, buf, sizeof(buf), cam.pixels.data(), 50), 0);
}

TEST(PictureJpeg, FileDecodesAndExiftoolReadsExif)
{
    kt::TempDir dir;
    camera cam(320, 240);
    cam.cnt->conf.quality = 85;
    cam.set(cam.cnt->conf.exif_text, "cam %t event %v");
    cam.frame.location.x = 100;
    cam.frame.location.y = 80;
    cam.frame.location.width = 40;
    cam.frame.location.height = 30;
    cam.frame.timestamp_tm.tm_gmtoff = 2 * 3600 + 1800;
    cam.cnt->events.event_nr = 7;
    std::string path = dir.file("sub/dir/pic.jpg"); // directories are created
    put_picture(cam.cnt, &cam.frame, path.data(), cam.pixels.data(), 1);

    decoded d;
    ASSERT_TRUE(evt::decode_jpeg_file(path, &d));
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(evt::exiftool_tag(path, "ImageDescription"), "cam 0 event 07");
    EXPECT_EQ(evt::exiftool_tag(path, "ModifyDate"), "2013:05:04 13:14:15");
    EXPECT_EQ(evt::exiftool_tag(path, "DateTimeOriginal"), "2013:05:04 13:14:15");
    EXPECT_EQ(evt::exiftool_tag(path, "SubjectArea"), "100 80 40 30");
    EXPECT_EQ(evt::exiftool_tag(path, "TimeZoneOffset"), "2");
    EXPECT_EQ(evt::exiftool_tag(path, "ExifVersion"), "0220");
    std::string warn;
    kt::run_command("exiftool -warning -a -s '" + path + "'", &warn);
    EXPECT_EQ(warn.find("Warning"), std::string::npos) << warn;
}

// Reads a big-endian number of the segment (offsets from "Exif").
unsigned be16(const std::vector<unsigned char>& s, size_t at) { return s[at] << 8 | s[at + 1]; }
unsigned long be32(const std::vector<unsigned char>& s, size_t at)
{
    return (unsigned long)be16(s, at) << 16 | be16(s, at + 2);
}

TEST(PictureExif, SnapshotLayoutByteForByte)
{
    camera cam(64, 64);
    struct tm tm = cam.frame.timestamp_tm;
    tm.tm_gmtoff = -5 * 3600;
    std::vector<unsigned char> seg(EXIF_SEGMENT_MAX);
    size_t len = put_jpeg_exif(cam.cnt, &cam.frame, &tm, nullptr, seg.data(), seg.size());
    // IFD0: DateTime, Exif pointer, TimeZoneOffset (n = 3); Exif: version, original (m = 2).
    // Data starts at 8 + 42 + 30 = 80; two dates of 20 bytes.
    ASSERT_EQ(len, 6u + 120u);
    seg.resize(len);
    const size_t T = 6;
    EXPECT_EQ(0, memcmp(seg.data(), "Exif\0\0MM\0\x2a\0\0\0\x08", 14));
    EXPECT_EQ(be16(seg, T + 8), 3u);
    EXPECT_EQ(be16(seg, T + 10), 0x0132u);
    EXPECT_EQ(be16(seg, T + 12), 2u);
    EXPECT_EQ(be32(seg, T + 14), 20u);
    EXPECT_EQ(be32(seg, T + 18), 80u);
    EXPECT_EQ(be16(seg, T + 22), 0x8769u);
    EXPECT_EQ(be16(seg, T + 24), 4u);
    EXPECT_EQ(be32(seg, T + 30), 50u); // 12 n + 14
    EXPECT_EQ(be16(seg, T + 34), 0x882Au);
    EXPECT_EQ(be16(seg, T + 36), 8u);
    EXPECT_EQ((short)be16(seg, T + 42), -5);
    EXPECT_EQ(be16(seg, T + 44), 0u);
    EXPECT_EQ(be32(seg, T + 46), 0u); // no next directory
    EXPECT_EQ(be16(seg, T + 50), 2u);
    EXPECT_EQ(be16(seg, T + 52), 0x9000u);
    EXPECT_EQ(be16(seg, T + 54), 7u);
    EXPECT_EQ(0, memcmp(&seg[T + 60], "0220", 4));
    EXPECT_EQ(be16(seg, T + 64), 0x9003u);
    EXPECT_EQ(be32(seg, T + 72), 100u);
    EXPECT_EQ(be32(seg, T + 76), 0u);
    EXPECT_EQ(0, memcmp(&seg[T + 80], "2013:05:04 13:14:15", 20));
    EXPECT_EQ(0, memcmp(&seg[T + 100], "2013:05:04 13:14:15", 20));
}

TEST(PictureExif, DescriptionInlineOrInDataArea)
{
    camera cam(64, 64);
    std::vector<unsigned char> seg(EXIF_SEGMENT_MAX);
    const size_t T = 6;

    // Three characters stand in the entry itself; only the description: n = 1, no Exif dir.
    cam.set(cam.cnt->conf.exif_text, "abc");
    size_t len = put_jpeg_exif(cam.cnt, &cam.frame, nullptr, nullptr, seg.data(), seg.size());
    ASSERT_EQ(len, 6u + 8 + 18);
    EXPECT_EQ(be16(seg, T + 8), 1u);
    EXPECT_EQ(be16(seg, T + 10), 0x010Eu);
    EXPECT_EQ(be32(seg, T + 14), 3u);
    EXPECT_EQ(0, memcmp(&seg[T + 18], "abc\0", 4));

    // Ten characters go to the data area at its first offset (8 + 18 = 26, padded to 28).
    cam.set(cam.cnt->conf.exif_text, "0123456789");
    len = put_jpeg_exif(cam.cnt, &cam.frame, nullptr, nullptr, seg.data(), seg.size());
    EXPECT_EQ(be32(seg, T + 14), 10u);
    EXPECT_EQ(be32(seg, T + 18), 28u);
    EXPECT_EQ(0, memcmp(&seg[T + 28], "0123456789", 10));
    EXPECT_EQ(len, 6u + 38);

    // A box without time or text: Exif directory with version and subject area.
    cam.set(cam.cnt->conf.exif_text, nullptr);
    coord box;
    box.x = 1;
    box.y = 2;
    box.width = 300;
    box.height = 4;
    len = put_jpeg_exif(cam.cnt, &cam.frame, nullptr, &box, seg.data(), seg.size());
    // n = 1 (pointer), m = 2: data at 8 + 18 + 30 = 56, four shorts.
    ASSERT_EQ(len, 6u + 64);
    EXPECT_EQ(be16(seg, T + 26), 2u);
    EXPECT_EQ(be16(seg, T + 40), 0x9214u);
    EXPECT_EQ(be32(seg, T + 48), 56u);
    EXPECT_EQ(be16(seg, T + 60), 300u);

    // Nothing at all: no segment.
    EXPECT_EQ(put_jpeg_exif(cam.cnt, &cam.frame, nullptr, nullptr, seg.data(), seg.size()), 0u);
}

} // namespace

namespace {

TEST(PicturePpm, ColourAndGreyFrames)
{
    kt::TempDir dir;
    for (int type : {VIDEO_PALETTE_YUV420P, VIDEO_PALETTE_GREY}) {
        camera cam(4, 2, type);
        cam.cnt->imgs.picture_type = 1;
        std::fill(cam.pixels.begin(), cam.pixels.end(), 128);
        if (type == VIDEO_PALETTE_YUV420P) {
            cam.pixels[8] = 0;   // Cb of the left block
            cam.pixels[10] = 255; // Cr of the left block
        }
        std::string path = dir.file("p" + std::to_string(type) + ".ppm");
        put_picture(cam.cnt, &cam.frame, path.data(), cam.pixels.data(), 1);
        auto b = evt::read_bytes(path);
        ASSERT_EQ(b.size(), 11u + 4 * 2 * 3);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 11), "P6\n4 2\n255\n");
        // Neutral grey 128 is 130 in RGB; the left block of the colour frame is red-ish.
        std::vector<unsigned char> grey(3, 130);
        EXPECT_EQ(std::vector<unsigned char>(b.begin() + 11 + 6, b.begin() + 11 + 9), grey);
        std::vector<unsigned char> left(b.begin() + 11, b.begin() + 14);
        if (type == VIDEO_PALETTE_YUV420P)
            EXPECT_EQ(left, (std::vector<unsigned char>{255, 77, 0}));
        else
            EXPECT_EQ(left, grey);
    }
}

} // namespace
