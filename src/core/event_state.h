// event_state: the state of a camera's events, which the event control keeps between
// frames (event_control.cpp, image_ring.cpp): the number of the event that runs or comes
// next, the event's start, its text and its last saved frame, the post-capture frames
// still to hand on, whether the frame before showed motion, whether the event is to end
// now, and how the moving area is marked. The camera record holds it (context.events);
// the outputs and the conversion specifiers read it. The camera thread alone writes it.
#pragma once

#include <time.h>

struct event_state {
    int event_nr = 0;   // the event in progress, or the next one
    int prev_event = 0; // equal to event_nr while an event is in progress
    char text_event_string[4096] = {}; // text_event expanded at the event's start (%C)
    int postcap = 0;                   // post-capture frames still to hand on
    unsigned int detecting_motion = 0; // the last processed frame showed motion
    struct tm* eventtime_tm = nullptr; // local time of eventtime (camera thread's buffer)
    time_t eventtime = 0;              // the event's first frame
    time_t lasttime = 0;               // the last frame that went to the event
    // End the event now (asked by the web control, the API, MQTT and the signals
    // through the request queue)
    unsigned int makemovie = 0;
    int locate_motion_mode = 0;  // locate_motion_mode read once a second: 1 on, 2 preview
    int locate_motion_style = 0; // locate_motion_style: 1 box, 2 redbox, 4 cross, 8 redcross
};

// An event is in progress (it has started and not ended).
inline bool event_in_progress(const event_state& ev) { return ev.event_nr == ev.prev_event; }
