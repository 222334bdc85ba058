/*
 * Sets plain request words in the context and returns; only pause is also cleared here.
 */
#include "http/camera_request.h"

#include "core/context.h"

void camera_request_pause(context* cnt, bool paused) { cnt->pause = paused ? 1 : 0; }

void camera_request_snapshot(context* cnt) { cnt->snapshot = 1; }

void camera_request_makemovie(context* cnt) { cnt->makemovie = 1; }
