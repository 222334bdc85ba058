// event_control: the detection and event stretches of one camera frame loop turn
// (see camera_loop.h for the turn as a whole).
#pragma once

#include "core/camera_loop.h"

struct context;

// Differencing, light switch, switch filter and despeckle, then detection_tune.
void detection_steps(context* cnt, loop_state* ls);
// The detection steps after differencing: smart mask cycle, settling, noise and
// threshold tuning, location, micro light switch and reference update. Uses the
// current entry's diffs as counted.
void detection_tune(context* cnt, loop_state* ls);
// Motion bits, the trigger decision, area events, event end and hand-over.
void event_steps(context* cnt, loop_state* ls);
