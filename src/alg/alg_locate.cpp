// Location of the moving area (centre and box) and its marking in pictures: an
// inverted box or cross in the luma plane, or a red box or cross.
#include <stdint.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "alg/alg_despeckle.h"
#include "alg/alg_kernels.h"
#include "alg/alg_locate.h"
#include "camera/context.h"

namespace {

// Calls f(x, y) for every marked pixel: with a label map of this frame the pixels of
// the areas above the threshold, else the changed pixels. The mark sits only on
// changed pixels (labelling leaves `out` as it was), so zero stretches of `out` are
// skipped 16 pixels at a time in both cases.
template <class F>
void for_marked(const images* imgs, int width, int height, F&& f)
{
    // Without a labelling result (labelsize_max is 0) or without a label map, every non-zero pixel
    // of `out` counts as marked.
    const bool use_labels = imgs->labelsize_max != 0 && imgs->labels;
    for (int y = 0; y < height; y++) {
        const unsigned char* row = imgs->out + (size_t)y * width;
        if (!alg_any_nonzero(row, width))
            continue;
        const int* lrow = use_labels ? imgs->labels + (size_t)y * width : nullptr;
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; x + 16 <= width; x += 16) {
            // The compare sets a bit for each zero byte, so the inverted mask has a bit for each
            // changed pixel. The 0xFFFF keeps the inverted upper half out, which would otherwise
            // give positions beyond these 16 pixels.
            unsigned nz = ~(unsigned)_mm_movemask_epi8(
                              _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(row + x)), zero)) &
                          0xFFFFu;
            while (nz) {
                int k = x + __builtin_ctz(nz);
                // Drops the lowest set bit, so the loop runs once per changed pixel, from left to
                // right.
                nz &= nz - 1;
                if (!lrow || (lrow[k] & LABEL_ABOVE_MARK))
                    f(k, y);
            }
        }
#endif
        // The columns left over when the width is no multiple of 16, or the whole row without
        // SSE2.
        for (; x < width; x++)
            if (row[x] && (!lrow || (lrow[x] & LABEL_ABOVE_MARK)))
                f(x, y);
    }
}

inline int clip(int v, int size)
{
    // The upper bound goes first: with size 0 it gives -1, which the second test brings back to 0.
    if (v >= size)
        v = size - 1;
    if (v < 0)
        v = 0;
    return v;
}

inline void invert(unsigned char* img, int width, int height, int x, int y)
{
    if (x >= 0 && x < width && y >= 0 && y < height)
        img[(size_t)y * width + x] = (unsigned char)~img[(size_t)y * width + x];
}

inline void set_luma(unsigned char* img, int width, int height, int x, int y, unsigned char v)
{
    if (x >= 0 && x < width && y >= 0 && y < height)
        img[(size_t)y * width + x] = v;
}

// Red in the chroma planes of a YUV 4:2:0 frame at luma position (x, y).
inline void set_red(unsigned char* img, int width, int height, int x, int y)
{
    if (x < 0 || x >= width || y < 0 || y >= height)
        return;
    // The chroma planes follow the luma plane, a quarter of its size each. At 640 x 480, position
    // (100, 50) gives c = 25 * 320 + 50 = 8050, so the bytes written are 307200 + 8050 and 384000
    // + 8050.
    const size_t ms = (size_t)width * height;
    const size_t c = (size_t)(y / 2) * (width / 2) + x / 2;
    img[ms + c] = 128;
    img[ms + ms / 4 + c] = 255;
}

// Inverted box outline: rows miny and maxy, then columns minx and maxx (corners are
// thereby inverted twice).
void draw_box(unsigned char* img, int width, int height, const coord* c)
{
    // Inversion undoes itself: drawing the same box a second time takes it away again.
    for (int x = c->minx; x <= c->maxx; x++) {
        invert(img, width, height, x, c->miny);
        invert(img, width, height, x, c->maxy);
    }
    for (int y = c->miny; y <= c->maxy; y++) {
        invert(img, width, height, c->minx, y);
        invert(img, width, height, c->maxx, y);
    }
}

void draw_cross(unsigned char* img, int width, int height, const coord* c)
{
    // Both arms pass through the centre pixel, which is inverted twice and so keeps its value.
    // Parts of the arms outside the picture are dropped by invert.
    for (int x = c->x - 10; x <= c->x + 10; x++)
        invert(img, width, height, x, c->y);
    for (int y = c->y - 10; y <= c->y + 10; y++)
        invert(img, width, height, c->x, y);
}

int picture_height(const images* imgs, int width)
{
    return width > 0 ? imgs->motionsize / width : 0;
}

} // namespace

void alg_locate_center_size(images* imgs, int width, int height, coord* cent)
{
    long long n = 0, sx = 0, sy = 0;
    cent->x = 0;
    cent->y = 0;
    cent->maxx = 0;
    cent->maxy = 0;
    // With no marked pixel the box stays inside out: at 640 columns minx ends as 640 and maxx as
    // 0, so the width is -640 and the box loops draw nothing.
    cent->minx = width;
    cent->miny = height;
    if (imgs->out && width > 0 && height > 0 && (long long)width * height <= imgs->motionsize) {
        for_marked(imgs, width, height, [&](int x, int y) {
            n++;
            sx += x;
            sy += y;
        });
    }
    if (n) {
        // The first pass gives the mean position; the second needs it to measure the mean distance
        // from it on each axis.
        const int cx = (int)(sx / n), cy = (int)(sy / n);
        long long xdist = 0, ydist = 0;
        for_marked(imgs, width, height, [&](int x, int y) {
            xdist += abs(x - cx);
            ydist += abs(y - cy);
        });
        const int dx = (int)(xdist / n), dy = (int)(ydist / n);
        cent->x = cx;
        cent->y = cy;
        // The box spans multiples of the mean distance, not the outermost pixels, so a few stray
        // ones hardly widen it. With cx = cy = 100, dx = 20 and dy = 10 it is 60..140 by 70..120,
        // reaching further up than down.
        cent->minx = cx - 2 * dx;
        cent->maxx = cx + 2 * dx;
        cent->miny = cy - 3 * dy;
        cent->maxy = cy + 2 * dy;
    }
    cent->maxx = clip(cent->maxx, width);
    cent->maxy = clip(cent->maxy, height);
    cent->minx = clip(cent->minx, width);
    cent->miny = clip(cent->miny, height);
    // even edges keep the red box's two-pixel lines inside the picture
    cent->minx += cent->minx % 2;
    // Minimum edges round up and maximum edges down, after the clipping: 639 becomes 638, which
    // leaves column 639 for the line's second pixel.
    cent->miny += cent->miny % 2;
    cent->maxx -= cent->maxx % 2;
    cent->maxy -= cent->maxy % 2;
    cent->width = cent->maxx - cent->minx;
    cent->height = cent->maxy - cent->miny;
    // The row becomes the middle of the final box, 95 for 70..120, while x stays the mean of the
    // pixels.
    cent->y = (cent->miny + cent->maxy) / 2;
}

void alg_draw_location(coord* cent, images* imgs, int width, unsigned char* new_img, int style,
                       int mode, int process_thisframe)
{
    const int height = picture_height(imgs, width);
    if (!new_img || height <= 0)
        return;
    // This changes the motion image itself: inverted zeros become 255 and would count as changed
    // pixels, so the area has to be located before it is drawn.
    if (mode == 2 && process_thisframe && imgs->out)
        draw_box(imgs->out, width, height, cent);
    if (style == 1) {
        draw_box(new_img, width, height, cent);
    } else if (style == 4) {
        draw_cross(new_img, width, height, cent);
        // Unlike the box above, the cross goes into the motion image whatever the mode.
        if (imgs->out)
            draw_cross(imgs->out, width, height, cent);
    }
}

void alg_draw_red_location(coord* cent, images* imgs, int width, unsigned char* new_img,
                           int style, int mode, int process_thisframe)
{
    const int height = picture_height(imgs, width);
    if (!new_img || height <= 0)
        return;
    if (mode == 2 && process_thisframe && imgs->out)
        draw_box(imgs->out, width, height, cent);
    if (style == 2) {
        // One chroma sample covers 2 x 2 pixels, hence the steps of two. The side lines cover the
        // corners: for 60..140 this loop fills columns 62..139, and the sides take 60, 61, 140 and
        // 141.
        for (int x = cent->minx + 2; x < cent->maxx - 1; x += 2) {
            set_red(new_img, width, height, x, cent->miny);
            set_red(new_img, width, height, x, cent->maxy);
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 2; j++) {
                    // An even grey under the line lets the red show alike on dark and bright
                    // ground.
                    set_luma(new_img, width, height, x + k, cent->miny + j, 128);
                    set_luma(new_img, width, height, x + k, cent->maxy + j, 128);
                }
        }
        for (int y = cent->miny; y <= cent->maxy; y += 2) {
            set_red(new_img, width, height, cent->minx, y);
            set_red(new_img, width, height, cent->maxx, y);
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 2; j++) {
                    set_luma(new_img, width, height, cent->minx + k, y + j, 128);
                    set_luma(new_img, width, height, cent->maxx + k, y + j, 128);
                }
        }
    } else if (style == 8) {
        // Only the chroma changes here, so the picture's brightness stays visible through the
        // cross.
        for (int x = cent->x - 10; x <= cent->x + 10; x += 2)
            set_red(new_img, width, height, x, cent->y);
        for (int y = cent->y - 10; y <= cent->y + 10; y += 2)
            set_red(new_img, width, height, cent->x, y);
    }
}
