// The camera thread: set-up, one loop turn per frame until asked to finish, teardown.
// A turn captures a frame into the image ring (or repeats the last one, or shows the
// lost-camera picture), runs the detection and event steps (event_control.cpp), draws
// the overlays, raises the per-frame events and sleeps to keep the frame rate.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "alg/alg.h"
#include "alg/draw.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/camera_loop.h"
#include "core/camera_work.h"
#include "core/event_control.h"
#include "core/image_ring.h"
#include "event/dbase.h"
#include "event/event.h"
#include "event/extpipe.h"
#include "event/ffmpeg.h"
#include "event/picture.h"
#include "event/recorder.h"
#include "netcam/netcam_context.h"
#include "netcam/netcam_retry.h"
#include "video/video_common.h"

namespace {

int64_t now_microseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t now_nanoseconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool text_is(const char* value, const char* word)
{
    return value && strcasecmp(value, word) == 0;
}

void draw_frame_text(context* cnt, unsigned char* image, unsigned int x, unsigned int y,
                     const char* text)
{
    draw_text_clip(image, x, y, cnt->imgs.width, cnt->imgs.height, text, cnt->conf.text_double);
}

// The lost-camera picture: grey with the notice and the time the frames stopped.
void draw_lost_picture(context* cnt, loop_state* ls, image_data* e)
{
    char msg[80];
    struct tm tmp;
    time_t since = cnt->connectionlosttime;
    localtime_r(&since, &tmp);
    memset(e->image, 128, cnt->imgs.size);
    const char* fmt = cnt->video_dev >= 0 ? "CONNECTION TO CAMERA LOST\\nSINCE %Y-%m-%d %T"
                                          : "UNABLE TO OPEN VIDEO DEVICE\\nSINCE %Y-%m-%d %T";
    mystrftime(cnt, e, msg, sizeof(msg), fmt, &tmp, nullptr, 0);
    draw_frame_text(cnt, e->image, 10, 20 * ls->text_size_factor, msg);
}

} // namespace

void loop_sleep(int64_t us)
{
    if (us <= 0)
        return;
    const long ns = us >= 1000000 ? 999999999L : (long)(us * 1000);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += ns;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    // A deadline: a relative sleep started again after each signal would be stretched
    // by every one of them, without end under a stream of signals.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
        ;
}

void loop_area_grid(context* cnt, loop_state* ls)
{
    int w = cnt->imgs.width, h = cnt->imgs.height;
    int cols[4] = {0, w / 3, 2 * w / 3, w};
    int rows[4] = {0, h / 3, 2 * h / 3, h};
    for (int z = 1; z <= 9; z++) {
        int c = (z - 1) % 3, r = (z - 1) / 3;
        ls->area_minx[z] = cols[c];
        ls->area_maxx[z] = cols[c + 1];
        ls->area_miny[z] = rows[r];
        ls->area_maxy[z] = rows[r + 1];
    }
}

int loop_prepare(context* cnt, loop_state* ls)
{
    config* conf = &cnt->conf;
    ls->text_size_factor = conf->text_double ? 2 : 1;
    loop_area_grid(cnt, ls);
    if (conf->frame_limit < 2)
        conf->frame_limit = 2;
    ls->required_frame_time = 1000000 / conf->frame_limit;
    ls->rolling_average_limit = 10 * conf->frame_limit;
    free(ls->rolling_average_data);
    ls->rolling_average_data =
        (int64_t*)mymalloc(sizeof(int64_t) * (size_t)ls->rolling_average_limit);
    for (int i = 0; i < ls->rolling_average_limit; i++)
        ls->rolling_average_data[i] = ls->required_frame_time;
    ls->rolling_frame = 0;
    ls->minimum_frame_time_downcounter = conf->minimum_frame_time;
    ls->get_image = 1;
    ls->frame_count = 0;
    ls->lastframetime = 0;
    ls->time_last_frame = 1;
    ls->timebefore = 0;
    ls->passflag = 0;
    ls->smartmask_count = 20;
    ls->smartmask_ratio = 0;
    ls->smartmask_lastrate = 0;
    ls->area_once = 0;
    ls->olddiffs = ls->previous_diffs = ls->previous_location_x = ls->previous_location_y = 0;
    // The first frame already follows the text options (they are read again each second).
    loop_read_text_options(cnt, ls);
    return 0;
}

void loop_release(loop_state* ls)
{
    free(ls->rolling_average_data);
    ls->rolling_average_data = nullptr;
    ls->rolling_average_limit = 0;
}

void loop_turn_begin(context* cnt, loop_state* ls, time_t now, int64_t now_us)
{
    config* conf = &cnt->conf;
    ls->timenow = now_us;

    ls->frame_count++;
    cnt->process_thisframe = 0;
    if (ls->frame_count >= (int)(cnt->lastrate / 3)) {
        cnt->process_thisframe = 1;
        ls->frame_count = 0;
    }

    // The options may have changed meanwhile (web control); the ring is sized from them.
    camera_limit_options(cnt);
    if (conf->minimum_motion_frames < 1)
        conf->minimum_motion_frames = 1;
    if (conf->pre_capture < 0)
        conf->pre_capture = 0;
    if (cnt->imgs.image_ring_size != conf->pre_capture + conf->minimum_motion_frames)
        image_ring_resize(cnt, conf->pre_capture + conf->minimum_motion_frames);

    cnt->currenttime = now;
    if (cnt->currenttime_tm)
        localtime_r(&cnt->currenttime, cnt->currenttime_tm);

    if (cnt->currenttime != ls->lastframetime) {
        cnt->lastrate = cnt->shots + 1;
        // The frames the camera gave, not the turns (a turn without a picture repeats
        // the last one or shows the lost-camera picture): a dead camera's rate is 0.
        metrics_camera(cnt->threadnr)->frame_rate.store(ls->captured_this_second,
                                                        std::memory_order_relaxed);
        ls->captured_this_second = 0;
        cnt->shots = -1;
        if (conf->minimum_frame_time) {
            ls->minimum_frame_time_downcounter--;
            if (ls->minimum_frame_time_downcounter <= 0)
                ls->get_image = 1;
        } else {
            ls->get_image = 1;
        }
    }
    cnt->shots++;
    if (cnt->startup_frames > 0)
        cnt->startup_frames--;
}

void loop_frame_begin(context* cnt, loop_state* ls)
{
    images* imgs = &cnt->imgs;
    if (cnt->conf.minimum_frame_time) {
        ls->downcounter_next = cnt->conf.minimum_frame_time;
        ls->get_image = 0;
    } else {
        ls->downcounter_next = ls->minimum_frame_time_downcounter;
    }
    if (!imgs->image_ring || imgs->image_ring_size < 1)
        return;

    if (++imgs->image_ring_in >= imgs->image_ring_size)
        imgs->image_ring_in = 0;
    if (imgs->image_ring_in == imgs->image_ring_out) {
        if (++imgs->image_ring_out >= imgs->image_ring_size)
            imgs->image_ring_out = 0;
    }
    image_data* old = cnt->current_image;
    image_data* e = &imgs->image_ring[imgs->image_ring_in];
    cnt->current_image = e;
    ls->old_image = old;

    if (cnt->process_thisframe) {
        e->diffs = 0;
        e->location = coord();
        e->flags = 0;
        e->cent_dist = 0;
        e->total_labels = 0;
    } else if (old && old != e) {
        e->diffs = old->diffs;
        e->timestamp = old->timestamp;
        e->timestamp_tm = old->timestamp_tm;
        e->shot = old->shot;
        e->cent_dist = old->cent_dist;
        e->location = old->location;
        e->total_labels = old->total_labels;
        e->flags = old->flags & ~FRAME_SAVED;
    } else if (old == e) {
        e->flags &= ~FRAME_SAVED;
    }
    e->timestamp = cnt->currenttime;
    localtime_r(&e->timestamp, &e->timestamp_tm);
    e->timestamp_us = ls->timenow;
    e->shot = cnt->shots;
}

int loop_frame_acquire(context* cnt, loop_state* ls)
{
    images* imgs = &cnt->imgs;
    config* conf = &cnt->conf;
    image_data* e = cnt->current_image;
    if (!e)
        return LOOP_FRAME_OK;
    int framerate = conf->frame_limit > 0 ? conf->frame_limit : 1;
    camera_metrics* metrics = metrics_camera(cnt->threadnr);
    int rc;

    if (cnt->video_dev < 0) {
        if (cnt->currenttime % 10 == 0 && cnt->shots == 0) {
            // A camera that stays away is retried every 10 s for as long as it takes:
            // a few lines, then a summary once a minute.
            netcam_log_limited_type(&cnt->capture.retry_log, WRN, TYPE_ALL, NO_ERRNO,
                                    "%s: Retrying until successful connection with camera",
                                    __func__);
            // The buffers keep the geometry they were built with: a failed open must not
            // leave another size behind (the source takes the options' size even when it
            // does not open), and a source that opens with another size or format
            // restarts the thread.
            const images built = *imgs;
            metrics->reconnects.fetch_add(1, std::memory_order_relaxed);
            cnt->video_dev = vid_start(cnt);
            if (cnt->video_dev == NETCAM_START_REFUSED) {
                metrics->errors.fetch_add(1, std::memory_order_relaxed);
                cnt->restart = 0; // logged: the URL cannot work, the camera stays stopped
                return LOOP_THREAD_RESTART;
            }
            if (cnt->video_dev >= 0)
                netcam_log_flush(&cnt->capture.retry_log); // what the failed retries held back
            if (cnt->video_dev < 0) {
                metrics->errors.fetch_add(1, std::memory_order_relaxed);
                imgs->width = built.width;
                imgs->height = built.height;
                imgs->type = built.type;
                imgs->size = built.size;
                imgs->motionsize = built.motionsize;
            } else if (imgs->width != conf->width || imgs->height != conf->height ||
                       imgs->width != built.width || imgs->height != built.height ||
                       imgs->size != built.size) {
                kestal_log(NTC, TYPE_ALL, NO_ERRNO,
                           "%s: Camera has finally become available\n"
                           "Camera image has different width and height"
                           "from what is in the config file. You should fix that\n"
                           "Restarting Kestal thread to reinitialize all image buffers to "
                           "new picture dimensions",
                           __func__);
                conf->width = imgs->width;
                conf->height = imgs->height;
                return LOOP_THREAD_RESTART;
            }
        }
        if (cnt->video_dev >= 0) {
            rc = vid_next(cnt, e->image, imgs->image_virgin);
        } else {
            rc = 1;
            kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: vid_return_code %d", __func__, rc);
            goto missing;
        }
    } else {
        rc = vid_next(cnt, e->image, imgs->image_virgin);
    }

    if (rc == 0) {
        metrics->frames_captured.fetch_add(1, std::memory_order_relaxed);
        ls->captured_this_second++;
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        metrics->last_frame_us.store((int64_t)wall.tv_sec * 1000000 + wall.tv_nsec / 1000,
                                     std::memory_order_relaxed);
        const bool was_lost = cnt->lost_connection;
        cnt->lost_connection = 0;
        cnt->connectionlosttime = 0;
        if (cnt->missing_frame_counter >= 30 * framerate)
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Video signal re-acquired", __func__);
        cnt->missing_frame_counter = 0;
        // imgs->image_virgin holds the frame too (vid_next filled both), untouched by
        // what is drawn on e->image.
        if (was_lost) {
            // The first real picture after a time without one (a camera away at start,
            // lost, or closed and opened again) is the reference, as at start: the
            // reference held until now is no picture of the scene as it is (zeros, the
            // grey notice, or a scene of long ago), and every pixel would count as
            // changed. Detection waits its start-up frames again.
            alg_update_reference_frame(cnt, REFERENCE_RESET);
            cnt->startup_frames = (unsigned int)(conf->frame_limit * 2);
        }
        // A network camera's turn starts when its picture was in hand: the wait for it
        // does not count in the pacing, its decoding is work of the turn like any other.
        if (const int64_t taken = vid_picture_taken_us(cnt); taken > ls->timenow)
            ls->timenow = e->timestamp_us = taken;
        return LOOP_FRAME_OK;
    }
    if (rc < 0) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Video device fatal error - Closing video device",
                   __func__);
        metrics->errors.fetch_add(1, std::memory_order_relaxed);
        metrics->frames_missed.fetch_add(1, std::memory_order_relaxed);
        vid_close(cnt);
        cnt->video_dev = -1; // the next turns retry the source
        memcpy(e->image, imgs->image_virgin, imgs->size);
        cnt->lost_connection = 1;
        return LOOP_FRAME_OK;
    }
    kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: vid_return_code %d", __func__, rc);
    // A frame the source could not give for a fault of its own (a corrupt or
    // undecodable picture, a failed dequeue) is a capture error; none that had
    // arrived yet, or a new size, is not.
    if (rc != NETCAM_NO_NEW_PICTURE && rc != NETCAM_SIZE_CHANGED)
        metrics->errors.fetch_add(1, std::memory_order_relaxed);
    if (rc == NETCAM_SIZE_CHANGED) {
        kestal_log(NTC, TYPE_ALL, NO_ERRNO,
                   "%s: Restarting Kestal thread to reinitialize all image buffers", __func__);
        cnt->lost_connection = 1;
        return LOOP_THREAD_RESTART;
    }

missing:
    metrics->frames_missed.fetch_add(1, std::memory_order_relaxed);
    if (cnt->connectionlosttime == 0)
        cnt->connectionlosttime = cnt->currenttime;
    cnt->missing_frame_counter++;
    if (cnt->video_dev >= 0 && cnt->missing_frame_counter < 30 * framerate) {
        memcpy(e->image, imgs->image_virgin, imgs->size);
    } else {
        cnt->lost_connection = 1;
        draw_lost_picture(cnt, ls, e);
        if (cnt->missing_frame_counter == 30 * framerate) {
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Video signal lost - Adding grey image",
                       __func__);
            event(cnt, EVENT_CAMERA_LOST, e, nullptr, nullptr, nullptr, cnt->currenttime_tm);
        }
        if (cnt->video_dev > 0 && cnt->missing_frame_counter == 120 * framerate) {
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: Video signal still lost - Trying to close video device", __func__);
            vid_close(cnt);
            cnt->video_dev = -1;
        }
    }
    return LOOP_FRAME_OK;
}

void loop_frame_overlays(context* cnt, loop_state* ls)
{
    config* conf = &cnt->conf;
    images* imgs = &cnt->imgs;
    image_data* e = cnt->current_image;
    if (!e)
        return;

    if (conf->motion_img || conf->ffmpeg_output_debug || conf->setup_mode) {
        if (cnt->detect.smartmask_speed)
            overlay_smartmask(cnt, imgs->out);
        if (imgs->largest_label)
            overlay_largest_label(cnt, imgs->out);
        if (imgs->mask)
            overlay_fixed_mask(cnt, imgs->out);
    }

    ls->text_size_factor = conf->text_double ? 2 : 1;
    unsigned int w = imgs->width, h = imgs->height, f = ls->text_size_factor;
    char tmp[4096];

    if (conf->text_changes) {
        if (cnt->detect.pause)
            snprintf(tmp, sizeof(tmp), "-");
        else
            snprintf(tmp, sizeof(tmp), "%d", e->diffs);
        draw_frame_text(cnt, e->image, w - 10, 10, tmp);
    }
    if (conf->setup_mode && imgs->out) {
        snprintf(tmp, sizeof(tmp), "D:%5d L:%3d N:%3d", e->diffs, e->total_labels,
                 cnt->detect.noise);
        draw_frame_text(cnt, imgs->out, w - 10, h - 30 * f, tmp);
        snprintf(tmp, sizeof(tmp), "THREAD %d SETUP", cnt->threadnr);
        draw_frame_text(cnt, imgs->out, w - 10, h - 10 * f, tmp);
    }
    if (conf->text_left) {
        mystrftime(cnt, e, tmp, sizeof(tmp), conf->text_left, &e->timestamp_tm, nullptr, 0);
        draw_frame_text(cnt, e->image, 10, h - 10 * f, tmp);
    }
    if (conf->text_right) {
        mystrftime(cnt, e, tmp, sizeof(tmp), conf->text_right, &e->timestamp_tm, nullptr, 0);
        draw_frame_text(cnt, e->image, w - 10, h - 10 * f, tmp);
    }
}

void loop_frame_end(context* cnt, loop_state* ls)
{
    config* conf = &cnt->conf;
    ls->minimum_frame_time_downcounter = ls->downcounter_next;
    if (!conf->setup_mode || !cnt->current_image)
        return;
    char msg[1024];
    int n;
    int diffs = cnt->current_image->diffs;
    if (conf->despeckle_filter && conf->despeckle_filter[0]) {
        char part[100];
        snprintf(part, sizeof(part), "Raw changes: %5d - changes after '%s': %5d", ls->olddiffs,
                 (const char*)conf->despeckle_filter, diffs);
        n = snprintf(msg, sizeof(msg), "%s", part);
        if (strchr(conf->despeckle_filter, 'l'))
            n += snprintf(msg + n, sizeof(msg) - n, " - labels: %3d",
                          cnt->current_image->total_labels);
    } else {
        n = snprintf(msg, sizeof(msg), "Changes: %5d", diffs);
    }
    if (conf->noise_tune)
        n += snprintf(msg + n, sizeof(msg) - n, " - noise level: %2d", cnt->detect.noise);
    if (conf->threshold_tune)
        snprintf(msg + n, sizeof(msg) - n, " - threshold: %d", cnt->detect.threshold);
    kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: %s", __func__, msg);
}

void loop_read_text_options(context* cnt, loop_state* ls)
{
    config* conf = &cnt->conf;
    const char* op = conf->output_pictures;
    cnt->outputs.new_img = text_is(op, "on")       ? 1
                         : text_is(op, "first")    ? 2
                         : text_is(op, "best")     ? 4
                         : text_is(op, "center")   ? 8
                                                   : 0;
    const char* lm = conf->locate_motion_mode;
    cnt->events.locate_motion_mode = text_is(lm, "on") ? 1 : text_is(lm, "preview") ? 2 : 0;
    const char* ls_ = conf->locate_motion_style;
    cnt->events.locate_motion_style = text_is(ls_, "redbox")     ? 2
                                    : text_is(ls_, "cross")      ? 4
                                    : text_is(ls_, "redcross")   ? 8
                                                                 : 1;

    if (conf->smart_mask_speed > 10 || conf->smart_mask_speed < 0)
        conf->smart_mask_speed = 0;
    if (conf->smart_mask_speed != cnt->detect.smartmask_speed ||
        ls->smartmask_lastrate != cnt->lastrate) {
        if (conf->smart_mask_speed == 0) {
            if (cnt->imgs.smartmask)
                memset(cnt->imgs.smartmask, 0, cnt->imgs.motionsize);
            if (cnt->imgs.smartmask_final)
                memset(cnt->imgs.smartmask_final, 255, cnt->imgs.motionsize);
        }
        cnt->detect.smartmask_speed = conf->smart_mask_speed;
        ls->smartmask_ratio = 5 * cnt->lastrate * (11 - cnt->detect.smartmask_speed);
        ls->smartmask_lastrate = cnt->lastrate;
    }

    cnt->outputs.sql_mask = conf->sql_log_image * (FILETYPE_PICTURE + FILETYPE_DEBUG_PICTURE) +
                    conf->sql_log_snapshot * FILETYPE_SNAPSHOT +
                    conf->sql_log_movie * (FILETYPE_MOVIE + FILETYPE_DEBUG_MOVIE + FILETYPE_SEGMENT) +
                    conf->sql_log_timelapse * FILETYPE_TIMELAPSE;
}

void loop_turn_outputs(context* cnt, loop_state* ls)
{
    config* conf = &cnt->conf;
    image_data* e = cnt->current_image;

    ls->time_current_frame = cnt->currenttime;
    time_t tcf = ls->time_current_frame, tlf = ls->time_last_frame;

    if (e && ((conf->snapshot_interval > 0 && cnt->shots == 0 &&
               tcf % conf->snapshot_interval <= tlf % conf->snapshot_interval) ||
              cnt->snapshot)) {
        event(cnt, EVENT_IMAGE_SNAPSHOT, e, e->image, nullptr, nullptr, &e->timestamp_tm);
        cnt->snapshot = 0;
    }

    if (e && cnt->shots == 0 && conf->timelapse) {
        if (e->timestamp_tm.tm_min == 0 && tcf % 60 < tlf % 60) {
            const char* mode = conf->timelapse_mode;
            const int end = ffmpeg_timelapse_rollover(mode, &e->timestamp_tm);
            if (end < 0) {
                kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Invalid timelapse_mode argument '%s'",
                           __func__, mode ? mode : "");
                kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Defaulting to manual timelapse mode",
                           __func__);
                context* one[2] = {cnt, nullptr};
                conf_cmdparse(one, "ffmpeg_timelapse_mode", "manual");
            }
            if (end == 1)
                event(cnt, EVENT_TIMELAPSEEND, e, nullptr, nullptr, nullptr, &e->timestamp_tm);
        }
        if (tcf % conf->timelapse <= tlf % conf->timelapse)
            event(cnt, EVENT_TIMELAPSE, e, e->image, nullptr, nullptr, &e->timestamp_tm);
    } else if (!conf->timelapse && cnt->outputs.ffmpeg_timelapse) {
        event(cnt, EVENT_TIMELAPSEEND, e, nullptr, nullptr, nullptr, cnt->currenttime_tm);
    }

    if (conf->setup_mode) {
        event(cnt, EVENT_IMAGE, e, cnt->imgs.out, nullptr, &cnt->outputs.pipe, cnt->currenttime_tm);
        event(cnt, EVENT_STREAM, e, cnt->imgs.out, nullptr, nullptr, cnt->currenttime_tm);
    } else if (e) {
        event(cnt, EVENT_IMAGE, e, e->image, nullptr, &cnt->outputs.pipe, &e->timestamp_tm);
        if (!conf->stream_motion || cnt->shots == 1)
            event(cnt, EVENT_STREAM, e, e->image, nullptr, nullptr, &e->timestamp_tm);
    }
    event(cnt, EVENT_IMAGEM, e, cnt->imgs.out, nullptr, &cnt->outputs.mpipe, cnt->currenttime_tm);

    if (cnt->shots == 0)
        loop_read_text_options(cnt, ls);
    dbase_poll(cnt); // rows kept while the database was away
    extpipe_poll(cnt, e); // the external pipe's file once its command runs, or has ended
    recorder_poll(cnt);   // the files of the movies by packet copy, and the segments' names
}

int64_t loop_pace_delay(context* cnt, loop_state* ls, int64_t now_us)
{
    int rate = cnt->conf.frame_limit;
    ls->required_frame_time = rate ? 1000000 / rate : 0;
    // A turn that began more than half a period after the one before came late (the
    // camera or the work of the last turn held it up).
    if (ls->passflag && ls->required_frame_time > 0 &&
        ls->timenow - ls->timebefore > ls->required_frame_time + ls->required_frame_time / 2)
        metrics_camera(cnt->threadnr)->frames_late.fetch_add(1, std::memory_order_relaxed);
    if (ls->passflag && ls->rolling_average_limit > 0) {
        ls->rolling_average_data[ls->rolling_frame] = ls->timenow - ls->timebefore;
        if (++ls->rolling_frame >= ls->rolling_average_limit)
            ls->rolling_frame = 0;
    }
    int64_t rolling_average = 0;
    for (int i = 0; i < ls->rolling_average_limit; i++)
        rolling_average += ls->rolling_average_data[i];
    if (ls->rolling_average_limit > 0)
        rolling_average /= ls->rolling_average_limit;
    int64_t frame_delay = 2 * ls->required_frame_time - (now_us - ls->timenow) - rolling_average;
    if (frame_delay <= 0)
        return 0;
    return frame_delay < ls->required_frame_time ? frame_delay : ls->required_frame_time;
}

void loop_pace(context* cnt, loop_state* ls)
{
    int64_t delay = loop_pace_delay(cnt, ls, now_microseconds());
    loop_sleep(delay);
    loop_turn_close(cnt, ls);
}

void loop_turn_close(context* cnt, loop_state* ls)
{
    ls->time_last_frame = ls->time_current_frame;
    ls->passflag = 1;
    ls->timebefore = ls->timenow;
    ls->lastframetime = cnt->currenttime;
}

void* kestal_loop(void* arg)
{
    context* cnt = (context*)arg;
    loop_state ls;
    camera_metrics* metrics = metrics_camera(cnt->threadnr);

    if (kestal_init(cnt) < 0)
        goto err;
    if (loop_prepare(cnt, &ls) < 0)
        goto err;
    for (;;) {
        // The requests of other threads first: when the thread is to finish, an event's
        // end asked for with it (a stop, a restart) still gets its turn.
        const bool finishing = cnt->finish;
        camera_work_run(cnt);
        if (finishing && !cnt->events.makemovie)
            break;
        cnt->watchdog = WATCHDOG_START;
        loop_turn_begin(cnt, &ls, time(nullptr), now_microseconds());
        if (ls.get_image) {
            loop_frame_begin(cnt, &ls);
            if (loop_frame_acquire(cnt, &ls) == LOOP_THREAD_RESTART)
                goto err;
            const int64_t detection_start = now_nanoseconds();
            detection_steps(cnt, &ls);
            metrics_detection(metrics, now_nanoseconds() - detection_start);
            loop_frame_overlays(cnt, &ls);
            event_steps(cnt, &ls);
            loop_frame_end(cnt, &ls);
        }
        loop_turn_outputs(cnt, &ls);
        loop_pace(cnt, &ls);
    }

err:
    loop_release(&ls);
    metrics->frame_rate.store(0, std::memory_order_relaxed); // no frames while stopped
    cnt->lost_connection = 1;
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread exiting", __func__);
    kestal_cleanup(cnt);
    kestal_threads_running_add(-1);
    if (!cnt->restart)
        cnt->watchdog = WATCHDOG_DISABLED;
    cnt->running = 0;
    cnt->finish = 0;
    return nullptr;
}
