#include "track/track.h"

#include "core/kestal.h"

const trackoptions track_template{};

// Only the "generic" type is handled so far: it moves nothing and makes the camera
// loop wait. The serial and driver trackers come later.
unsigned int track_move(context* cnt, int, coord*, images*, unsigned int manual)
{
    if (cnt->track.type == 4 && (cnt->track.active || manual))
        return cnt->track.move_wait;
    return 0;
}

unsigned int track_center(context* cnt, int, unsigned int, int, int)
{
    return cnt->track.type == 4 ? 10 : 0;
}
