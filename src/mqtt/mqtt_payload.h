// mqtt_payload: the topics of a camera and the texts published on them: the event start
// and end documents (JSON), the time stamps, and the names that may stand in a topic.
// Pure functions, used by the MQTT client (mqtt.cpp) and its tests.
#pragma once

#include <time.h>

#include <string>

#include "camera/context.h" // coord

// The topics of one camera below the prefix P and its name C.
struct mqtt_camera_topics {
    std::string availability; // P/C/availability: online or offline, retained
    std::string event_start;  // P/C/event/start: JSON
    std::string event_end;    // P/C/event/end: JSON
    std::string motion;       // P/C/motion: ON or OFF, retained
    std::string picture;      // P/C/picture: the event's picture (JPEG), retained
    std::string detection;    // P/C/detection: active or paused, retained
    std::string fps;          // P/C/fps: frames a second, retained
    std::string command;      // P/C/command: subscribed (mqtt_command.h)
};

mqtt_camera_topics mqtt_topics_for(const std::string& prefix, const std::string& camera);
// The process's availability topic, P/availability (the last will).
std::string mqtt_process_topic(const std::string& prefix);

// A camera name: 1 to 64 letters, digits, '-' or '_' (it stands in topics and in the
// identifiers of Home Assistant).
bool mqtt_name_valid(const char* name);
// A topic prefix: 1 to 200 characters without the wildcards + and #, no level empty
// (no leading, doubled or trailing '/'), not starting with '$'.
bool mqtt_prefix_valid(const char* prefix);
// `text` with every character but letters, digits, '-' and '_' replaced by '_'.
std::string mqtt_identifier(const std::string& text);

// ISO 8601 local time with its offset: "2024-05-01T12:00:05+02:00".
std::string mqtt_time_text(const struct tm* tm);

// What is known of one frame of an event.
struct mqtt_frame_info {
    int diffs = 0; // changed pixels
    coord location;
};

// One event document.
struct mqtt_event_doc {
    const char* camera = "";   // the camera's name
    int camera_number = 0;
    int event = 0;             // the event number (%v)
    bool end = false;          // the end document, else the start
    std::string time;          // of the triggering frame, or of the end
    std::string start_time;    // the end document's event start
    mqtt_frame_info frame;     // the triggering frame, or the end's frame with the most changes
    std::string picture;       // full path of the event's picture, empty when not known
    std::string movie;         // full path of the event's movie, empty when not known
};

// {"camera":..,"camera_number":..,"event":..,"state":"start"|"end","time":..,
//  ["start_time":..,] "changed_pixels":..,"box":{"x","y","width","height"},
//  "center":{"x","y"},"picture":..|null,"movie":..|null}
std::string mqtt_event_json(const mqtt_event_doc& doc);
