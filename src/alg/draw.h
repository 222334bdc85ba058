// draw: the text overlay (time stamps, texts, set-up lines) in two font sizes.
#pragma once

// Builds the fonts; once per process start, before any camera thread runs. Returns 0.
int initialize_chars();
// Draws `text` into the luma plane `image` of a frame `width` pixels wide; factor 0
// small font, 1 large. Returns 0.
int draw_text(unsigned char* image, unsigned int startx, unsigned int starty, unsigned int width,
              const char* text, unsigned int factor);
