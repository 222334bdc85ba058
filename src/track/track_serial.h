// track_serial: the pan/tilt controllers on a serial port: a stepper motor controller
// and a servo controller that answer every three-byte command with one byte, and the
// iomojo camera. REQUIRES for every function here: the caller holds the camera's
// tracking lock (track_move and track_center take it).
#pragma once

#include "camera/context.h"

struct context;
struct coord;
struct images;

// The command helpers return the reply byte, or
// 0 on a failure (logged) or, for iomojo_command, when no reply is wanted.
unsigned int stepper_command(context* cnt, unsigned int motor, unsigned int command,
                             unsigned int data) REQUIRES(cnt->track.lock.m);
unsigned int servo_command(context* cnt, unsigned int motor, unsigned int command,
                           unsigned int data) REQUIRES(cnt->track.lock.m);
unsigned int iomojo_command(context* cnt, const unsigned char* bytes, int len, int want_reply)
    REQUIRES(cnt->track.lock.m);
unsigned int stepper_center(context* cnt, int x_offset, int y_offset) REQUIRES(cnt->track.lock.m);
unsigned int stepper_move(context* cnt, coord* cent, images* imgs) REQUIRES(cnt->track.lock.m);
unsigned int servo_center(context* cnt, int x_offset, int y_offset) REQUIRES(cnt->track.lock.m);
unsigned int servo_move(context* cnt, coord* cent, images* imgs, unsigned int manual)
    REQUIRES(cnt->track.lock.m);
unsigned int iomojo_center(context* cnt, int x_offset, int y_offset) REQUIRES(cnt->track.lock.m);
unsigned int iomojo_move(context* cnt, coord* cent, images* imgs) REQUIRES(cnt->track.lock.m);
