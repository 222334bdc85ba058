// A camera context with buffers as the set-up builds them, and a driver that runs the
// frame loop's real steps on synthetic frames: a given change count and motion centre
// at a given second, without a device. Log lines go to a file the tests read.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "alg/draw.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/event_control.h"
#include "core/image_ring.h"
#include "test_util.h"

namespace kt {

struct LoopFixture {
    struct Motion {
        int diffs;
        int x = 24, y = 24;
    };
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
        cnt.conf.output_pictures = (char*)"off";
        cnt.conf.ffmpeg_output = 0;
        cnt.conf.ffmpeg_output_debug = 0;
        cnt.conf.motion_img = 0;
        cnt.conf.useextpipe = 0;
        cnt.conf.ffmpeg_duplicate_frames = 0;
        cnt.conf.event_gap = 60;
        cnt.conf.max_movie_time = 0;
        cnt.conf.pre_capture = 0;
        cnt.conf.post_capture = 0;
        cnt.conf.minimum_motion_frames = 1;
        cnt.conf.emulate_motion = 0;
        cnt.conf.stream_motion = 0;
        cnt.conf.setup_mode = 0;
        cnt.conf.on_event_start = cnt.conf.on_event_end = nullptr;
        cnt.conf.on_motion_detected = cnt.conf.on_area_detected = nullptr;
        cnt.conf.on_picture_save = cnt.conf.on_camera_lost = nullptr;
        cnt.conf.on_movie_start = cnt.conf.on_movie_end = nullptr;
        cnt.conf.filepath = dir_path();
        cnt.conf.quiet = 1;
        cnt.conf.width = width;
        cnt.conf.height = height;
        images* imgs = &cnt.imgs;
        images_set_geometry(imgs, width, height, VIDEO_PALETTE_YUV420P);
        images_alloc(imgs);
        cnt.currenttime_tm = (struct tm*)mymalloc(sizeof(struct tm));
        cnt.events.eventtime_tm = (struct tm*)mymalloc(sizeof(struct tm));
        cnt.events.event_nr = 1;
        cnt.events.prev_event = 0;
        cnt.lastrate = 1; // every frame is processed from the first one
        cnt.video_dev = 1;
        cnt.detect.threshold = cnt.conf.max_changes;
        cnt.detect.noise = 32;
        log_path = dir.file("log");
        log = set_logfile(log_path.c_str());
        // INF: above it the ring stamps its debug texts into the frames.
        set_log_level(INF);
        image_ring_resize(&cnt, 1);
    }

    ~LoopFixture()
    {
        loop_release(&ls);
        image_ring_destroy(&cnt);
        images_free(&cnt.imgs);
        free(cnt.currenttime_tm);
        free(cnt.events.eventtime_tm);
        set_log_mode(LOG_TO_SYSLOG);
        if (log)
            myfclose(log);
        free(filepath);
    }

    char* filepath = nullptr;
    char* dir_path()
    {
        filepath = strdup(dir.path.c_str());
        return filepath;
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
        put_id(e, next_id++);
        memcpy(cnt.imgs.image_virgin, e->image, cnt.imgs.size);
        memset(cnt.imgs.out, 0, cnt.imgs.size);
        cnt.imgs.labelsize_max = 0;
        bool counting = cnt.detect.threshold && !cnt.detect.pause;
        if (cnt.process_thisframe && counting) {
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
        // The given count stands in for the differencing; a camera that counts nothing
        // (threshold 0, paused) runs the detection steps as they are.
        if (counting)
            detection_tune(&cnt, &ls);
        else
            detection_steps(&cnt, &ls);
        after_detection();
        loop_turn_outputs(&cnt, &ls);
        loop_turn_close(&cnt, &ls);
        collect_handed_on();
        return e;
    }

    // The steps of a frame after its detection, as the loop runs them.
    void after_detection()
    {
        loop_frame_overlays(&cnt, &ls);
        event_steps(&cnt, &ls);
        loop_frame_end(&cnt, &ls);
    }

    // Frames are numbered from 0 in the order given; the number travels in the last two
    // bytes of the picture (the chroma plane, which no overlay touches).
    int next_id = 0;
    void put_id(image_data* e, int id) const
    {
        e->image[cnt.imgs.size - 1] = (unsigned char)(id & 255);
        e->image[cnt.imgs.size - 2] = (unsigned char)(id >> 8);
    }
    int id_of(const image_data* e) const
    {
        return e->image[cnt.imgs.size - 1] | (e->image[cnt.imgs.size - 2] << 8);
    }

    // Numbers of the frames handed on so far (FRAME_SAVED), each once.
    std::vector<int> handed_on;
    std::set<int> seen;
    void collect_handed_on()
    {
        for (int i = 0; i < cnt.imgs.image_ring_size; i++) {
            const image_data* e = &cnt.imgs.image_ring[i];
            if ((e->flags & FRAME_SAVED) && seen.insert(id_of(e)).second)
                handed_on.push_back(id_of(e));
        }
        std::sort(handed_on.begin(), handed_on.end());
    }

    // One whole loop turn as kestal_loop runs it (capture through vid_next, real
    // detection steps), without the pacing sleep. False when the thread would end.
    bool turn(time_t t)
    {
        loop_turn_begin(&cnt, &ls, t, (int64_t)t * 1000000);
        if (ls.get_image) {
            loop_frame_begin(&cnt, &ls);
            if (loop_frame_acquire(&cnt, &ls) == LOOP_THREAD_RESTART)
                return false;
            detection_steps(&cnt, &ls);
            after_detection();
        }
        loop_turn_outputs(&cnt, &ls);
        loop_turn_close(&cnt, &ls);
        return true;
    }

    std::string log_text()
    {
        if (log)
            fflush(log);
        return read_file(log_path);
    }

    int count(const std::string& needle)
    {
        return (int)kt::occurrences(log_text(), needle);
    }

    // An event movie counts as running while the external pipe is in use and open
    // (with no command behind it: its handlers have nothing to feed or end).
    void movie_running()
    {
        cnt.conf.useextpipe = 1;
        cnt.conf.extpipe = nullptr;
        cnt.outputs.extpipe_open = 1;
    }
};

} // namespace kt
