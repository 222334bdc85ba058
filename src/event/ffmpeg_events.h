// ffmpeg_events: the movie handlers of the event table (rows of event.cpp's table):
// event and debug movies from the first motion frame to the event's end, and the
// time-lapse movie. They drive the encoder of ffmpeg.h.
#pragma once

#include <time.h>

#include "event/event.h"

struct context;

void event_ffmpeg_newfile(context* cnt, motion_event type, const image_data* frame,
                          unsigned char* img, char* filename, void* eventdata, struct tm* tm);
void event_ffmpeg_put(context* cnt, motion_event type, const image_data* frame, unsigned char* img,
                      char* filename, void* eventdata, struct tm* tm);
void event_ffmpeg_closefile(context* cnt, motion_event type, const image_data* frame,
                            unsigned char* img, char* filename, void* eventdata, struct tm* tm);
void event_ffmpeg_timelapse(context* cnt, motion_event type, const image_data* frame,
                            unsigned char* img, char* filename, void* eventdata, struct tm* tm);
void event_ffmpeg_timelapseend(context* cnt, motion_event type, const image_data* frame,
                               unsigned char* img, char* filename, void* eventdata, struct tm* tm);
