// Rotation of captured frames by 90, 180 and 270 degrees. Each plane (luma, and for
// 4:2:0 the two quarter-size chroma planes) is turned on its own; 90 and 270 go through
// the preallocated work buffer, 180 is done in place.
#include "alg/rotate.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"

namespace {

uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }

// Reverses `size` bytes (a multiple of 8) end to end, 4 bytes at a time.
void reverse_inplace_quad(unsigned char* src, int size)
{
    unsigned char* lo = src;
    unsigned char* hi = src + size - 4;
    while (lo < hi) {
        uint32_t a, b;
        memcpy(&a, lo, 4);
        memcpy(&b, hi, 4);
        a = swap_bytes(a);
        b = swap_bytes(b);
        memcpy(lo, &b, 4);
        memcpy(hi, &a, 4);
        lo += 4;
        hi -= 4;
    }
}

// Source w x h; source pixel (x, y) goes to destination column h - 1 - y, row x.
void rot90cw(const unsigned char* src, unsigned char* dst, int w, int h)
{
    for (int x = 0; x < w; x++) {
        unsigned char* row = dst + (size_t)x * h;
        const unsigned char* col = src + (size_t)(h - 1) * w + x;
        for (int k = 0; k < h; k++, col -= w)
            row[k] = *col;
    }
}

// Source pixel (x, y) goes to destination column y, row w - 1 - x.
void rot90ccw(const unsigned char* src, unsigned char* dst, int w, int h)
{
    for (int x = 0; x < w; x++) {
        unsigned char* row = dst + (size_t)(w - 1 - x) * h;
        const unsigned char* col = src + x;
        for (int y = 0; y < h; y++, col += w)
            row[y] = *col;
    }
}

} // namespace

void rotate_init(context* cnt)
{
    rotdata& rd = cnt->rotate_data;
    rd.temp_buf = nullptr;
    if (cnt->conf.rotate_deg % 90) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Config option \"rotate\" not a multiple of 90: %d",
                   __func__, (int)cnt->conf.rotate_deg);
        cnt->conf.rotate_deg = 0;
        rd.degrees = 0;
    } else {
        rd.degrees = cnt->conf.rotate_deg % 360; // keeps the sign: -90 stays -90
    }
    rd.cap_width = cnt->imgs.width;
    rd.cap_height = cnt->imgs.height;
    if (rd.degrees == 0)
        return;
    if (cnt->imgs.type != VIDEO_PALETTE_GREY && cnt->imgs.type != VIDEO_PALETTE_YUV420P) {
        rd.degrees = 0;
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Unsupported palette (%d), rotation is disabled",
                   __func__, cnt->imgs.type);
        return;
    }
    if (rd.degrees == 90 || rd.degrees == 270) {
        int t = cnt->imgs.width;
        cnt->imgs.width = cnt->imgs.height;
        cnt->imgs.height = t;
        size_t px = (size_t)rd.cap_width * rd.cap_height;
        rd.temp_buf = (unsigned char*)mymalloc(cnt->imgs.type == VIDEO_PALETTE_GREY ? px
                                                                                     : px * 3 / 2);
    }
}

int rotate_map(context* cnt, unsigned char* map)
{
    const rotdata& rd = cnt->rotate_data;
    const int w = rd.cap_width, h = rd.cap_height;
    const bool grey = cnt->imgs.type == VIDEO_PALETTE_GREY;
    const size_t ysize = (size_t)w * h;
    const size_t csize = ysize / 4;
    const size_t total = grey ? ysize : ysize + 2 * csize;

    switch (rd.degrees) {
    case 180:
        reverse_inplace_quad(map, (int)ysize);
        if (!grey) {
            reverse_inplace_quad(map + ysize, (int)csize);
            reverse_inplace_quad(map + ysize + csize, (int)csize);
        }
        return 0;
    case 90:
    case 270: {
        if (!rd.temp_buf)
            return -1;
        auto turn = rd.degrees == 90 ? rot90cw : rot90ccw;
        turn(map, rd.temp_buf, w, h);
        if (!grey) {
            turn(map + ysize, rd.temp_buf + ysize, w / 2, h / 2);
            turn(map + ysize + csize, rd.temp_buf + ysize + csize, w / 2, h / 2);
        }
        memcpy(map, rd.temp_buf, total);
        return 0;
    }
    default:
        return -1;
    }
}

void rotate_deinit(context* cnt)
{
    free(cnt->rotate_data.temp_buf);
    cnt->rotate_data.temp_buf = nullptr;
}
