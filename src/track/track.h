// track: pan/tilt settings and state of a camera (`trackoptions`) and the entry points
// that turn a mount towards the motion or to its home position.
#pragma once

struct context;
struct coord;
struct images;

struct trackoptions {
    int dev = -1;
    unsigned int type = 0; // 0 none, 1 stepper, 2 iomojo, 3 pwc, 4 generic, 5 uvc, 6 servo
    char* port = nullptr;
    unsigned int motorx = 0, motory = 0;
    int maxx = 0, maxy = 0, minx = 0, miny = 0;
    unsigned int stepsize = 40;
    unsigned int speed = 255;
    unsigned int homex = 128, homey = 128;
    unsigned int iomojo_id = 0;
    unsigned int active = 0;
    unsigned int motorx_reverse = 0, motory_reverse = 0;
    unsigned int minmaxfound = 0;
    unsigned int step_angle_x = 10, step_angle_y = 10;
    unsigned int move_wait = 10;
    int pan_angle = 0, tilt_angle = 0;
};

// The defaults every camera starts from.
extern const trackoptions track_template;

// Turns towards `cent`; returns the frames to ignore while the mount moves.
unsigned int track_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual);
// Goes to the home position (offset by xoff, yoff); returns the frames to ignore.
unsigned int track_center(context* cnt, int dev, unsigned int manual, int xoff, int yoff);
