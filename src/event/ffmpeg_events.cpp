// The movie handlers of the event table: event and debug movies from the first motion
// frame to the event's end, and the time-lapse movie.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "event/event.h"
#include "event/ffmpeg.h"
#include "event/ffmpeg_events.h"
#include "event/nospace.h"
#include "event/recorder.h"

namespace {

// Buffer size for a movie name before its extension: 4091 characters, so that the
// extension of at most 4 characters still fits the 4096-byte file name fields.
constexpr size_t PATH_LIMIT = 4092;

const char* target_dir(const context* cnt)
{
    const char* dir = cnt->conf.filepath;
    return (dir && *dir) ? dir : ".";
}

// The event's time, or now when the raiser gave none.
const struct tm* event_time(struct tm* tm, struct tm* now)
{
    if (tm)
        return tm;
    time_t t = time(nullptr);
    localtime_r(&t, now);
    return now;
}

} // namespace

void movie_path(const context* cnt, const image_data* frame, char* out, const char* pattern,
                const char* fallback, const char* suffix, const struct tm* tm)
{
    char name[4096];
    mystrftime(cnt, frame, name, sizeof(name), (pattern && *pattern) ? pattern : fallback, tm,
               nullptr, 0);
    int n = snprintf(out, PATH_LIMIT, "%s/%s%s", target_dir(cnt), name, suffix);
    if (n >= (int)PATH_LIMIT)
        kestal_log(WRN, TYPE_EVT, NO_ERRNO, "%s: Movie file name cut to %d characters: %.64s...",
                   __func__, (int)PATH_LIMIT - 1, out);
}

namespace {

// A movie file skipped for a link in its way, or for every name taken (logged by
// core/file_below): the camera goes on without it.
bool skipped_file(int err) { return err == ELOOP || err == EEXIST; }

bool is_grey(const context* cnt) { return cnt->imgs.type == VIDEO_PALETTE_GREY; }

// Neutral chroma planes (U then V) for a grey camera's movie.
unsigned char* grey_chroma(const context* cnt)
{
    int w = cnt->imgs.width, h = cnt->imgs.height;
    unsigned char* buf = (unsigned char*)mymalloc((size_t)w * h / 2);
    grey2yuv420p(buf, buf + w * h / 4, w, h);
    return buf;
}

// The U and V planes of a frame `img` for movie `ff`.
void frame_chroma(const context* cnt, const ffmpeg* ff, unsigned char* img, unsigned char** u,
                  unsigned char** v)
{
    int w = cnt->imgs.width, h = cnt->imgs.height;
    if (is_grey(cnt) && ff->udata) {
        *u = ff->udata;
        *v = ff->udata + w * h / 4;
    } else {
        *u = img + w * h;
        *v = *u + w * h / 4;
    }
}

// How long a movie stopped by a full disk waits before its event tries a new file.
constexpr int RESUME_PAUSE_MS = 1000;

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

enum { MOVIE_OPENED, MOVIE_NOSPACE, MOVIE_FAILED };

// Opens one event-kind movie over `y` into cnt field `*slot`. A full disk is reported
// (at most once a minute) unless `quiet`: a new file of a running event, tried while
// the disk may still be full, is not reported again.
int open_event_movie(context* cnt, const image_data* frame, ffmpeg** slot, char* filename,
                     unsigned char* y, const char* what, int filetype, bool quiet)
{
    outputs_state& out = cnt->outputs;
    int w = cnt->imgs.width, h = cnt->imgs.height;
    unsigned char* chroma = is_grey(cnt) ? grey_chroma(cnt) : nullptr;
    unsigned char* u = chroma ? chroma : y + w * h;
    unsigned char* v = u + w * h / 4;
    int rate = out.movie_fps > 0 ? out.movie_fps : 2;
    // A movie that keeps capture times takes the camera's highest recent rate: a frame
    // that comes sooner than its rate allows is shown late (a slot of the rate that has
    // no frame costs nothing, the frame before stays on).
    if (ffmpeg_codec_real_time(cnt->conf.ffmpeg_video_codec) && (int)cnt->healthy_peak > rate)
        rate = (int)cnt->healthy_peak;
    ffmpeg* ff = ffmpeg_open(cnt->conf.ffmpeg_video_codec, filename, y, u, v, w, h, rate,
                             cnt->conf.ffmpeg_bps, cnt->conf.ffmpeg_vbr, TIMELAPSE_NONE, true,
                             target_dir(cnt), cnt->conf.movie_encoder_threads);
    if (!ff) {
        const int err = errno;
        free(chroma);
        if (skipped_file(err)) // the event goes on without this movie
            return false;
        if (nospace_error(err)) { // the event goes on without this movie
            if (!quiet)
                nospace_skipped(cnt, NOSPACE_MOVIE, "event_ffmpeg_newfile", filename, err);
            return MOVIE_NOSPACE;
        }
        errno = err;
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: ffopen_open error creating (%s) file [%s]",
                   "event_ffmpeg_newfile", what, filename);
        cnt->finish = 1;
        return MOVIE_FAILED;
    }
    nospace_recovered(cnt, NOSPACE_MOVIE);
    ff->udata = chroma;
    *slot = ff;
    out.movie_last_shot = -1;
    event(cnt, EVENT_FILECREATE, frame, nullptr, filename, (void*)(unsigned long)filetype,
          nullptr);
    return MOVIE_OPENED;
}

// Opens the event and debug movies that are on and not open, over the event's picture
// `img` of `frame`, as the next file of the event: the event's name for its first file, with
// "-2", "-3" ... for the files that follow one stopped by a full disk. Stopped by a
// full disk again, the event tries again after RESUME_PAUSE_MS.
void open_movies(context* cnt, const image_data* frame, unsigned char* img, bool quiet)
{
    const int part = cnt->outputs.movie_parts + 1;
    char* name = cnt->outputs.newfilename;
    name[cnt->outputs.movie_base_len] = '\0';
    if (part > 1) {
        size_t room = PATH_LIMIT - cnt->outputs.movie_base_len;
        if ((size_t)snprintf(name + cnt->outputs.movie_base_len, room, "-%d", part) >= room) {
            name[cnt->outputs.movie_base_len] = '\0';
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: no room for a part number after movie name %.64s...: the event "
                       "goes on without movies",
                       "event_ffmpeg_put", name);
            cnt->outputs.movie_resume = false;
            return;
        }
    }
    snprintf(cnt->outputs.motionfilename, PATH_LIMIT, "%.*sm", (int)PATH_LIMIT - 2, name);

    int nospace = 0, opened = 0;
    // The event's movie by packet copy stands in for the encoded one.
    if (cnt->conf.ffmpeg_output && img && !cnt->outputs.ffmpeg_output &&
        !recorder_movie_running(cnt)) {
        int r = open_event_movie(cnt, frame, &cnt->outputs.ffmpeg_output,
                                 cnt->outputs.newfilename, img, "new", FILETYPE_MOVIE, quiet);
        if (r == MOVIE_FAILED)
            return;
        nospace += r == MOVIE_NOSPACE;
        opened += r == MOVIE_OPENED;
    }
    if (cnt->conf.ffmpeg_output_debug && cnt->imgs.out && !cnt->outputs.ffmpeg_output_debug) {
        int r = open_event_movie(cnt, frame, &cnt->outputs.ffmpeg_output_debug,
                                 cnt->outputs.motionfilename, cnt->imgs.out, "motion",
                                 FILETYPE_DEBUG_MOVIE, quiet);
        nospace += r == MOVIE_NOSPACE;
        opened += r == MOVIE_OPENED;
    }
    if (opened)
        cnt->outputs.movie_parts = part;
    cnt->outputs.movie_resume =
        nospace && !cnt->outputs.ffmpeg_output && !cnt->outputs.ffmpeg_output_debug;
    cnt->outputs.movie_resume_ms = monotonic_ms() + RESUME_PAUSE_MS;
}

// Closes the movie in `*slot` when open and announces the closed file (about `frame`). A full disk
// met on the way is reported as skipped output of `kind`.
void close_movie(context* cnt, const image_data* frame, ffmpeg** slot, char* filename,
                 int filetype, int kind)
{
    ffmpeg* ff = *slot;
    if (!ff)
        return;
    *slot = nullptr;
    unsigned char* chroma = ff->udata;
    int err = ffmpeg_close(ff);
    free(chroma);
    if (nospace_error(err))
        nospace_skipped(cnt, kind, "event_ffmpeg_closefile", filename, err);
    event(cnt, EVENT_FILECLOSE, frame, nullptr, filename, (void*)(unsigned long)filetype,
          nullptr);
}

// A movie whose frame could not be written. On a full disk (or a link found in place of
// an appended time-lapse file) the movie is closed with what it holds and the camera
// goes on (the next movie starts once there is room);
// any other encoding or writing error ends the camera thread for good.
void movie_failed(context* cnt, const image_data* frame, ffmpeg** slot, char* filename,
                  int filetype, int kind)
{
    outputs_state& out = cnt->outputs;
    if (*slot && (nospace_error((*slot)->write_errno) || skipped_file((*slot)->write_errno))) {
        close_movie(cnt, frame, slot, filename, filetype, kind);
        if (kind == NOSPACE_TIMELAPSE) {
            out.timelapse_nospace = true;
        } else if (!out.ffmpeg_output && !out.ffmpeg_output_debug) {
            // the event goes on, and its recording in a new file once there is room
            out.movie_resume = true;
            out.movie_resume_ms = monotonic_ms() + RESUME_PAUSE_MS;
        }
        return;
    }
    cnt->finish = 1;
    cnt->restart = 0;
}

} // namespace

void event_ffmpeg_newfile(context* cnt, motion_event, const image_data* frame,
                          unsigned char* img, char*, void*, struct tm* tm)
{
    outputs_state& out = cnt->outputs;
    const bool copied = recorder_movie_running(cnt);
    if ((!cnt->conf.ffmpeg_output && !cnt->conf.ffmpeg_output_debug) ||
        (out.movie_codec_bad && !copied))
        return;
    struct tm now;
    const struct tm* when = event_time(tm, &now);
    movie_path(cnt, frame, out.newfilename, cnt->conf.moviepath, "%v-%Y%m%d%H%M%S", "", when);
    out.movie_base_len = (int)strlen(out.newfilename);
    out.movie_parts = 0;
    if (!out.movie_codec_bad)
        open_movies(cnt, frame, img, false);
    if (copied) // the name of the event's movie, for the preview picture named after it
        strcat(out.newfilename, ".mp4");
}

void event_ffmpeg_put(context* cnt, motion_event type, const image_data* frame,
                      unsigned char* img, char*, void*, struct tm*)
{
    outputs_state& out = cnt->outputs;
    if (out.movie_resume && img && !out.ffmpeg_output && !out.ffmpeg_output_debug &&
        monotonic_ms() >= out.movie_resume_ms)
        open_movies(cnt, frame, img, true);
    // The ring entry being handed on carries the frame's capture time. A movie that keeps
    // capture times plays in real time by them: the filler frames that hold a movie of a
    // constant rate to real time would only crowd it.
    const int64_t when = frame && frame->image == img ? frame->timestamp_us : 0;
    const bool filler = type == EVENT_FFMPEG_PUT && when > 0;
    if (out.ffmpeg_output && img && !(filler && ffmpeg_real_time(out.ffmpeg_output))) {
        unsigned char *u, *v;
        frame_chroma(cnt, out.ffmpeg_output, img, &u, &v);
        if (ffmpeg_put_other_image(out.ffmpeg_output, img, u, v, when) == -1)
            movie_failed(cnt, frame, &out.ffmpeg_output, out.newfilename, FILETYPE_MOVIE,
                         NOSPACE_MOVIE);
    }
    if (out.ffmpeg_output_debug && !(filler && ffmpeg_real_time(out.ffmpeg_output_debug))) {
        if (ffmpeg_put_image(out.ffmpeg_output_debug, when) == -1)
            movie_failed(cnt, frame, &out.ffmpeg_output_debug, out.motionfilename,
                         FILETYPE_DEBUG_MOVIE, NOSPACE_MOVIE);
    }
}

void event_ffmpeg_closefile(context* cnt, motion_event, const image_data* frame, unsigned char*,
                            char*, void*, struct tm*)
{
    outputs_state& out = cnt->outputs;
    out.movie_resume = false;
    close_movie(cnt, frame, &out.ffmpeg_output, out.newfilename, FILETYPE_MOVIE,
                NOSPACE_MOVIE);
    close_movie(cnt, frame, &out.ffmpeg_output_debug, out.motionfilename,
                FILETYPE_DEBUG_MOVIE, NOSPACE_MOVIE);
}

void event_ffmpeg_timelapse(context* cnt, motion_event, const image_data* frame,
                            unsigned char* img, char*, void*, struct tm* tm)
{
    outputs_state& out = cnt->outputs;
    if (!img)
        return;
    // Stopped by a full disk: reopening would overwrite what it wrote, so it waits for
    // its next period.
    if (out.timelapse_nospace)
        return;
    if (!out.ffmpeg_timelapse) {
        struct tm now;
        const char* pattern = is_set(cnt->conf.timepath) ? (const char*)cnt->conf.timepath
                                                          : "%Y%m%d-timelapse";
        char tag[32]; // the camera's own name when another camera writes here too
        shared_name_tag(cnt, pattern, tag, sizeof tag);
        movie_path(cnt, frame, out.timelapsefilename, pattern, pattern, tag,
                   event_time(tm, &now));
        int w = cnt->imgs.width, h = cnt->imgs.height;
        unsigned char* chroma = is_grey(cnt) ? grey_chroma(cnt) : nullptr;
        unsigned char* u = chroma ? chroma : img + w * h;
        unsigned char* v = u + w * h / 4;
        const char* codec = cnt->conf.ffmpeg_video_codec;
        ffmpeg* ff;
        if (codec && strcmp(codec, "swf") == 0) {
            kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Timelapse using swf codec.", __func__);
            kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Events will be appended to file", __func__);
            ff = ffmpeg_open("swf", out.timelapsefilename, img, u, v, w, h, 24,
                             cnt->conf.ffmpeg_bps, cnt->conf.ffmpeg_vbr, TIMELAPSE_APPEND, true,
                             target_dir(cnt), cnt->conf.movie_encoder_threads);
        } else {
            kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Timelapse using mpeg4 codec.", __func__);
            kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: Events will be trigger new files", __func__);
            ff = ffmpeg_open("mpeg4", out.timelapsefilename, img, u, v, w, h, 1,
                             cnt->conf.ffmpeg_bps, cnt->conf.ffmpeg_vbr, TIMELAPSE_NEW, true,
                             target_dir(cnt), cnt->conf.movie_encoder_threads);
        }
        if (!ff) {
            const int err = errno;
            free(chroma);
            if (skipped_file(err)) {
                // Skipped like a full disk: tried again in the next period, not at every
                // frame.
                out.timelapse_nospace = true;
                return;
            }
            if (nospace_error(err)) {
                nospace_skipped(cnt, NOSPACE_TIMELAPSE, __func__, out.timelapsefilename, err);
                return;
            }
            errno = err;
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO,
                       "%s: ffopen_open error creating (timelapse) file [%s]", __func__,
                       out.timelapsefilename);
            cnt->finish = 1;
            return;
        }
        nospace_recovered(cnt, NOSPACE_TIMELAPSE);
        ff->udata = chroma;
        out.ffmpeg_timelapse = ff;
        event(cnt, EVENT_FILECREATE, frame, nullptr, out.timelapsefilename,
              (void*)(unsigned long)FILETYPE_TIMELAPSE, nullptr);
    }
    unsigned char *u, *v;
    frame_chroma(cnt, out.ffmpeg_timelapse, img, &u, &v);
    if (ffmpeg_put_other_image(out.ffmpeg_timelapse, img, u, v) == -1)
        movie_failed(cnt, frame, &out.ffmpeg_timelapse, out.timelapsefilename,
                     FILETYPE_TIMELAPSE, NOSPACE_TIMELAPSE);
}

void event_ffmpeg_timelapseend(context* cnt, motion_event, const image_data* frame,
                               unsigned char*, char*, void*, struct tm*)
{
    outputs_state& out = cnt->outputs;
    out.timelapse_nospace = false; // a new period may start a new file
    close_movie(cnt, frame, &out.ffmpeg_timelapse, out.timelapsefilename, FILETYPE_TIMELAPSE,
                NOSPACE_TIMELAPSE);
}
