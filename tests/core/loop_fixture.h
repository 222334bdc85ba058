// A camera context with buffers as the set-up builds them, and a driver that runs the
// frame loop's real steps on synthetic frames: a given change count and motion centre
// at a given second, without a device. Log lines go to a file the tests read.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

#include "alg/draw.h"
#include "core/event_control.h"
#include "core/helpers.h"
#include "core/image_ring.h"
#include "core/kestal.h"
#include "core/logger.h"
#include "test_util.h"

namespace kt {

struct LoopFixture {
    context cnt;
    loop_state ls;
    TempDir dir;
    std::string log_path;
    FILE* log = nullptr;

    explicit LoopFixture(int width = 48, int height = 48)
    {
        initialize_chars();
        context_init(&cnt);
        cnt.conf = conf_template;
        cnt.conf.frame_limit = 5;
        cnt.conf.noise_tune = 0;
        cnt.conf.threshold_tune = 0;
        cnt.conf.max_changes = 100;
        cnt.conf.despeckle_filter = nullptr;
        cnt.conf.text_left = nullptr;
        cnt.conf.text_right = nullptr;
        cnt.conf.text_changes = 0;
        cnt.conf.smart_mask_speed = 0;
        cnt.conf.lightswitch = 0;
        cnt.conf.switchfilter = 0;
        cnt.conf.timelapse = 0;
        cnt.conf.snapshot_interval = 0;
        cnt.conf.area_detect = nullptr;
        cnt.conf.output_pictures = (char*)"on";
        images* imgs = &cnt.imgs;
        imgs->width = width;
        imgs->height = height;
        imgs->type = VIDEO_PALETTE_YUV420P;
        imgs->motionsize = width * height;
        imgs->size = width * height * 3 / 2;
        imgs->ref = (unsigned char*)mymalloc(imgs->size);
        imgs->out = (unsigned char*)mymalloc(imgs->size);
        imgs->image_virgin = (unsigned char*)mymalloc(imgs->size);
        imgs->ref_dyn = (int*)mymalloc(imgs->motionsize * sizeof(int));
        imgs->smartmask = (unsigned char*)mymalloc(imgs->motionsize);
        imgs->smartmask_final = (unsigned char*)mymalloc(imgs->motionsize);
        imgs->smartmask_buffer = (int*)mymalloc(imgs->motionsize * sizeof(int));
        imgs->labels = (int*)mymalloc(imgs->motionsize * sizeof(int));
        imgs->labelsize = (int*)mymalloc((imgs->motionsize / 2 + 1) * sizeof(int));
        imgs->common_buffer = (unsigned char*)mymalloc(width * height * 3);
        imgs->preview_image.image = (unsigned char*)mymalloc(imgs->size);
        cnt.currenttime_tm = (struct tm*)mymalloc(sizeof(struct tm));
        cnt.eventtime_tm = (struct tm*)mymalloc(sizeof(struct tm));
        cnt.event_nr = 1;
        cnt.prev_event = 0;
        cnt.lastrate = 1; // every frame is processed from the first one
        cnt.video_dev = 1;
        cnt.threshold = cnt.conf.max_changes;
        cnt.noise = 32;
        log_path = dir.file("log");
        log = set_logfile(log_path.c_str());
        set_log_level(DBG);
        image_ring_resize(&cnt, 1);
    }

    ~LoopFixture()
    {
        loop_release(&ls);
        image_ring_destroy(&cnt);
        images* imgs = &cnt.imgs;
        for (void* p : {(void*)imgs->ref, (void*)imgs->out, (void*)imgs->image_virgin,
                        (void*)imgs->ref_dyn, (void*)imgs->smartmask,
                        (void*)imgs->smartmask_final, (void*)imgs->smartmask_buffer,
                        (void*)imgs->labels, (void*)imgs->labelsize, (void*)imgs->common_buffer,
                        (void*)imgs->preview_image.image, (void*)cnt.currenttime_tm,
                        (void*)cnt.eventtime_tm})
            free(p);
        set_log_mode(LOG_TO_SYSLOG);
        if (log)
            fclose(log);
    }

    // Call after setting the options, as the thread does before its first turn.
    void prepare() { loop_prepare(&cnt, &ls); }

    // One captured frame in second `t` with `diffs` changed pixels centred at (x, y)
    // (a square of changed pixels in the motion image). Runs the loop's real steps
    // around the differencing: ring entry, tuning, location, event steps, hand-over.
    image_data* frame(time_t t, int diffs, int x = 24, int y = 24)
    {
        loop_turn_begin(&cnt, &ls, t, (int64_t)t * 1000000);
        loop_frame_begin(&cnt, &ls);
        image_data* e = cnt.current_image;
        memset(e->image, 60, cnt.imgs.size);
        memcpy(cnt.imgs.image_virgin, e->image, cnt.imgs.size);
        memset(cnt.imgs.out, 0, cnt.imgs.size);
        cnt.imgs.labelsize_max = 0;
        if (cnt.process_thisframe) {
            e->diffs = diffs;
            if (diffs > 0) {
                for (int dy = -2; dy <= 2; dy++)
                    for (int dx = -2; dx <= 2; dx++) {
                        int px = x + dx, py = y + dy;
                        if (px >= 0 && py >= 0 && px < cnt.imgs.width && py < cnt.imgs.height)
                            cnt.imgs.out[py * cnt.imgs.width + px] = 255;
                    }
            }
            e->location.x = x;
            e->location.y = y;
        }
        detection_tune(&cnt, &ls);
        loop_frame_overlays(&cnt, &ls);
        event_steps(&cnt, &ls);
        loop_frame_end(&cnt, &ls);
        loop_turn_outputs(&cnt, &ls);
        loop_turn_close(&cnt, &ls);
        return e;
    }

    std::string log_text()
    {
        if (log)
            fflush(log);
        return read_file(log_path);
    }

    int count(const std::string& needle)
    {
        std::string s = log_text();
        int n = 0;
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1))
            n++;
        return n;
    }

    bool movie_on() { return cnt.ffmpeg_output != nullptr; }
    // Pretends that an event movie is open (post-capture needs one).
    void fake_movie(bool on) { cnt.ffmpeg_output = on ? (ffmpeg*)&movie_token : nullptr; }
    int movie_token = 0;
};

} // namespace kt
