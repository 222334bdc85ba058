// Despeckle filters (erosion and dilation with a 3x3 square or a 5-pixel cross) and the
// labelling of the connected areas of the motion image.
//
// The morphology runs over a window of three row copies so that results never feed
// back into the same pass; the interior of each row is computed 16 or 32 pixels at a
// time, as the processor allows (the row kernels of alg_kernels.cpp).
// The labelling is a two-pass run-based labelling with union-find: it numbers the areas
// in the order in which a raster scan of the picture (without its last row and column)
// first meets them, which is the order of the seed-fill labelling, and is much faster
// on large pictures. iflood, the seed fill itself, is kept for callers that fill one
// area.
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "alg/alg_despeckle.h"
#include "alg/alg_kernels.h"
#include "base/logger.h"
#include "camera/context.h"

namespace {

template <int OP>
int morph(unsigned char* img, int width, int height, void* buffer, unsigned char border)
{
    if (!img || !buffer || width <= 0 || height <= 0)
        return 0;
    unsigned char* rows = (unsigned char*)buffer;
    unsigned char* p = rows;
    unsigned char* c = rows + width;
    unsigned char* n = rows + 2 * width;
    memset(p, border, (size_t)width);
    memcpy(c, img, (size_t)width);
    int count = 0;
    const auto row = alg_active_kernels()->morph_row[OP];
    for (int y = 0; y < height; y++) {
        if (y + 1 < height)
            memcpy(n, img + (size_t)(y + 1) * width, (size_t)width);
        else
            memset(n, border, (size_t)width);
        unsigned char* o = img + (size_t)y * width;
        count += row(p, c, n, o, width);
        o[0] = border;
        o[width - 1] = border;
        unsigned char* t = p;
        p = c;
        c = n;
        n = t;
    }
    return count;
}

} // namespace

int erode9(unsigned char* img, int width, int height, void* buffer, unsigned char flag)
{
    return morph<ALG_MORPH_ERODE9>(img, width, height, buffer, flag);
}
int erode5(unsigned char* img, int width, int height, void* buffer, unsigned char flag)
{
    return morph<ALG_MORPH_ERODE5>(img, width, height, buffer, flag);
}
int dilate9(unsigned char* img, int width, int height, void* buffer)
{
    return morph<ALG_MORPH_DILATE9>(img, width, height, buffer, 0);
}
int dilate5(unsigned char* img, int width, int height, void* buffer)
{
    return morph<ALG_MORPH_DILATE5>(img, width, height, buffer, 0);
}

// ---- seed fill ----

namespace {
struct Segment {
    int16_t y, xl, xr, dy;
};
constexpr int FLOOD_STACK = 10000;
} // namespace

int iflood(int x, int y, int width, int height, unsigned char* out, int* labels, int newvalue,
           int oldvalue)
{
    // Segment coordinates are 16-bit.
    if (width > 32767 || height > 32767 || !out || !labels)
        return 0;
    if (x < 0 || x >= width || y < 0 || y >= height)
        return 0;
    Segment stack[FLOOD_STACK];
    Segment* sp = stack;
    int count = 0;
    auto push = [&](int py, int pxl, int pxr, int pdy) {
        if (sp < stack + FLOOD_STACK && py + pdy >= 0 && py + pdy < height) {
            sp->y = (int16_t)py;
            sp->xl = (int16_t)pxl;
            sp->xr = (int16_t)pxr;
            sp->dy = (int16_t)pdy;
            sp++;
        }
    };
    auto qualifies = [&](int qx, int qy) {
        size_t pos = (size_t)qy * width + qx;
        return out[pos] != 0 && labels[pos] == oldvalue;
    };
    auto set = [&](int qx, int qy) {
        labels[(size_t)qy * width + qx] = newvalue;
        count++;
    };

    push(y, x, x, 1);
    push(y + 1, x, x, -1);
    while (sp > stack) {
        sp--;
        int dy = sp->dy;
        int ry = sp->y + dy;
        int x1 = sp->xl, x2 = sp->xr;
        int cx, l;
        for (cx = x1; cx >= 0 && qualifies(cx, ry); cx--)
            set(cx, ry);
        bool skip = cx >= x1;
        if (!skip) {
            l = cx + 1;
            if (l < x1)
                push(ry, l, x1 - 1, -dy);
            cx = x1 + 1;
        } else {
            l = cx; // not used before being set below
        }
        do {
            if (!skip) {
                for (; cx < width && qualifies(cx, ry); cx++)
                    set(cx, ry);
                push(ry, l, cx - 1, dy);
                if (cx > x2 + 1)
                    push(ry, x2 + 1, cx - 1, -dy);
            }
            skip = false;
            for (cx++; cx <= x2 && !qualifies(cx, ry); cx++) {
            }
            l = cx;
        } while (cx <= x2);
    }
    return count;
}

// ---- labelling ----

namespace {

inline int uf_find(int* parent, int i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Joins the sets of a and b; the smaller run number becomes the root, so that every
// run's parent precedes it.
inline void uf_union(int* parent, int a, int b)
{
    a = uf_find(parent, a);
    b = uf_find(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// First column >= x below `end` where row[] is non-zero (want_nonzero) or zero.
inline int scan_to(const unsigned char* row, int x, int end, bool want_nonzero)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (x + 16 <= end) {
        unsigned zeros = (unsigned)_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(row + x)), zero));
        unsigned hits = want_nonzero ? (~zeros & 0xFFFFu) : zeros;
        if (hits)
            return x + __builtin_ctz(hits);
        x += 16;
    }
#endif
    while (x < end && ((row[x] != 0) != want_nonzero))
        x++;
    return x;
}

inline void fill_int(int* p, int n, int v)
{
    if (n < 16) {
        for (int i = 0; i < n; i++)
            p[i] = v;
    } else {
        alg_fill_ints(p, n, v);
    }
}

constexpr int LABEL_MAX_SIDE = 32767;

} // namespace

int alg_labeling(context* cnt)
{
    images* imgs = &cnt->imgs;
    const int width = imgs->width;
    const int height = imgs->height;
    unsigned char* out = imgs->out;
    int* labels = imgs->labels;
    int* parent = imgs->labelsize;

    if (cnt->current_image)
        cnt->current_image->total_labels = 0;
    imgs->labelsize_max = 0;
    imgs->labelgroup_max = 0;
    imgs->labels_above = 0;
    imgs->largest_label = 0;
    if (!out || !labels || !parent || !imgs->common_buffer || width <= 0 || height <= 0 ||
        (size_t)width * height > (size_t)imgs->motionsize) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: no buffers for a %dx%d picture, labelling skipped",
                   __func__, width, height);
        return 0;
    }

    // Work space: per run its size, as ints in the common buffer (3 x motionsize
    // bytes), and the union-find parents in labelsize (motionsize / 2 + 1 ints). A row
    // of even width holds at most width / 2 runs, so both always suffice then.
    const int max_runs = imgs->motionsize / 2 + 1;
    if (width > LABEL_MAX_SIDE || height > LABEL_MAX_SIDE) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: pictures of %dx%d are too large to label",
                   __func__, width, height);
        return 0;
    }
    int* runsize = (int*)(void*)imgs->common_buffer;
    // rows that hold changed pixels, so that the later passes skip the others at once
    unsigned char rowhas[LABEL_MAX_SIDE];

    // Pass 1: runs of changed pixels, joined with the runs they touch in the row above;
    // the labels of changed pixels hold their run number meanwhile.
    int nruns = 0;
    for (int y = 0; y < height; y++) {
        const unsigned char* row = out + (size_t)y * width;
        rowhas[y] = (unsigned char)alg_any_nonzero(row, width);
        if (!rowhas[y])
            continue;
        const unsigned char* above = (y > 0 && rowhas[y - 1]) ? row - width : nullptr;
        int* lrow = labels + (size_t)y * width;
        int x = 0;
        while (true) {
            int xl = scan_to(row, x, width, true);
            if (xl >= width)
                break;
            int xr = scan_to(row, xl, width, false); // one past the run
            if (nruns >= max_runs) {
                kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                           "%s: more runs than the work space of a %dx%d picture holds, "
                           "labelling skipped", __func__, width, height);
                return 0;
            }
            int id = nruns++;
            parent[id] = id;
            runsize[id] = xr - xl;
            fill_int(lrow + xl, xr - xl, id);
            if (above) {
                int ax = xl;
                while (true) {
                    ax = scan_to(above, ax, xr, true);
                    if (ax >= xr)
                        break;
                    uf_union(parent, id, lrow[ax - width]);
                    ax = scan_to(above, ax, xr, false);
                }
            }
            x = xr;
        }
    }

    // Pass 2: every run points at its root (the first run of its area), roots sum the
    // sizes; then the areas are numbered in the order of their first scan start, found
    // by walking the runs again in the same order. A root's parent becomes minus its
    // final label once numbered (labels are >= 2).
    for (int i = 0; i < nruns; i++) {
        int p = parent[i];
        if (p != i) {
            p = parent[p];
            parent[i] = p;
            runsize[p] += runsize[i];
        }
    }
    int current_label = 2;
    int total = 0, max_under = 0;
    for (int y = 0, id = 0; y < height - 1; y++) {
        if (!rowhas[y])
            continue;
        const unsigned char* row = out + (size_t)y * width;
        int x = 0;
        while (true) {
            int xl = scan_to(row, x, width, true);
            if (xl >= width)
                break;
            int xr = scan_to(row, xl, width, false);
            int i = id++;
            x = xr;
            if (xl >= width - 1)
                continue; // a run of the last column alone is no scan start
            int r = parent[i] < 0 ? i : parent[i];
            if (parent[r] < 0)
                continue; // already numbered
            int labelsize = runsize[r];
            int number = current_label < LABEL_MAX_NUMBER ? current_label : LABEL_MAX_NUMBER;
            kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: Label: %i (%i) Size: %i (%i,%i)",
                       "alg_labeling", current_label, total, labelsize, xl, y);
            int value = number;
            if (labelsize > cnt->detect.threshold) {
                value = number + LABEL_ABOVE_MARK;
                imgs->labels_above++;
                imgs->labelgroup_max += labelsize;
            } else if (labelsize > max_under) {
                max_under = labelsize;
            }
            if (labelsize > imgs->labelsize_max) {
                imgs->labelsize_max = labelsize;
                imgs->largest_label = number;
            }
            parent[r] = -value;
            current_label++;
            total++;
        }
    }

    // Pass 3: the final map. Unchanged pixels are 1, or 0 in the last row and column;
    // areas that never reach a scan start stay 0.
    for (int y = 0; y < height; y++) {
        const unsigned char* row = out + (size_t)y * width;
        int* lrow = labels + (size_t)y * width;
        const int unchanged = y < height - 1 ? 1 : 0;
        if (!rowhas[y]) {
            fill_int(lrow, width - 1, unchanged);
            lrow[width - 1] = 0;
            continue;
        }
        int x = 0;
        while (x < width) {
            int xl = scan_to(row, x, width, true);
            fill_int(lrow + x, xl - x, unchanged);
            if (xl >= width)
                break;
            int xr = scan_to(row, xl, width, false);
            int id = lrow[xl];
            int r = parent[id] < 0 ? id : parent[id];
            int v = parent[r] < 0 ? -parent[r] : 0;
            fill_int(lrow + xl, xr - xl, v);
            x = xr;
        }
        if (!row[width - 1])
            lrow[width - 1] = 0;
    }

    if (cnt->current_image)
        cnt->current_image->total_labels = total;
    kestal_log(DBG, TYPE_ALL, NO_ERRNO,
               "%s: %i Labels found. Largest connected Area: %i Pixel(s). Largest Label: %i",
               "alg_labeling", total, imgs->labelsize_max, imgs->largest_label);
    return imgs->labelgroup_max ? imgs->labelgroup_max : max_under;
}

int alg_despeckle(context* cnt, int olddiffs)
{
    images* imgs = &cnt->imgs;
    const char* filter = cnt->conf.despeckle_filter;
    if (!filter || !imgs->out || !imgs->common_buffer) {
        imgs->labelsize_max = 0;
        return olddiffs;
    }
    const int width = imgs->width, height = imgs->height;
    unsigned char* out = imgs->out;
    void* buf = imgs->common_buffer;
    int diffs = 0;
    bool filtered = false, labelled = false;
    for (const char* f = filter; *f && !labelled; f++) {
        switch (*f) {
        case 'E':
            diffs = erode9(out, width, height, buf, 0);
            filtered = true;
            break;
        case 'e':
            diffs = erode5(out, width, height, buf, 0);
            filtered = true;
            break;
        case 'D':
            diffs = dilate9(out, width, height, buf);
            filtered = true;
            break;
        case 'd':
            diffs = dilate5(out, width, height, buf);
            filtered = true;
            break;
        case 'l':
            diffs = alg_labeling(cnt);
            filtered = labelled = true;
            break;
        default:
            continue;
        }
        // An erosion that leaves nothing ends the run.
        if ((*f == 'E' || *f == 'e') && diffs == 0)
            break;
    }
    if (!filtered) {
        imgs->labelsize_max = 0;
        return olddiffs;
    }
    if (!labelled)
        imgs->labelsize_max = 0;
    return diffs;
}
