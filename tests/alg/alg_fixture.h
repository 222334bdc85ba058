// A camera context with the detection buffers of a small picture, for the alg tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alg/alg.h"
#include "core/kestal.h"

struct AlgFrame {
    int w, h, ms, size;
    std::unique_ptr<context> cnt;
    std::vector<unsigned char> ref, out, virgin, cur, mask, smartmask, smartmask_final, common;
    std::vector<unsigned char> ref_dyn_blocks, ref_dyn;
    std::vector<int> smartmask_buffer, labels, labelsize;
    image_data img;
    std::string filter;

    AlgFrame(int width, int height)
        : w(width), h(height), ms(width * height), size(width * height * 3 / 2),
          cnt(new context()), ref(size, 0), out(size, 0), virgin(size, 0), cur(size, 0),
          mask(ms, 255), smartmask(ms, 0), smartmask_final(ms, 255), common(ms * 3, 0),
          ref_dyn_blocks(ms / REF_BLOCK + 1, 0), ref_dyn(ms, 0), smartmask_buffer(ms, 0), labels(ms, 0), labelsize(ms / 2 + 1, 0)
    {
        images& im = cnt->imgs;
        im.width = w;
        im.height = h;
        im.motionsize = ms;
        im.size = size;
        im.type = VIDEO_PALETTE_YUV420P;
        im.ref = ref.data();
        im.out = out.data();
        im.image_virgin = virgin.data();
        im.ref_dyn = ref_dyn.data();
        im.ref_dyn_blocks = ref_dyn_blocks.data();
        im.mask = nullptr;
        im.smartmask = smartmask.data();
        im.smartmask_final = smartmask_final.data();
        im.smartmask_buffer = smartmask_buffer.data();
        im.common_buffer = common.data();
        im.labels = labels.data();
        im.labelsize = labelsize.data();
        cnt->current_image = &img;
        cnt->noise = 32;
        cnt->threshold = 1500;
        cnt->conf.max_changes = 1500;
        cnt->event_nr = 1;
        cnt->prev_event = 0; // no event in progress
    }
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
