// The mask file: PGM reader, blank mask writer, bad files; the debug overlays.
#include <gtest/gtest.h>

#include <stdio.h>

#include "base/logger.h"
#include "event/picture.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;

namespace {

// Checks the mask code from both ends. PGM bytes written to a scratch file are parsed by get_pgm,
// blank masks made by put_fixed_mask are compared byte for byte and read back, and the three debug
// overlays draw into a small picture. Refusals are told apart by the logged text, so SetUp sends
// the log into the scratch folder and TearDown turns it back to syslog. A non-null result of
// get_pgm belongs to the caller, who frees it.
struct Pgm : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("log");

    void SetUp() override { ASSERT_NE(set_logfile(log.c_str()), nullptr); }
    void TearDown() override { set_log_mode(LOG_TO_SYSLOG); }

    unsigned char* read(const std::string& content, int w, int h)
    {
        kt::write_file(dir.file("m.pgm"), content);
        FILE* f = fopen(dir.file("m.pgm").c_str(), "r");
        unsigned char* px = get_pgm(f, w, h);
        fclose(f);
        return px;
    }
};

TEST_F(Pgm, MaximumValueScalesAndCommentsAreSkipped)
{
    std::string data = "P5\n# a comment\n4 2\n# another\n15\n";
    // The explicit length 8 is needed because the data starts with a zero byte, which would
    // otherwise end the string at once. With a maximum of 15, a sample of 5 becomes 5 * 255 / 15 =
    // 85.
    data += std::string("\x00\x0f\x05\x0f\x0f\x00\x0f\x0f", 8);
    unsigned char* px = read(data, 4, 2);
    ASSERT_NE(px, nullptr);
    const unsigned char want[8] = {0, 255, 85, 255, 255, 0, 255, 255};
    EXPECT_EQ(0, memcmp(px, want, 8));
    free(px);
}

TEST_F(Pgm, BadFilesAreRefusedWithTheirMessage)
{
    struct Case {
        std::string content;
        const char* message; // none: refused silently
        bool pixels;
    };
    const Case cases[] = {
        {"", "get_pgm: Could not read from ppm file", false},
        {"P6\n4 2\n255\n", "get_pgm: This is not a ppm file, starts with 'P6'", false},
        {"P5\nfour two\n255\n", "get_pgm: Failed reading size in pgm file", false},
        {"P5\n8 2\n255\n", "get_pgm: Wrong image size 8x2 should be 4x2", false},
        {"P5\n4 2\nmax\n", "get_pgm: Failed reading maximum value in pgm file", false},
        {"P5\n4 2\n0\n", "get_pgm: Failed reading maximum value in pgm file", false},
        {"P5\n# only a comment\n", nullptr, false},
        // Short data: reported, the rows that are there are kept.
        {"P5\n4 2\n255\nabcd", "get_pgm: Failed reading image data from pgm file", true},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a message found below comes from this file and the silent
        // case can demand an empty log.
        kt::write_file(log, "");
        unsigned char* px = read(c.content, 4, 2);
        EXPECT_EQ(px != nullptr, c.pixels) << c.content;
        if (px) {
            // Only the first row of four pixels was in the file, so the second row is not
            // compared.
            EXPECT_EQ(0, memcmp(px, "abcd", 4));
            free(px);
        }
        std::string text = kt::read_file(log);
        if (c.message)
            EXPECT_NE(text.find(c.message), std::string::npos) << c.content << "\n" << text;
        else
            EXPECT_EQ(text, "") << c.content;
    }
}

TEST_F(Pgm, BlankMaskRoundTrips)
{
    camera cam(16, 8);
    // The folder "new" does not exist yet; the writer has to create it.
    cam.set(cam.cnt->conf.mask_file, dir.file("new/mask.pgm").c_str());
    std::vector<unsigned char> out(cam.cnt->imgs.size, 0);
    cam.cnt->imgs.out = out.data();
    put_fixed_mask(cam.cnt, cam.cnt->conf.mask_file);
    // The vector is destroyed before cam, so the context must not keep pointing into it.
    cam.cnt->imgs.out = nullptr;
    EXPECT_EQ(kt::read_file(dir.file("new/mask.pgm")), "P5\n16 8\n255\n" + std::string(128, '\xff'));
    EXPECT_NE(kt::read_file(log).find("Creating empty mask " + dir.file("new/mask.pgm") +
                                      "\nPlease edit this file"),
              std::string::npos);
    FILE* f = fopen(dir.file("new/mask.pgm").c_str(), "r");
    unsigned char* px = get_pgm(f, 16, 8);
    fclose(f);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(px, px + 128), std::vector<unsigned char>(128, 255));
    free(px);

    // A plain file stands where a folder is needed, so creating the mask fails even for root, whom
    // permissions would not stop.
    kt::write_file(dir.file("blocker"), "");
    put_fixed_mask(cam.cnt, dir.file("blocker/mask.pgm").c_str());
    EXPECT_NE(kt::read_file(log).find("can't write mask file " + dir.file("blocker/mask.pgm")),
              std::string::npos);
}

TEST(Overlay, MarksChromaBlocksAndLuma)
{
    camera cam(4, 4);
    std::vector<unsigned char> mask(16, 255), smart(16, 255);
    std::vector<int> labels(16, 0);
    // Each index lies in a different 2x2 chroma block. Index 13 is x 1, y 3 (13 = 3 * 4 + 1), and
    // halving both gives block (0,1).
    mask[0] = 0;       // block (0,0)
    smart[7] = 0;      // block (1,0)
    labels[13] = 32768 | 3; // block (0,1)
    cam.cnt->imgs.mask = mask.data();
    cam.cnt->imgs.smartmask_final = smart.data();
    cam.cnt->imgs.labels = labels.data();
    // A 4x4 YUV 4:2:0 picture: 16 luma bytes, then 4 Cb and 4 Cr. The fill of 100 shows what the
    // overlays leave alone, such as block (1,1).
    std::vector<unsigned char> out(24, 100);
    overlay_fixed_mask(cam.cnt, out.data());
    overlay_smartmask(cam.cnt, out.data());
    overlay_largest_label(cam.cnt, out.data());
    cam.cnt->imgs.mask = nullptr;
    cam.cnt->imgs.smartmask_final = nullptr;
    cam.cnt->imgs.labels = nullptr;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(out[i], (i == 0 || i == 7 || i == 13) ? 0 : 100) << i;
    // Cb plane then Cr plane, blocks in order (0,0) (1,0) (0,1) (1,1).
    EXPECT_EQ(std::vector<unsigned char>(out.begin() + 16, out.end()),
              (std::vector<unsigned char>{0, 128, 255, 100, 0, 255, 128, 100}));
}

} // namespace
