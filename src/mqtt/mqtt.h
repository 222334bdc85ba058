// mqtt: the daemon's MQTT client, on when the main configuration names a broker
// (mqtt_host). It publishes per camera the event start and end (JSON), the motion state,
// the event's picture (JPEG), the detection state, the camera's availability and frame
// rate, the process's availability with a last will, and Home Assistant discovery
// documents; it takes commands (mqtt_command.h) from each camera's command topic.
//
// The camera threads never wait for the broker: the event handlers below copy what they
// need into a bounded queue (mqtt_queue.h) and return. A thread of the client's own runs
// the libmosquitto network loop, makes the pictures (it reads the JPEG file the camera
// wrote, or encodes the frame itself), connects again after a failure with a pause that
// doubles up to 10 s, and watches the cameras' states. Failures are logged at the 1st,
// 2nd, 4th ... time.
#pragma once

#include <time.h>

#include "event/event_types.h"

struct context;

// Starts the client for the cameras of `list` (their numbers set) when the main context
// names a broker; nothing otherwise. Main thread, before or while the camera threads run.
// Does not wait for the broker.
void mqtt_start(context** list);
// Stops the client: what is queued gets up to 3 s while connected, then, when `final`
// (the daemon ends rather than restarts), the process and its cameras are announced
// offline, and the client disconnects. Returns within about 8 s whatever the broker
// does. Main thread, after every camera thread has ended, before the contexts go.
void mqtt_stop(bool final);

// Rows of the event table, run on the camera thread: the event's start (EVENT_FIRSTMOTION),
// its frames with motion (EVENT_MOTION), its files (EVENT_FILECREATE: the movie's name, and
// the event's picture) and its end (EVENT_ENDMOTION). Without a running client each
// returns at once.
void event_mqtt_start(context* cnt, motion_event type, const image_data* frame,
                      unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_mqtt_motion(context* cnt, motion_event type, const image_data* frame,
                       unsigned char* image, char* filename, void* eventdata, struct tm* tm);
void event_mqtt_file(context* cnt, motion_event type, const image_data* frame, unsigned char* image,
                     char* filename, void* eventdata, struct tm* tm);
void event_mqtt_end(context* cnt, motion_event type, const image_data* frame, unsigned char* image,
                    char* filename, void* eventdata, struct tm* tm);
