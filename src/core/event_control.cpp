// The detection steps and the event steps of a frame loop turn: how many pixels of the
// current frame changed after all filters, and what that means for the event in
// progress (trigger, pre- and post-capture, area events, the end of the event).
#include "core/event_control.h"

#include <stdlib.h>
#include <string.h>

#include "alg/alg.h"
#include "alg/alg_despeckle.h"
#include "alg/alg_locate.h"
#include "alg/alg_scene.h"
#include "alg/alg_tune.h"
#include "base/logger.h"
#include "camera/context.h"
#include "core/image_ring.h"
#include "event/event.h"
#include "event/picture.h"
#include "track/track.h"

namespace {

// Post-capture frame when a movie is being written; otherwise a waiting frame.
// True when the frame became post-capture.
bool mark_postcap_or_precap(context* cnt, image_data* e)
{
    if (cnt->events.postcap > 0 && image_ring_movie_running(cnt)) {
        e->flags |= FRAME_POSTCAP | FRAME_SAVE;
        cnt->events.postcap--;
        kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: post capture %d", __func__, cnt->events.postcap);
        return true;
    }
    e->flags |= FRAME_PRECAP;
    return false;
}

// All of the last `minimum_motion_frames` entries, newest first, show motion.
bool motion_is_real(context* cnt)
{
    images* imgs = &cnt->imgs;
    int frames = cnt->conf.minimum_motion_frames;
    if (frames < 1)
        frames = 1;
    // A ring that has not grown yet (resizes wait for the event's end) holds fewer.
    if (frames > imgs->image_ring_size)
        frames = imgs->image_ring_size;
    int idx = imgs->image_ring_in;
    for (int i = 0; i < frames; i++) {
        if (!(imgs->image_ring[idx].flags & FRAME_MOTION))
            return false;
        idx = idx == 0 ? imgs->image_ring_size - 1 : idx - 1;
    }
    return true;
}

void area_detection(context* cnt, loop_state* ls, image_data* e)
{
    const char* areas = cnt->conf.area_detect;
    if (!areas || ls->area_once == cnt->events.event_nr || !(e->flags & FRAME_TRIGGER))
        return;
    for (const char* p = areas; *p; p++) {
        if (*p < '1' || *p > '9')
            continue;
        int z = *p - '0';
        if (ls->area_minx[z] < e->location.x && e->location.x < ls->area_maxx[z] &&
            ls->area_miny[z] < e->location.y && e->location.y < ls->area_maxy[z]) {
            event(cnt, EVENT_AREA_DETECTED, e, nullptr, nullptr, nullptr, cnt->currenttime_tm);
            ls->area_once = cnt->events.event_nr;
            kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: Motion in area %d detected.", __func__, z);
            break;
        }
    }
}

// The camera's frame rate over a healthy stretch, which the movies of an event take:
// the rate of each second in which no frame was missed, averaged over the last five
// such seconds, and the highest of them. A second of an outage (the camera lost, or
// late by half a second and more) does not count, and nor does the thread's first,
// partial, second; so a movie opened just after the camera came back gets the rate it
// had before it went.
void note_healthy_rate(context* cnt, loop_state* ls)
{
    if (cnt->shots == 0) { // lastrate has just been taken for the second that ended
        if (ls->rate_seconds++ > 0 && !ls->rate_gap) {
            const int n = (int)(sizeof(ls->rate_history) / sizeof(ls->rate_history[0]));
            ls->rate_history[ls->rate_next] = cnt->lastrate;
            ls->rate_next = (ls->rate_next + 1) % n;
            if (ls->rate_count < n)
                ls->rate_count++;
            unsigned int sum = 0, peak = 0;
            for (int i = 0; i < ls->rate_count; i++) {
                sum += ls->rate_history[i];
                if (ls->rate_history[i] > peak)
                    peak = ls->rate_history[i];
            }
            cnt->healthy_rate = (sum + ls->rate_count / 2) / ls->rate_count;
            cnt->healthy_peak = peak;
        }
        ls->rate_gap = false;
    }
    if (cnt->missing_frame_counter > 0 || cnt->lost_connection)
        ls->rate_gap = true;
}

void event_end(context* cnt)
{
    images* imgs = &cnt->imgs;
    process_image_ring(cnt, IMAGE_RING_ALL);
    // The newest entry waits for the next turn in the ring: it still belongs to this
    // event, so it goes now, before the number moves on.
    process_image_ring(cnt, 1);
    if (imgs->preview_image.diffs) {
        preview_save(cnt);
        imgs->preview_image.diffs = 0;
    }
    event(cnt, EVENT_ENDMOTION, cnt->current_image, nullptr, nullptr, nullptr, cnt->currenttime_tm);
    if (cnt->track.type)
        cnt->detect.moved = track_center(cnt, cnt->video_dev, 0, 0, 0);
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: End of event %d", __func__, cnt->events.event_nr);
    cnt->events.text_event_string[0] = '\0';
    cnt->events.makemovie = 0;
    cnt->events.postcap = 0;
    cnt->events.event_nr++;
    cnt->detect.lightswitch_framecounter = 0;
}

} // namespace

void detection_steps(context* cnt, loop_state* ls)
{
    image_data* e = cnt->current_image;
    config* conf = &cnt->conf;
    if (!e)
        return;

    if (cnt->process_thisframe) {
        if (cnt->detect.threshold && !cnt->detect.pause) {
            const scene_parts scene = alg_scene_parts(cnt);
            if (alg_scene_active(scene))
                e->diffs = alg_scene_diff(cnt, scene, cnt->imgs.image_virgin);
            else if (cnt->events.detecting_motion || conf->setup_mode)
                e->diffs = alg_diff_standard(cnt, cnt->imgs.image_virgin);
            else
                e->diffs = alg_diff(cnt, cnt->imgs.image_virgin);

            if (conf->lightswitch > 1 && !cnt->lost_connection &&
                alg_lightswitch(cnt, e->diffs)) {
                kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Lightswitch detected", __func__);
                if (cnt->detect.moved < (unsigned int)conf->lightswitch_frames)
                    cnt->detect.moved = conf->lightswitch_frames;
                e->diffs = 0;
                alg_update_reference_frame(cnt, REFERENCE_RESET);
            }

            if (conf->switchfilter && e->diffs > cnt->detect.threshold) {
                e->diffs = alg_switchfilter(cnt, e->diffs, e->image);
                if (e->diffs <= cnt->detect.threshold) {
                    e->diffs = 0;
                    kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Switchfilter detected", __func__);
                }
            }

            e->total_labels = 0;
            cnt->imgs.largest_label = 0;
            const bool despeckle = conf->despeckle_filter && conf->despeckle_filter[0] && e->diffs > 0;
            if (despeckle) {
                ls->olddiffs = e->diffs;
                e->diffs = alg_despeckle(cnt, e->diffs);
            } else {
                ls->olddiffs = 0;
                cnt->imgs.labelsize_max = 0;
            }
            if (alg_scene_active(scene))
                e->diffs = alg_scene_objects(cnt, scene, e->diffs, despeckle);
        } else if (!conf->setup_mode) {
            e->diffs = 0;
        }
    }
    detection_tune(cnt, ls);
}

void detection_tune(context* cnt, loop_state* ls)
{
    image_data* e = cnt->current_image;
    config* conf = &cnt->conf;
    images* imgs = &cnt->imgs;
    if (!e)
        return;

    if (cnt->detect.smartmask_speed && !event_in_progress(cnt->events)) {
        if (--ls->smartmask_count <= 0) {
            alg_tune_smartmask(cnt);
            ls->smartmask_count = ls->smartmask_ratio;
        }
    }

    if (cnt->detect.moved > 0) {
        --cnt->detect.moved;
        e->diffs = 0;
        // A frame that carries the result of the one before (detection did not run on
        // it) is no motion either while the mount settles: the carried motion bit would
        // move the mount again at every frame until detection runs next.
        e->flags &= ~(FRAME_MOTION | FRAME_TRIGGER);
    }

    if (conf->noise_tune && cnt->shots == 0 && !cnt->events.detecting_motion &&
        e->diffs <= cnt->detect.threshold)
        alg_noise_tune(cnt, imgs->image_virgin);

    if (!cnt->process_thisframe)
        return;

    if (!conf->noise_tune)
        cnt->detect.noise = conf->noise;
    if (conf->threshold_tune)
        alg_threshold_tune(cnt, e->diffs, cnt->events.detecting_motion);
    else
        cnt->detect.threshold = conf->max_changes;

    if (e->diffs > cnt->detect.threshold) {
        alg_locate_center_size(imgs, imgs->width, imgs->height, &e->location);
        int d = ls->previous_diffs - e->diffs;
        int dx = e->location.x - ls->previous_location_x;
        int dy = e->location.y - ls->previous_location_y;
        if (e->diffs > cnt->detect.threshold && conf->lightswitch == 1 &&
            cnt->detect.lightswitch_framecounter < 2 * cnt->lastrate &&
            abs(d) < ls->previous_diffs / 15 && abs(dx) <= imgs->width / 150 && abs(dy) <= imgs->height / 150) {
            alg_update_reference_frame(cnt, REFERENCE_RESET);
            e->diffs = 0;
            cnt->detect.lightswitch_framecounter = 0;
            kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: micro-lightswitch!", __func__);
        } else {
            alg_update_reference_frame(cnt, REFERENCE_UPDATE);
        }
    } else {
        alg_update_reference_frame(cnt, REFERENCE_UPDATE);
    }
    ls->previous_diffs = e->diffs;
    ls->previous_location_x = e->location.x;
    ls->previous_location_y = e->location.y;
}

void event_steps(context* cnt, loop_state* ls)
{
    image_data* e = cnt->current_image;
    config* conf = &cnt->conf;
    images* imgs = &cnt->imgs;
    if (!e || !imgs->image_ring)
        return;
    note_healthy_rate(cnt, ls);

    if (e->diffs > cnt->detect.threshold) {
        e->flags |= FRAME_MOTION;
        cnt->detect.lightswitch_framecounter++;
    } else {
        cnt->detect.lightswitch_framecounter = 0;
    }

    if (conf->emulate_motion && cnt->startup_frames == 0) {
        cnt->events.detecting_motion = 1;
        kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Emulating motion", __func__);
        if (image_ring_movie_running(cnt)) {
            cnt->events.postcap = conf->post_capture;
            kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: (Em) Init post capture %d", __func__,
                       cnt->events.postcap);
        }
        e->flags |= FRAME_TRIGGER | FRAME_SAVE;
        motion_detected(cnt, cnt->video_dev, e);
    } else if ((e->flags & FRAME_MOTION) && cnt->startup_frames == 0) {
        if (motion_is_real(cnt)) {
            e->flags |= FRAME_TRIGGER | FRAME_SAVE;
            cnt->events.detecting_motion = 1;
            cnt->events.postcap = conf->post_capture;
            kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: Setup post capture %d", __func__,
                       cnt->events.postcap);
            // The waiting pre-capture frames join the event.
            for (int i = 0; i < imgs->image_ring_size; i++)
                imgs->image_ring[i].flags |= FRAME_SAVE;
        } else {
            mark_postcap_or_precap(cnt, e);
        }
        motion_detected(cnt, cnt->video_dev, e);
    } else {
        if (!mark_postcap_or_precap(cnt, e)) {
            // An event gap of 0 ends the event with the first quiet frame.
            if (conf->event_gap == 0 && cnt->events.detecting_motion == 1)
                cnt->events.makemovie = 1;
        }
        cnt->events.detecting_motion = 0;
    }

    if (e->flags & FRAME_SAVE)
        cnt->events.lasttime = e->timestamp;

    area_detection(cnt, ls, e);

    if (conf->max_movie_time && event_in_progress(cnt->events) &&
        cnt->currenttime - cnt->events.eventtime >= conf->max_movie_time)
        cnt->events.makemovie = 1;

    if (event_in_progress(cnt->events)) {
        if ((cnt->currenttime - cnt->events.lasttime >= conf->event_gap && conf->event_gap > 0) ||
            cnt->events.makemovie)
            event_end(cnt);
    } else if (cnt->events.makemovie) {
        // Nothing to end: no end commands, and the number stays for the next event.
        cnt->events.makemovie = 0;
    }

    process_image_ring(cnt, 2);
}
