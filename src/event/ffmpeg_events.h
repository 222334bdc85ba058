// ffmpeg_events: the movie handlers of the event table (rows of event.cpp's table):
// event and debug movies from the first motion frame to the event's end, and the
// time-lapse movie. They drive the encoder of ffmpeg.h.
#pragma once

#include <time.h>

#include "event/event.h"

struct context;

// The path "<target_dir>/<pattern expanded at tm for frame><suffix>" (`fallback` when
// the pattern is unset; `frame` may be none) into `out`, cut to 4091 characters so that
// an extension of at most 4 still fits 4096 bytes (logged when cut).
void movie_path(const context* cnt, const image_data* frame, char* out, const char* pattern,
                const char* fallback, const char* suffix, const struct tm* tm);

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
