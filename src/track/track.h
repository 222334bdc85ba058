// track: pan/tilt settings and state of a camera (`trackoptions`) and the entry points
// that turn a mount towards the motion or to its home position.
//
// Callers: the camera thread (centring at start and after each event, automatic moves
// after motion frames) and the web control thread (manual moves and centring). Both
// entry points take the camera's tracking lock for the whole call, so the two threads
// never interleave on a serial port or a camera's pan/tilt controls. The result is the
// number of frames the camera loop treats as still while the mount turns; 0 means
// nothing moved (or a failure, which is logged). After a call that could not reach the
// mount (a serial port that does not open, a camera without pan/tilt) the automatic calls
// are put off for a while, so that the failure is not met and logged at every frame.
//
// Types: 1 stepper, 6 servo and 2 iomojo are controllers on a serial port
// (track_serial.h); 3 pwc and 5 uvc turn the camera through its own video device
// (track_driver.h); 4 generic moves nothing and only makes the loop wait.
#pragma once


#include "base/helpers.h"

struct context;
struct coord;
struct images;

#include "track/trackoptions.h"

// The defaults every camera starts from: the option table's.
extern const trackoptions track_template;

// Turns towards `cent` (automatic) or by the amounts in `cent` (manual, as each type
// defines); `dev` is the camera's video device, `imgs` gives the picture size. Returns
// the frames to wait; 0 at once when `manual` is 0 and track_auto is off.
unsigned int track_move(context* cnt, int dev, coord* cent, images* imgs, unsigned int manual);
// Goes to the home position offset by (xoff, yoff), or for pwc and uvc to the absolute
// angles (xoff, yoff). Returns the frames to wait, with the same rule for `manual`.
unsigned int track_center(context* cnt, int dev, unsigned int manual, int xoff, int yoff);
// Closes the serial port of a camera's controller (camera teardown).
void track_close(context* cnt);
