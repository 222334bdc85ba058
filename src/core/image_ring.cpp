// The image ring, the hand-over of event frames, and the preview picture.
#include "core/image_ring.h"

#include <stdlib.h>
#include <string.h>

#include "alg/alg_locate.h"
#include "alg/draw.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "event/event.h"
#include "event/recorder.h"
#include "track/track.h"

namespace {

// Styles 1 and 4 go to the plain drawing routine, 2 and 8 to the red one; another style draws
// nothing. The picture is passed apart from the entry, so the mark can go on a frame or on the
// preview copy.
void draw_location(context* cnt, image_data* img, unsigned char* picture, int mode)
{
    int style = cnt->events.locate_motion_style;
    if (style == 1 || style == 4)
        alg_draw_location(&img->location, &cnt->imgs, cnt->imgs.width, picture, style, mode,
                          cnt->process_thisframe);
    else if (style == 2 || style == 8)
        alg_draw_red_location(&img->location, &cnt->imgs, cnt->imgs.width, picture, style, mode,
                              cnt->process_thisframe);
}

void stamp(context* cnt, unsigned char* picture, int y, const char* text)
{
    draw_text_clip(picture, 10, y, cnt->imgs.width, cnt->imgs.height, text,
                   cnt->conf.text_double);
}

} // namespace

// The external pipe counts only while its option is on and the pipe is open. Post-capture frames
// and filler frames both depend on this answer.
bool image_ring_movie_running(const context* cnt)
{
    return cnt->outputs.ffmpeg_output || recorder_movie_running(cnt) ||
           (cnt->conf.useextpipe && cnt->outputs.extpipe_open);
}

// Builds a new array, moves the kept entries and their pixel buffers into it and drops the rest.
// It may return without resizing, during an event or at the wrong ring position, so a caller has
// to ask again until image_ring_size matches.
void image_ring_resize(context* cnt, int new_size)
{
    images* imgs = &cnt->imgs;
    if (new_size < 1 || event_in_progress(cnt->events))
        return;
    // Sized from a geometry that images_set_geometry accepted, and held to the ring's
    // byte bound, in 64 bits so that no product wraps round; a ring of one always fits.
    // camera_limit_options keeps the options that size it within these bounds, so a
    // request beyond them is a caller's fault and refused without a word (it would
    // come again at every turn).
    const long long frame = imgs->size;
    if (frame <= 0 || new_size > CAMERA_MAX_RING ||
        (new_size > 1 && new_size * frame > CAMERA_MAX_RING_MIB * 1024 * 1024))
        return;
    int smallest = imgs->image_ring ? imgs->image_ring_size : 0;
    if (new_size < smallest)
        smallest = new_size;
    // The newest frame must sit in the last slot that is kept, so that the entries stay in order
    // of age. Growing from 5 to 8 waits for image_ring_in to be 4: slots 0 to 4 then run from
    // oldest to newest, and the next frame goes into new slot 5. Shrinking from 8 to 5 waits for
    // the same position.
    if (smallest > 0 && imgs->image_ring_in != smallest - 1)
        return;

    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Resizing pre_capture buffer to %d items", __func__,
               new_size);
    image_data* ring = new image_data[new_size];
    for (int i = 0; i < smallest; i++)
        ring[i] = imgs->image_ring[i]; // takes over the pixel buffer
    for (int i = smallest; i < new_size; i++) {
        // No null check is needed, as mymalloc ends the process on failure.
        ring[i].image = (unsigned char*)mymalloc((size_t)frame);
        memset(ring[i].image, 128, (size_t)frame);
    }
    if (imgs->image_ring) {
        // The kept entries' buffers now belong to the new array, so only the dropped ones are
        // freed: going from 8 to 5 frees those of slots 5, 6 and 7.
        for (int i = smallest; i < imgs->image_ring_size; i++)
            free(imgs->image_ring[i].image);
        delete[] imgs->image_ring;
    }
    imgs->image_ring = ring;
    // It pointed into the array just deleted. The detection and event steps return early while it
    // is null.
    cnt->current_image = nullptr;
    imgs->image_ring_size = new_size;

    // Keep the positions within the ring: a ring built from nothing starts at 0 (the
    // positions may still hold values of an earlier, larger ring), and after shrinking
    // the oldest entry still waiting can only be the first one.
    if (smallest == 0) {
        imgs->image_ring_in = 0;
        imgs->image_ring_out = 0;
    }
    if (imgs->image_ring_in < 0 || imgs->image_ring_in >= new_size)
        imgs->image_ring_in = new_size - 1;
    if (imgs->image_ring_out < 0 || imgs->image_ring_out >= new_size)
        imgs->image_ring_out = 0;
}

// Clearing the pointer and the size makes a second call harmless and turns process_image_ring into
// a no-op until image_ring_resize builds a new ring.
void image_ring_destroy(context* cnt)
{
    images* imgs = &cnt->imgs;
    if (imgs->image_ring) {
        for (int i = 0; i < imgs->image_ring_size; i++)
            free(imgs->image_ring[i].image);
        delete[] imgs->image_ring;
    }
    imgs->image_ring = nullptr;
    imgs->image_ring_size = 0;
    cnt->current_image = nullptr;
}

// Hands on entries from image_ring_out, oldest first, and stops at the first one that is not
// marked for saving or has already gone. event_steps lets two go per turn, so a backlog of
// pre-capture frames drains over several turns, while event_end empties it at once.
void process_image_ring(context* cnt, unsigned int max_images)
{
    outputs_state& out = cnt->outputs;
    images* imgs = &cnt->imgs;
    if (!imgs->image_ring || imgs->image_ring_size < 1)
        return;
    unsigned int handed = 0;
    char tmp[32];

    for (;;) {
        image_data* e = &imgs->image_ring[imgs->image_ring_out];
        if (!(e->flags & FRAME_SAVE) || (e->flags & FRAME_SAVED))
            break;

        // Frames beyond the configured rate are marked as handed on but not saved.
        if (e->shot < cnt->conf.frame_limit) {
            // These stamps are drawn into the frame's own pixels, so every output that takes the
            // frame after this shows them.
            if (log_level_in_force() > INF) {
                mystrftime(cnt, e, tmp, sizeof(tmp), "%H%M%S-%q", &e->timestamp_tm, nullptr, 0);
                stamp(cnt, e->image, 20, tmp);
                // The order matters because flags combine: a trigger frame normally carries the
                // motion bit as well.
                const char* kind = (e->flags & FRAME_TRIGGER)   ? "Trigger"
                                   : (e->flags & FRAME_MOTION)  ? "Motion"
                                   : (e->flags & FRAME_PRECAP)  ? "Precap"
                                   : (e->flags & FRAME_POSTCAP) ? "Postcap"
                                                                : "Other";
                stamp(cnt, e->image, 30, kind);
            }

            event(cnt, EVENT_IMAGE_DETECTED, e, e->image, nullptr, nullptr, &e->timestamp_tm);

            if (cnt->conf.ffmpeg_duplicate_frames) {
                // Shot 0 opens a new second, so the second before is topped up to movie_fps first.
                // With movie_fps 10 and a last shot of 7, fillers is 10 - 8 = 2, and the loop puts
                // this frame twice, moving movie_last_shot to 9.
                if (e->shot == 0 && image_ring_movie_running(cnt)) {
                    if (out.movie_last_shot >= 0) {
                        int fillers = out.movie_fps - (out.movie_last_shot + 1);
                        if (log_level_in_force() > INF && fillers > 0) {
                            kestal_log(DBG, TYPE_ALL, NO_ERRNO,
                                       "%s: Added %d fillerframes into movie", __func__, fillers);
                            snprintf(tmp, sizeof(tmp), "Fillerframes %d", fillers);
                            stamp(cnt, e->image, 40, tmp);
                        }
                        while (out.movie_last_shot + 1 < out.movie_fps) {
                            event(cnt, EVENT_FFMPEG_PUT, e, e->image, nullptr, nullptr,
                                  &e->timestamp_tm);
                            out.movie_last_shot++;
                        }
                    }
                    out.movie_last_shot = 0;
                } else if (e->shot == out.movie_last_shot + 1 && out.movie_last_shot >= 0) {
                    out.movie_last_shot = e->shot;
                } else {
                    out.movie_last_shot = -1; // a gap: no filler frames for this second
                }
            } else if (e->shot >= 0) {
                out.movie_last_shot = e->shot;
            }
        }

        // Set for frames over the limit too; otherwise the test at the top of the loop would let
        // them be handed on again.
        e->flags |= FRAME_SAVED;

        if (e->flags & FRAME_MOTION) {
            // Bit 4 looks for the most changed pixels, bit 8 for the motion nearest the centre.
            // The preview takes over the entry's values, so later frames compete with the best so
            // far, and a tie keeps the earlier one.
            if ((out.new_img & 4) && e->diffs > imgs->preview_image.diffs)
                image_save_as_preview(cnt, e);
            if ((out.new_img & 8) && e->cent_dist < imgs->preview_image.cent_dist)
                image_save_as_preview(cnt, e);
        }

        if (++imgs->image_ring_out >= imgs->image_ring_size)
            imgs->image_ring_out = 0;
        handed++;
        if (max_images != IMAGE_RING_ALL && handed >= max_images)
            break;
        // Tested after the hand-over, not before: a run that reaches the newest entry leaves it
        // waiting, but a call that starts on it does hand it on. The second call in event_end
        // relies on this.
        if (imgs->image_ring_out == imgs->image_ring_in)
            break;
    }
}

// Runs before the ring hands the frame on, so marks drawn and distances computed here are in place
// by then. Only a frame with FRAME_TRIGGER can start an event; other motion still reaches the
// stream and the tracking.
void motion_detected(context* cnt, int dev, image_data* img)
{
    images* imgs = &cnt->imgs;
    config* conf = &cnt->conf;

    if (cnt->events.locate_motion_mode == 1)
        draw_location(cnt, img, img->image, 2);

    if (cnt->outputs.new_img & 8) {
        // The squared distance is enough, as it is only compared. In a 640x480 picture, motion at
        // (300, 200) gives 20 * 20 + 40 * 40 = 2000.
        long dx = imgs->width / 2 - img->location.x;
        long dy = imgs->height / 2 - img->location.y;
        img->cent_dist = (unsigned long)(dx * dx + dy * dy);
    }

    if (img->flags & FRAME_TRIGGER) {
        if (!event_in_progress(cnt->events)) {
            // This assignment is what starts the event: event_in_progress compares the two numbers
            // until event_end raises event_nr.
            cnt->events.prev_event = cnt->events.event_nr;
            cnt->events.eventtime = img->timestamp;
            if (cnt->events.eventtime_tm)
                localtime_r(&cnt->events.eventtime, cnt->events.eventtime_tm);
            event_state& ev = cnt->events;
            // Expanded before EVENT_FIRSTMOTION is sent, so its handlers find this event's text
            // and not an empty one.
            mystrftime(cnt, img, ev.text_event_string, sizeof(ev.text_event_string),
                       conf->text_event, ev.eventtime_tm ? ev.eventtime_tm : &img->timestamp_tm,
                       nullptr, 0);
            metrics_camera(cnt->threadnr)->events_started.fetch_add(1, std::memory_order_relaxed);
            event(cnt, EVENT_FIRSTMOTION, img, img->image, nullptr, nullptr, &img->timestamp_tm);
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Motion detected - starting event %d",
                       __func__, cnt->events.event_nr);
            // The first trigger frame is the initial preview. With bit 2 alone it stays; with 4 or
            // 8, process_image_ring may replace it with a better one.
            if (cnt->outputs.new_img & (2 | 4 | 8))
                image_save_as_preview(cnt, img);
        }
        event(cnt, EVENT_MOTION, img, nullptr, nullptr, nullptr, &img->timestamp_tm);
    }

    if (img->shot < conf->frame_limit) {
        if (conf->stream_motion && !conf->setup_mode && img->shot != 1)
            event(cnt, EVENT_STREAM, img, img->image, nullptr, nullptr, &img->timestamp_tm);
        // Motion that starts no event saves no picture.
        if (conf->motion_img && event_in_progress(cnt->events))
            event(cnt, EVENT_IMAGEM_DETECTED, img, nullptr, nullptr, nullptr, &img->timestamp_tm);
    }

    // The result is the number of frames to treat as still; detection_tune counts it down and
    // zeroes their diffs, so the camera's own movement does not count as motion.
    if (cnt->track.type && cnt->track.active)
        cnt->detect.moved = track_move(cnt, dev, &img->location, imgs, 0);
}

// Copies all of the entry's fields and its pixels, so the preview outlives the reuse of the ring
// slot.
void image_save_as_preview(context* cnt, image_data* img)
{
    images* imgs = &cnt->imgs;
    image_data* pv = &imgs->preview_image;
    if (!pv->image || pv == img)
        return;
    // The struct copy overwrites the image pointer, so the preview's own buffer is put back
    // afterwards. Otherwise two owners would free the ring's buffer and the preview's would leak.
    unsigned char* own = pv->image;
    *pv = *img;
    pv->image = own;
    if (img->image)
        memcpy(own, img->image, imgs->size);
    // event_end takes diffs of 0 to mean that there is no preview. An emulated trigger can have no
    // changed pixels, so it is raised to 1 to be saved.
    if (pv->diffs == 0)
        pv->diffs = 1;
    // In this mode the mark goes on the copy alone, and the ring's frame stays unmarked.
    if (cnt->events.locate_motion_mode == 2)
        draw_location(cnt, pv, pv->image, 1);
}
