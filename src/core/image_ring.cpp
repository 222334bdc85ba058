#include "core/image_ring.h"

#include <stdlib.h>

#include "core/helpers.h"
#include "core/kestal.h"

// Placeholder ring until the image ring lands: resizing builds a ring of fresh entries.
void image_ring_resize(context* cnt, int new_size)
{
    if (cnt->imgs.image_ring_size == new_size)
        return;
    image_ring_destroy(cnt);
    cnt->imgs.image_ring = new image_data[new_size];
    for (int i = 0; i < new_size; i++)
        cnt->imgs.image_ring[i].image = (unsigned char*)mymalloc(cnt->imgs.size);
    cnt->imgs.image_ring_size = new_size;
    cnt->imgs.image_ring_in = 0;
    cnt->imgs.image_ring_out = 0;
}

void image_ring_destroy(context* cnt)
{
    if (!cnt->imgs.image_ring)
        return;
    for (int i = 0; i < cnt->imgs.image_ring_size; i++)
        free(cnt->imgs.image_ring[i].image);
    delete[] cnt->imgs.image_ring;
    cnt->imgs.image_ring = nullptr;
    cnt->imgs.image_ring_size = 0;
    cnt->current_image = nullptr;
}

void process_image_ring(context*, unsigned int) {}
void motion_detected(context*, int, image_data*) {}
void image_save_as_preview(context*, image_data*) {}
