// mqtt_command: the commands a camera takes from the broker (pause and resume detection,
// a snapshot, the end of the event), carried to the camera as requests to its queue
// (camera/camera_requests.h), which its thread carries out. Parsing is pure; applying is
// the one place where the MQTT client reaches a camera, on the MQTT client's thread.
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

// Carries `cmd` to the camera as a request; the camera carries it out at its next turn.
void mqtt_command_apply(context* cnt, mqtt_command cmd);
