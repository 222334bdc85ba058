// The camera context's initial values, and the set-up and teardown that a camera thread
// runs around its frame loop. Set-up opens the frame source and sizes every image
// buffer from it; teardown is safe on a context whose set-up stopped half way (every
// buffer never allocated is none, and freeing none does nothing).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alg/alg.h"
#include "alg/draw.h"
#include "alg/rotate.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "core/camera_work.h"
#include "core/image_ring.h"
#include "event/dbase.h"
#include "event/event.h"
#include "event/extpipe.h"
#include "event/ffmpeg.h"
#include "event/picture.h"
#include "event/recorder.h"
#include "event/storage.h"
#include "http/stream.h"
#include "netcam/netcam.h"
#include "netcam/netcam_record.h"
#include "track/track.h"
#include "video/video_common.h"
#include "video/vloopback.h"

namespace {

void load_mask(context* cnt)
{
    static const char* const prefix = "kestal_init";
    const char* file = cnt->conf.mask_file;
    cnt->imgs.mask = nullptr;
    if (!is_set(file))
        return;
    FILE* picture = myfopen(file, "r", 0);
    if (picture) {
        cnt->imgs.mask = get_pgm(picture, cnt->imgs.width, cnt->imgs.height);
        myfclose(picture);
    } else {
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error opening mask file %s", prefix, file);
        put_fixed_mask(cnt, file); // a blank mask to be edited
    }
    if (cnt->imgs.mask)
        kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Maskfile \"%s\" loaded.", prefix, file);
    else
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Failed to read mask image. Mask feature disabled.",
                   prefix);
}

// Opens the loopback device `dev` for the "normal" or "motion" pictures into *fd; 0 also
// when none is configured, -1 when it cannot be opened.
int open_loopback(const char* dev, const char* what, const images& imgs, int* fd)
{
    static const char* const prefix = "kestal_init";
    if (!is_set(dev))
        return 0;
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Opening video loopback device for %s pictures",
               prefix, what);
    *fd = vid_startpipe(dev, imgs.width, imgs.height, imgs.type);
    if (*fd < 0) {
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Failed to open video loopback for %s pictures",
                   prefix, what);
        return -1;
    }
    return 0;
}

} // namespace

void context_init(context* cnt)
{
    cnt->detect.noise = 255;
    cnt->lastrate = 25;
    cnt->track = track_template;
    cnt->outputs.pipe = -1;
    cnt->outputs.mpipe = -1;
    cnt->video_dev = -1;
}

int kestal_init(context* cnt)
{
    config& conf = cnt->conf;
    images& imgs = cnt->imgs;

    kestal_set_threadnr(cnt->threadnr);

    cnt->currenttime_tm = zalloc<struct tm>(1);
    cnt->events.eventtime_tm = zalloc<struct tm>(1);
    cnt->currenttime = time(nullptr);
    localtime_r(&cnt->currenttime, cnt->currenttime_tm);

    cnt->detect.smartmask_speed = 0;
    cnt->events.event_nr = 1;
    cnt->events.prev_event = 0;
    cnt->detect.lightswitch_framecounter = 0;
    cnt->events.detecting_motion = 0;
    // What was asked of the camera while it was stopped; an event's end has no event.
    camera_work_run(cnt);
    cnt->events.makemovie = 0;

    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread %d started , motion detection %s", __func__,
               cnt->threadnr, cnt->detect.pause ? "Disabled" : "Enabled");

    if (!is_set(conf.filepath)) {
        // owned by the context like every string option; published the way the option
        // setters publish, since the web control may read it meanwhile
        conf.filepath = mystrdup(".");
    }

    camera_limit_options(cnt); // before anything is sized from them
    // Movies by packet copy and continuous recording take the packets of the camera's
    // own connection, or of its recording stream, from the first one on.
    const capture_packet_sink packets = recorder_prepare(cnt);
    cnt->capture.packets = capture_packet_sink();
    if (packets.packet && is_set(conf.netcam_record_url))
        cnt->outputs.record_stream = netcam_record_start(cnt, packets);
    else
        cnt->capture.packets = packets;
    cnt->video_dev = vid_start(cnt);
    if (cnt->video_dev < 0)
        metrics_camera(cnt->threadnr)->errors.fetch_add(1, std::memory_order_relaxed);
    if (cnt->video_dev == NETCAM_START_REFUSED) {
        // The camera's URL cannot work (logged): starting the thread again changes
        // nothing, so it stays stopped until the configuration is corrected (a reload,
        // or the web control's restart of the camera).
        cnt->restart = 0;
        return -1;
    }
    if (cnt->video_dev == -2) {
        kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                   "%s: Could not fetch initial image from camera Kestal only supports width and "
                   "height modulo 8",
                   __func__);
        return -1;
    }
    if (cnt->video_dev < 0) {
        // any other failure: run with the configured size, the frame loop retries
        kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                   "%s: Could not fetch initial image from camera Kestal continues using width "
                   "and height from config file(s)",
                   __func__);
        if (images_set_geometry(&imgs, conf.width, conf.height, VIDEO_PALETTE_YUV420P) < 0)
            return -1; // not reached: the options were held within the bounds above
    }

    // a ring built from nothing starts at entry 0
    if (!imgs.image_ring) {
        imgs.image_ring_in = 0;
        imgs.image_ring_out = 0;
    }
    image_ring_resize(cnt, 1);

    // rotation swaps width and height for 90 and 270 degrees; the sizes do not change
    const size_t size = (size_t)imgs.size;
    images_alloc(&imgs);

    imgs.picture_type = (is_set(conf.picture_type) && strcmp(conf.picture_type, "ppm") == 0) ? 1 : 0;

    rotate_init(cnt);

    // The reference starts from a real picture, also for a network camera (handle 0),
    // whose first frame is the picture it was measured with: a reference of zeros
    // would make every pixel of a still scene count as changed.
    bool have_picture = false;
    if (cnt->video_dev > 0 || (cnt->video_dev == 0 && cnt->capture.netcam)) {
        int i;
        for (i = 0; i < 5 && !cnt->finish; i++) {
            int rc = i == 0 ? vid_first_frame(cnt, imgs.image_virgin)
                            : vid_next(cnt, imgs.image_virgin);
            if (rc == 0) {
                have_picture = true;
                break;
            }
            for (int t = 0; t < 20 && !cnt->finish; t++)
                usleep(100000); // 2 seconds, cut short when the thread is to end
        }
        if (i >= 5) {
            memset(imgs.image_virgin, 0x80, size);
            draw_text(imgs.image_virgin, 10, 20, imgs.width, "Error capturing first image",
                      conf.text_double);
            kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: Error capturing first image", __func__);
        }
    }
    // Without a first picture the reference is none of the scene (zeros, or the grey
    // notice): the camera counts as lost until its first real frame, which the frame
    // loop then takes as the reference.
    cnt->lost_connection = !have_picture;

    alg_update_reference_frame(cnt, REFERENCE_RESET);

    if (open_loopback(conf.vidpipe, "normal", imgs, &cnt->outputs.pipe) < 0 ||
        open_loopback(conf.motionvidpipe, "motion", imgs, &cnt->outputs.mpipe) < 0)
        return -1;

    if (is_set(conf.database_type) && dbase_open(cnt) < 0)
        return -1;

    cnt->outputs.sql_mask = conf.sql_log_image * (FILETYPE_PICTURE + FILETYPE_DEBUG_PICTURE) +
                    conf.sql_log_snapshot * FILETYPE_SNAPSHOT +
                    conf.sql_log_movie * (FILETYPE_MOVIE + FILETYPE_DEBUG_MOVIE + FILETYPE_SEGMENT) +
                    conf.sql_log_timelapse * FILETYPE_TIMELAPSE;

    load_mask(cnt);
    storage_start(cnt);

    // A codec that cannot be used is reported once here, not at every event: the camera
    // then records pictures without movies until the option is changed.
    cnt->outputs.movie_codec_bad = false;
    if (conf.ffmpeg_output || conf.ffmpeg_output_debug) {
        char reason[512];
        if (ffmpeg_check_codec(conf.ffmpeg_video_codec, reason, sizeof(reason)) < 0) {
            kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: %s - movies are off for this camera",
                       __func__, reason);
            cnt->outputs.movie_codec_bad = true;
        }
    }

    cnt->detect.noise = conf.noise;
    cnt->detect.threshold = conf.max_changes;

    if (conf.stream_port) {
        if (stream_init(cnt) == -1) {
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Problem enabling kestal-stream server in port %d",
                       __func__, (int)conf.stream_port);
            cnt->finish = 1;
        } else {
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Started kestal-stream server in port %d auth %s",
                       __func__, (int)conf.stream_port, conf.stream_auth_method ? "Enabled" : "Disabled");
        }
    }

    cnt->detect.moved = 8; // the first frames count no changes
    cnt->startup_frames = (unsigned int)(conf.frame_limit * 2);

    if (cnt->track.type)
        cnt->detect.moved = track_center(cnt, cnt->video_dev, 0, 0, 0);
    return 0;
}

void kestal_cleanup(context* cnt)
{
    images& imgs = cnt->imgs;
    event(cnt, EVENT_STOP, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
    event(cnt, EVENT_TIMELAPSEEND, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
    // An event cut short by the thread's end is closed; without one no end command runs.
    if (event_in_progress(cnt->events))
        event(cnt, EVENT_ENDMOTION, cnt->current_image, nullptr, nullptr, nullptr, nullptr);
    // The movies by packet copy get their last packets and are closed and announced.
    recorder_stop(cnt);
    netcam_record_stop(cnt->outputs.record_stream);
    cnt->outputs.record_stream = nullptr;
    cnt->capture.packets = capture_packet_sink();
    extpipe_finish(cnt, cnt->current_image); // the pipes' commands end and their files are closed
    track_close(cnt);
    storage_stop(cnt);

    if (cnt->video_dev >= 0) {
        kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Calling vid_close() from kestal_cleanup",
                   __func__);
        vid_close(cnt);
    }

    images_free(&imgs);
    release(imgs.mask);

    image_ring_destroy(cnt);
    cnt->current_image = nullptr;
    imgs.image_ring_size = 0;

    rotate_deinit(cnt);

    if (cnt->outputs.pipe != -1) {
        close(cnt->outputs.pipe);
        cnt->outputs.pipe = -1;
    }
    if (cnt->outputs.mpipe != -1) {
        close(cnt->outputs.mpipe);
        cnt->outputs.mpipe = -1;
    }

    release(cnt->currenttime_tm);
    release(cnt->events.eventtime_tm);

    dbase_close(cnt);
}
