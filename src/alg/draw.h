// draw: the text overlay renderer. Writes texts (time stamps, user texts, change
// counts, set-up lines, the lost-camera notice, debug stamps) into the luma plane of a
// frame as white letters outlined in black, in a 7x8 font or its double size. Called
// by the camera threads (frame loop, image ring, set-up) and the picture writers.
// The fonts are built once by initialize_chars before any camera thread runs.
#pragma once

// Cell values of a glyph.
enum { DRAW_CLEAR = 0, DRAW_OUTLINE = 1, DRAW_BODY = 2 };

// One glyph of the small font: 8 rows of 7 cells.
struct draw_char {
    unsigned char ascii;
    unsigned char pix[8][7];
};

// One glyph of the double-size font: 16 rows of 14 cells.
struct big_char {
    unsigned char ascii;
    unsigned char pix[16][14];
};

// Number of glyphs in each font.
constexpr int DRAW_GLYPHS = 80;

extern const draw_char draw_table[DRAW_GLYPHS];

// Builds the large font and the lookup tables; once per process start. Returns 0.
int initialize_chars();
// Draws `text` into the luma plane `image` of a frame `width` pixels wide; factor 0
// small font, 1 large. A backslash followed by n breaks the line; the last line sits at
// `starty` and earlier lines grow upwards. Texts starting right of the middle are
// right-aligned to end at `startx`. Returns 0.
int draw_text(unsigned char* image, unsigned int startx, unsigned int starty, unsigned int width,
              const char* text, unsigned int factor);
// Draws one line of `len` characters of `text`. Returns 0.
int draw_textn(unsigned char* image, unsigned int startx, unsigned int starty, unsigned int width,
               const char* text, int len, unsigned int factor);
// As draw_text, and also leaves alone every row at or below `height` (callers that know
// the frame's height use this one).
int draw_text_clip(unsigned char* image, unsigned int startx, unsigned int starty,
                   unsigned int width, unsigned int height, const char* text, unsigned int factor);
