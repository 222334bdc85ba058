// ffmpeg: movie and time-lapse encoding through the FFmpeg libraries, and the event
// handlers that open, feed and close the movies of a camera.
#pragma once

#include <time.h>

#include "event/event.h"

struct context;

// Once at process start: library set-up and the log callback.
void ffmpeg_init();

// Event handlers (rows of the event table).
void event_ffmpeg_newfile(context* cnt, motion_event type, unsigned char* img, char* filename,
                          void* eventdata, struct tm* tm);
void event_ffmpeg_put(context* cnt, motion_event type, unsigned char* img, char* filename,
                      void* eventdata, struct tm* tm);
void event_ffmpeg_closefile(context* cnt, motion_event type, unsigned char* img, char* filename,
                            void* eventdata, struct tm* tm);
void event_ffmpeg_timelapse(context* cnt, motion_event type, unsigned char* img, char* filename,
                            void* eventdata, struct tm* tm);
void event_ffmpeg_timelapseend(context* cnt, motion_event type, unsigned char* img,
                               char* filename, void* eventdata, struct tm* tm);
