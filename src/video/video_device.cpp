// What both capture interfaces use on an open device: the signal mask held while
// waiting for the driver, and the automatic brightness step.
#include "video/video_device.h"

#include "camera/context.h"

signal_block::signal_block()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old);
}

void signal_block::restore()
{
    if (active)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    active = false;
}

int vid_do_autobright(context* cnt, video_dev* viddev)
{
    const images& imgs = cnt->imgs;
    if (!imgs.image_virgin || imgs.motionsize <= 0)
        return 0;
    int target = cnt->conf.brightness ? cnt->conf.brightness : 128;
    int high, low;
    if (!cnt->conf.brightness) {
        high = 138;
        low = 118;
    } else {
        high = target > 244 ? 255 : target + 10;
        low = target < 12 ? 1 : target - 10;
    }

    // every 101st luma pixel
    long sum = 0, samples = 0;
    for (int i = 0; i < imgs.motionsize; i += 101) {
        sum += imgs.image_virgin[i];
        samples++;
    }
    int avg = (int)(sum / samples);

    if (avg > high) {
        int step = (avg - target) / 5 + 1;
        if (step > viddev->brightness)
            step = viddev->brightness;
        if (viddev->brightness > step + 1) {
            viddev->brightness -= step;
            return 1;
        }
    } else if (avg < low) {
        int step = (target - avg) / 5 + 1;
        if (step > 255 - viddev->brightness)
            step = 255 - viddev->brightness;
        if (viddev->brightness < 255 - step) {
            viddev->brightness += step;
            return 1;
        }
    }
    return 0;
}

void vid_capture_size(const context* cnt, int* width, int* height)
{
    *width = cnt->rotate_data.cap_width;
    *height = cnt->rotate_data.cap_height;
    if (*width <= 0 || *height <= 0) {
        *width = cnt->imgs.width;
        *height = cnt->imgs.height;
    }
}
