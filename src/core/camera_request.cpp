/*
 * Each function stores one constant, so repeated requests merge and the later of pause and resume
 * wins.
 */
#include "core/camera_request.h"

#include "core/context.h"

void camera_request_pause(context* cnt) { cnt->pause = 1; }
void camera_request_resume(context* cnt) { cnt->pause = 0; }
void camera_request_snapshot(context* cnt) { cnt->snapshot = 1; }
void camera_request_makemovie(context* cnt) { cnt->makemovie = 1; }
