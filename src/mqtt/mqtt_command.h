// mqtt_command: the commands a camera takes from the broker (pause and resume detection,
// a snapshot, the end of the event) and the requests that carry them to the camera.
// Parsing is pure; the requests are the one place where the MQTT client reaches into a
// camera, called on the MQTT client's thread.
#pragma once

#include <cstddef>

struct context;

enum mqtt_command {
    MQTT_COMMAND_NONE = 0, // not a command
    MQTT_COMMAND_PAUSE,
    MQTT_COMMAND_RESUME,
    MQTT_COMMAND_SNAPSHOT,
    MQTT_COMMAND_MAKEMOVIE,
};

// The command a message payload names: one of the words "pause", "resume", "snapshot",
// "makemovie" in any case, with blanks around it; MQTT_COMMAND_NONE for anything else.
mqtt_command mqtt_command_parse(const void* payload, size_t len);
// The word of a command ("pause"), or "none".
const char* mqtt_command_name(mqtt_command cmd);

// The camera requests. Each is a single word of the camera that its thread reads at its
// next turn, as the web control sets them; the camera thread does the work.
void camera_request_pause(context* cnt);
void camera_request_resume(context* cnt);
void camera_request_snapshot(context* cnt);
void camera_request_makemovie(context* cnt);

// Carries `cmd` to the camera through the request above.
void mqtt_command_apply(context* cnt, mqtt_command cmd);
