// The process-wide state every subsystem shares, the calling thread's camera number,
// and the allocation of a camera's buffers.
#include "core/context.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/helpers.h"

context** cnt_list = nullptr;
pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
sync_word<int> threads_running;
sync_word<unsigned int> finish;
sync_word<unsigned int> restart;
FILE* ptr_logfile = nullptr;

namespace {

pthread_key_t tls_key_threadnr;
// Set once tls_key_threadnr exists; the logger may run before.
std::atomic<bool> tls_key_ready{false};

} // namespace

void kestal_threadnr_key_create()
{
    pthread_key_create(&tls_key_threadnr, nullptr);
    tls_key_ready.store(true, std::memory_order_release);
}

void kestal_threadnr_key_delete()
{
    tls_key_ready.store(false, std::memory_order_release);
    pthread_key_delete(tls_key_threadnr);
}

int kestal_threadnr()
{
    if (!tls_key_ready.load(std::memory_order_acquire))
        return 0;
    return (int)(intptr_t)pthread_getspecific(tls_key_threadnr);
}

void kestal_set_threadnr(int nr)
{
    if (tls_key_ready.load(std::memory_order_acquire))
        pthread_setspecific(tls_key_threadnr, (void*)(intptr_t)nr);
}

void kestal_threads_running_add(int delta)
{
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running + delta;
    pthread_mutex_unlock(&global_lock);
}

void images_set_geometry(images* imgs, int width, int height, int type)
{
    imgs->width = width;
    imgs->height = height;
    imgs->type = type;
    imgs->motionsize = width * height;
    imgs->size = type == VIDEO_PALETTE_GREY ? imgs->motionsize : imgs->motionsize * 3 / 2;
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
