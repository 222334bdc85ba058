// A camera context with the detection buffers of a small picture, for the alg tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "alg/alg.h"
#include "alg/alg_despeckle.h"
#include "alg/alg_locate.h"
#include "alg/alg_tune.h"
#include "camera/context.h"

// A camera buffer seen as an array of n elements (owned by the context's images).
template <class T>
struct ImageBuffer {
    T* p = nullptr;
    size_t n = 0;
    T* data() const { return p; }
    size_t size() const { return n; }
    T* begin() const { return p; }
    T* end() const { return p + n; }
    T& operator[](size_t i) const { return p[i]; }
    void assign(size_t count, T v) const { std::fill(p, p + std::min(count, n), v); }
    std::vector<T> vec() const { return std::vector<T>(p, p + n); } // a copy to compare
};

// The camera's buffers come from images_alloc, as the daemon's camera set-up makes them;
// `cur` (the incoming frame) and `mask` (the mask file's, off until use_mask) are the
// frame's own.
struct AlgFrame {
    int w, h, ms, size;
    std::unique_ptr<context> cnt;
    images owned; // the buffers as allocated, freed at the end whatever a case re-points
    ImageBuffer<unsigned char> ref, out, virgin, smartmask, smartmask_final, common;
    ImageBuffer<unsigned char> ref_dyn_blocks, ref_dyn;
    ImageBuffer<int> smartmask_buffer, labels, labelsize;
    std::vector<unsigned char> cur, mask;
    image_data img;
    std::string filter;

    AlgFrame(int width, int height)
        : w(width), h(height), ms(width * height), size(width * height * 3 / 2),
          cnt(new context()), cur(size, 0), mask(ms, 255)
    {
        images& im = cnt->imgs;
        images_set_geometry(&im, w, h, VIDEO_PALETTE_YUV420P);
        images_alloc(&im);
        owned = im;
        const size_t n = (size_t)size, m = (size_t)ms;
        ref = {im.ref, n};
        out = {im.out, n};
        virgin = {im.image_virgin, n};
        smartmask = {im.smartmask, m};
        smartmask_final = {im.smartmask_final, m};
        common = {im.common_buffer, m * 3};
        ref_dyn_blocks = {im.ref_dyn_blocks, m / REF_BLOCK + 1};
        ref_dyn = {im.ref_dyn, m};
        smartmask_buffer = {im.smartmask_buffer, m};
        labels = {im.labels, m};
        labelsize = {im.labelsize, m / 2 + 1};
        cnt->current_image = &img;
        cnt->detect.noise = 32;
        cnt->detect.threshold = 1500;
        cnt->conf.max_changes = 1500;
        cnt->events.event_nr = 1;
        cnt->events.prev_event = 0; // no event in progress
    }
    ~AlgFrame() { images_free(&owned); }
    void use_mask() { cnt->imgs.mask = mask.data(); }
    void set_filter(const char* f)
    {
        filter = f;
        cnt->conf.despeckle_filter = filter.data();
    }
    unsigned char& O(int x, int y) { return out[(size_t)y * w + x]; }
    int L(int x, int y) const { return labels[(size_t)y * w + x]; }
    // Sets the motion image to the pixels of `rows`, one string per row ('#' = 200).
    void draw_out(const std::vector<std::string>& rows, int x0 = 0, int y0 = 0)
    {
        for (size_t y = 0; y < rows.size(); y++)
            for (size_t x = 0; x < rows[y].size(); x++)
                if (rows[y][x] == '#')
                    O(x0 + (int)x, y0 + (int)y) = 200;
    }
    int count_out() const
    {
        int n = 0;
        for (int i = 0; i < ms; i++)
            n += out[i] != 0;
        return n;
    }
};
