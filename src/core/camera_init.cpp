// The camera context's initial values, and the set-up and teardown that a camera thread
// runs around its frame loop.
#include <stdlib.h>
#include <string.h>

#include "core/helpers.h"
#include "core/kestal.h"
#include "core/logger.h"
#include "event/event.h"
#include "video/video_common.h"

void context_init(context* cnt)
{
    cnt->noise = 255;
    cnt->lastrate = 25;
    cnt->track = track_template;
    cnt->pipe = -1;
    cnt->mpipe = -1;
    cnt->video_dev = -1;
}

void context_destroy(context* cnt) { delete cnt; }

int kestal_init(context* cnt)
{
    kestal_set_threadnr(cnt->threadnr);
    cnt->currenttime_tm = (struct tm*)mymalloc(sizeof(struct tm));
    cnt->eventtime_tm = (struct tm*)mymalloc(sizeof(struct tm));
    cnt->currenttime = time(nullptr);
    localtime_r(&cnt->currenttime, cnt->currenttime_tm);
    cnt->event_nr = 1;
    cnt->prev_event = 0;
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread %d started , motion detection %s", __func__,
               cnt->threadnr, cnt->pause ? "Disabled" : "Enabled");
    return 0;
}

void kestal_cleanup(context* cnt)
{
    event(cnt, EVENT_STOP, nullptr, nullptr, nullptr, nullptr);
    event(cnt, EVENT_TIMELAPSEEND, nullptr, nullptr, nullptr, nullptr);
    event(cnt, EVENT_ENDMOTION, nullptr, nullptr, nullptr, nullptr);
    if (cnt->video_dev >= 0) {
        kestal_log(INF, TYPE_ALL, NO_ERRNO, "%s: Calling vid_close() from kestal_cleanup",
                   __func__);
        vid_close(cnt);
    }
    free(cnt->currenttime_tm);
    cnt->currenttime_tm = nullptr;
    free(cnt->eventtime_tm);
    cnt->eventtime_tm = nullptr;
}
