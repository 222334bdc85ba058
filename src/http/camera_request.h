// camera_request: what the web control's API asks of a camera, one function per
// request, in this one place. Today each sets the camera's request word (the same
// words the control server's commands set), which the camera thread reads at its
// next frame; every request reaches the camera only through these.
#pragma once

struct context;

// Detection paused (true) or resumed.
void camera_request_pause(context* cnt, bool paused);
// A snapshot at the next frame.
void camera_request_snapshot(context* cnt);
// The running event ends at the next frame, with its movie.
void camera_request_makemovie(context* cnt);
