// extpipe: the external pipe of an event. The handlers themselves are declared with
// the other handlers of the event table (event/event.h).
#pragma once

enum {
    EXTPIPE_FRAME_SECONDS = 5, // the longest wait for the command to take one frame
    EXTPIPE_END_SECONDS = 10,  // the longest wait for it to end after its input has
};
