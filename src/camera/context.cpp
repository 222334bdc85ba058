// The allocation of a camera's buffers and the end of a camera record.
#include "camera/context.h"

#include <stdlib.h>
#include <string.h>

#include "base/helpers.h"
#include "camera/camera_limits.h"

int images_set_geometry(images* imgs, int width, int height, int type)
{
    // The sides are bounded first, so that no product below can overflow an int.
    if (width < 1 || height < 1 || width > CAMERA_MAX_SIDE || height > CAMERA_MAX_SIDE)
        return -1;
    const long long motionsize = (long long)width * height;
    imgs->width = width;
    imgs->height = height;
    imgs->type = type;
    imgs->motionsize = (int)motionsize;
    imgs->size = (int)(type == VIDEO_PALETTE_GREY ? motionsize : motionsize * 3 / 2);
    return 0;
}

void images_alloc(images* imgs)
{
    const size_t size = (size_t)imgs->size;
    const size_t motionsize = (size_t)imgs->motionsize;
    imgs->ref = zalloc<unsigned char>(size);
    imgs->out = zalloc<unsigned char>(size);
    // a black picture with neutral chroma until the first full comparison writes it: the
    // motion image goes out (loopback, stream) also on a still scene, where none runs
    memset(imgs->out + motionsize, 128, size - motionsize);
    imgs->out_chroma_grey = true;
    imgs->ref_dyn = zalloc<unsigned char>(motionsize);
    imgs->ref_dyn_blocks = zalloc<unsigned char>(motionsize / REF_BLOCK + 1);
    imgs->image_virgin = zalloc<unsigned char>(size);
    imgs->smartmask = zalloc<unsigned char>(motionsize);
    imgs->smartmask_final = zalloc<unsigned char>(motionsize);
    memset(imgs->smartmask_final, 255, motionsize); // every pixel active
    imgs->smartmask_buffer = zalloc<int>(motionsize);
    imgs->labels = zalloc<int>(motionsize);
    imgs->labelsize = zalloc<int>(motionsize / 2 + 1);
    imgs->preview_image.image = zalloc<unsigned char>(size);
    imgs->common_buffer = zalloc<unsigned char>((size_t)imgs->width * imgs->height * 3);
}

void images_free(images* imgs)
{
    release(imgs->out);
    release(imgs->ref);
    release(imgs->ref_dyn);
    release(imgs->ref_dyn_blocks);
    release(imgs->image_virgin);
    release(imgs->labels);
    release(imgs->labelsize);
    release(imgs->smartmask);
    release(imgs->smartmask_final);
    release(imgs->smartmask_buffer);
    release(imgs->common_buffer);
    release(imgs->preview_image.image);
}

void context_destroy(context* cnt) { delete cnt; }
