// camera_request: what other threads ask of a camera (the web control's API, the MQTT
// client), one function per request, in this one place. Each sets the camera's request
// word (the same words the control server's commands set), which the camera thread
// reads at its next frame and acts on; the caller never waits for it.
#pragma once

struct context;

void camera_request_pause(context* cnt);
void camera_request_resume(context* cnt);
// A snapshot at the next frame.
void camera_request_snapshot(context* cnt);
// The running event ends at the next frame, with its movie.
void camera_request_makemovie(context* cnt);
