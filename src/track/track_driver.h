// track_driver: cameras that turn themselves, through requests on their own video
// device. REQUIRES for every move and centring here: the caller holds the camera's
// tracking lock (track_move and track_center take it).
#pragma once

#include "camera/context.h"

struct context;
struct coord;
struct images;

// Philips webcams through the pwc driver's requests, and USB video class cameras
// through their relative pan and tilt controls. Angles of lqos_* are degrees (the
// driver counts hundredths), of uvc_* degrees.
unsigned int lqos_center(context* cnt, int dev, int x_angle, int y_angle)
    REQUIRES(cnt->track.lock.m);
unsigned int lqos_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual)
    REQUIRES(cnt->track.lock.m);
unsigned int uvc_center(context* cnt, int dev, int x_angle, int y_angle)
    REQUIRES(cnt->track.lock.m);
unsigned int uvc_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual)
    REQUIRES(cnt->track.lock.m);

// The waits of the driver types (6 s after a pwc reset, 8 s after a uvc reset, 1 s
// between a uvc pan and tilt) go through this function; an interrupted wait goes on
// for the time left. A test may install its own (none: back to the real wait), only while
// no camera thread runs.
void track_set_sleep(void (*sleep_fn)(unsigned int seconds));
void track_sleep(unsigned int seconds);
