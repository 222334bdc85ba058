// The names of the continuous segments.
#include "event/segments.h"

#include <stdio.h>

#include "base/helpers.h"
#include "camera/context.h"
#include "event/event.h"
#include "event/ffmpeg_events.h"

void segment_path(const context* cnt, char* out, size_t n, const struct tm* tm)
{
    const char* pattern = is_set(cnt->conf.continuous_movie_filename)
                              ? (const char*)cnt->conf.continuous_movie_filename
                              : SEGMENT_DEFAULT_NAME;
    char tag[32]; // the camera's own name when another camera writes here too
    shared_name_tag(cnt, pattern, tag, sizeof tag);
    char path[4096];
    movie_path(cnt, cnt->current_image, path, pattern, SEGMENT_DEFAULT_NAME, tag, tm);
    snprintf(out, n, "%s", path);
}
