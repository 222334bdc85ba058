#include "event/ffmpeg.h"

// Placeholders until the movie encoder lands.
void ffmpeg_init() {}
void event_ffmpeg_newfile(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_ffmpeg_put(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_ffmpeg_closefile(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_ffmpeg_timelapse(context*, motion_event, unsigned char*, char*, void*, struct tm*) {}
void event_ffmpeg_timelapseend(context*, motion_event, unsigned char*, char*, void*, struct tm*)
{
}
