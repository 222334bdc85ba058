// The overlay font: glyph shapes and outline, both sizes, alignment, clipping and line
// breaks, checked on rendered frames (one of them written out as a picture and read back).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "alg/draw.h"
#include "test_util.h"

namespace {

const char* const kChars =
    " 0123456789\"/()@~#<>|,.:-+_'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct Frame {
    int w, h;
    std::vector<unsigned char> pix;
    Frame(int w_, int h_, unsigned char fill = 128) : w(w_), h(h_), pix(w_ * h_ * 3 / 2, fill) {}
    unsigned char at(int x, int y) const { return pix[y * w + x]; }
    // Bounding box of the pixels that differ from the background in the luma plane.
    void changed_box(int* minx, int* maxx, int* miny, int* maxy, unsigned char bg = 128) const
    {
        *minx = w, *maxx = -1, *miny = h, *maxy = -1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (at(x, y) != bg) {
                    *minx = std::min(*minx, x), *maxx = std::max(*maxx, x);
                    *miny = std::min(*miny, y), *maxy = std::max(*maxy, y);
                }
    }
};

const draw_char* glyph(char c)
{
    for (const draw_char& g : draw_table)
        if (g.ascii == (unsigned char)c)
            return &g;
    return nullptr;
}

class Draw : public ::testing::Test {
  protected:
    void SetUp() override { initialize_chars(); }
};

TEST_F(Draw, TableHoldsTheEightyCharactersInOrderWithOutlinedBodies)
{
    ASSERT_EQ(strlen(kChars), (size_t)DRAW_GLYPHS);
    for (int i = 0; i < DRAW_GLYPHS; i++) {
        const draw_char& g = draw_table[i];
        SCOPED_TRACE(std::string("glyph ") + kChars[i]);
        EXPECT_EQ(g.ascii, (unsigned char)kChars[i]);
        int body = 0;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 7; c++) {
                bool is_body = g.pix[r][c] == DRAW_BODY;
                body += is_body;
                if (r == 0 || r == 7 || c == 0 || c == 6) {
                    EXPECT_FALSE(is_body) << "body on the border at " << r << "," << c;
                }
                // Every neighbour of a body cell is body or outline: black all round.
                if (is_body)
                    for (int dr = -1; dr <= 1; dr++)
                        for (int dc = -1; dc <= 1; dc++) {
                            EXPECT_NE(g.pix[r + dr][c + dc], DRAW_CLEAR);
                        }
                // Outline cells touch the body.
                if (g.pix[r][c] == DRAW_OUTLINE) {
                    bool touches = false;
                    for (int dr = -1; dr <= 1; dr++)
                        for (int dc = -1; dc <= 1; dc++) {
                            int rr = r + dr, cc = c + dc;
                            if (rr >= 0 && rr < 8 && cc >= 0 && cc < 7)
                                touches |= g.pix[rr][cc] == DRAW_BODY;
                        }
                    EXPECT_TRUE(touches);
                }
            }
        EXPECT_EQ(body == 0, kChars[i] == ' ');
    }
    // Glyphs are told apart: no two share a bitmap.
    for (int i = 0; i < DRAW_GLYPHS; i++)
        for (int j = i + 1; j < DRAW_GLYPHS; j++)
            EXPECT_NE(memcmp(draw_table[i].pix, draw_table[j].pix, sizeof(draw_table[i].pix)), 0)
                << kChars[i] << " and " << kChars[j];
}

TEST_F(Draw, SmallGlyphIsCopiedCellForCellAndLargeOneDoubled)
{
    for (char c : std::string("0Ak@~_")) {
        SCOPED_TRACE(std::string("glyph ") + c);
        const draw_char* g = glyph(c);
        ASSERT_NE(g, nullptr);
        for (unsigned factor = 0; factor <= 1; factor++) {
            int s = factor + 1;
            Frame f(64, 40);
            char text[2] = {c, 0};
            draw_text(f.pix.data(), 5, 3, f.w, text, factor);
            for (int y = 0; y < 8 * s; y++)
                for (int x = 0; x < 7 * s; x++) {
                    unsigned char cell = g->pix[y / s][x / s];
                    unsigned char want = cell == DRAW_BODY ? 255 : cell == DRAW_OUTLINE ? 0 : 128;
                    ASSERT_EQ(f.at(5 + x, 3 + y), want) << "factor " << factor << " at " << x
                                                        << "," << y;
                }
            int minx, maxx, miny, maxy;
            f.changed_box(&minx, &maxx, &miny, &maxy);
            EXPECT_GE(minx, 5);
            EXPECT_LE(maxx, 5 + 7 * s - 1);
            EXPECT_GE(miny, 3);
            EXPECT_LE(maxy, 3 + 8 * s - 1);
        }
    }
}

TEST_F(Draw, PlacementAlignmentLinesAndClipping)
{
    int minx, maxx, miny, maxy;
    {   // five characters at x 10: columns 10 to 40, rows from starty
        Frame f(320, 60);
        draw_text(f.pix.data(), 10, 20, f.w, "H0H0H", 0);
        f.changed_box(&minx, &maxx, &miny, &maxy);
        EXPECT_EQ(minx, 10);
        EXPECT_EQ(maxx, 40);
        EXPECT_EQ(miny, 20);
        EXPECT_EQ(maxy, 27);
    }
    {   // right of the middle: right-aligned, ending at startx; factor 1 doubles it
        Frame f(320, 60);
        draw_text(f.pix.data(), 310, 20, f.w, "HH", 1);
        f.changed_box(&minx, &maxx, &miny, &maxy);
        EXPECT_EQ(minx, 310 - 2 * 12);
        EXPECT_EQ(maxx, 310 - 2 * 12 + 12 + 14 - 1);
        EXPECT_EQ(maxy - miny + 1, 16);
    }
    {   // a line break: the last line at starty, the first 9 rows (18 doubled) above
        for (unsigned factor = 0; factor <= 1; factor++) {
            int s = factor + 1;
            Frame f(320, 80);
            draw_text(f.pix.data(), 10, 50, f.w, "HH\\nH", factor);
            Frame one(320, 80);
            draw_text(one.pix.data(), 10, 50 - 9 * s, one.w, "HH", factor);
            draw_text(one.pix.data(), 10, 50, one.w, "H", factor);
            EXPECT_EQ(f.pix, one.pix) << "factor " << factor;
        }
    }
    {   // the default right text: date above time, both ending at width - 10
        Frame f(320, 240);
        draw_text(f.pix.data(), 310, 230, f.w, "2026-12-31\\n06:40:00", 0);
        Frame date(320, 240), clock(320, 240);
        draw_text(date.pix.data(), 310, 221, date.w, "2026-12-31", 0);
        draw_text(clock.pix.data(), 310, 230, clock.w, "06:40:00", 0);
        int dminx, dmaxx, dminy, dmaxy, cminx, cmaxx, cminy, cmaxy;
        date.changed_box(&dminx, &dmaxx, &dminy, &dmaxy);
        clock.changed_box(&cminx, &cmaxx, &cminy, &cmaxy);
        EXPECT_EQ(dminx, 310 - 10 * 6);
        EXPECT_EQ(cminx, 310 - 8 * 6);
        EXPECT_LE(dmaxx, 310);
        EXPECT_LE(cmaxx, 310);
        EXPECT_EQ(dminy, 221);
        EXPECT_EQ(cminy, 230);
        for (size_t i = 0; i < f.pix.size(); i++)
            if (f.pix[i] != 128) {
                ASSERT_TRUE(date.pix[i] != 128 || clock.pix[i] != 128);
            }
    }
    {   // too long: the characters that do not fit are left out, nothing beyond the width
        Frame f(64, 20, 128);
        draw_text(f.pix.data(), 10, 2, f.w, "ABCDEFGHIJKLMNOP", 0);
        f.changed_box(&minx, &maxx, &miny, &maxy);
        EXPECT_EQ(minx, 10);
        EXPECT_LE(maxx, 63);
        // (64 - 1 - 10) / 6 = 8 characters
        Frame eight(64, 20, 128);
        draw_text(eight.pix.data(), 10, 2, eight.w, "ABCDEFGH", 0);
        EXPECT_EQ(f.pix, eight.pix);
    }
    {   // a character without a glyph leaves a gap of one advance
        Frame f(200, 20), g(200, 20);
        draw_text(f.pix.data(), 10, 2, f.w, "A\xe9" "B", 0);
        draw_text(g.pix.data(), 10, 2, g.w, "A B", 0);
        EXPECT_EQ(f.pix, g.pix);
    }
    {   // text above the first row or below a known height is not drawn; chroma untouched
        Frame f(64, 24);
        draw_text(f.pix.data(), 2, 4, f.w, "A\\nB\\nC", 1);
        draw_text_clip(f.pix.data(), 30, 16, f.w, f.h, "D", 1);
        int minx, maxx, miny, maxy;
        f.changed_box(&minx, &maxx, &miny, &maxy);
        EXPECT_EQ(miny, 0); // only the bottom rows of B are inside
        for (size_t i = f.w * f.h; i < f.pix.size(); i++)
            ASSERT_EQ(f.pix[i], 128);
    }
}

// The overlay as a picture: rendered into a grey frame, written as PGM, read back and
// compared cell by cell with the font, for both sizes.
TEST_F(Draw, RenderedOverlayPictureReadsBack)
{
    kt::TempDir dir;
    const int w = 520, h = 120;
    Frame f(w, h, 90);
    std::string first(kChars, kChars + 40), second(kChars + 40);
    draw_text(f.pix.data(), 4, 20, w, (first + "\\n" + second).c_str(), 0);
    draw_text(f.pix.data(), 4, 100, w, "Kestal 12:34\\nCAMERA LOST", 1);
    std::string path = dir.file("overlay.pgm");
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fprintf(out, "P5\n%d %d\n255\n", w, h);
    fwrite(f.pix.data(), 1, w * h, out);
    fclose(out);
    if (const char* keep = getenv("KESTAL_KEEP_OVERLAY"))
        kt::run_command("cp " + path + " " + keep);

    std::string pgm = kt::read_file(path);
    std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    ASSERT_EQ(pgm.compare(0, header.size(), header), 0);
    const unsigned char* px = (const unsigned char*)pgm.data() + header.size();
    auto check = [&](const std::string& line, int x0, int y0, int s) {
        for (size_t i = 0; i < line.size(); i++) {
            const draw_char* g = glyph(line[i]);
            ASSERT_NE(g, nullptr);
            for (int y = 0; y < 8 * s; y++)
                for (int x = 0; x < 6 * s; x++) { // the 7th column is the next glyph's
                    unsigned char cell = g->pix[y / s][x / s];
                    unsigned char v = px[(y0 + y) * w + x0 + (int)i * 6 * s + x];
                    if (cell == DRAW_BODY) {
                        ASSERT_EQ(v, 255) << line[i];
                    } else if (cell == DRAW_OUTLINE) {
                        ASSERT_EQ(v, 0) << line[i];
                    }
                }
        }
    };
    check(first, 4, 11, 1);
    check(second, 4, 20, 1);
    check("Kestal 12:34", 4, 82, 2);
    check("CAMERA LOST", 4, 100, 2);
}

} // namespace
