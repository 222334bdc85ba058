// mqtt_discovery: the Home Assistant MQTT discovery documents of a camera. Each camera is
// one device with a motion binary sensor, a camera entity showing the event's picture, a
// switch for detection, a frame rate sensor and buttons for a snapshot and for ending the
// event; every entity is unavailable while the daemon or the camera is. Pure; used by the
// MQTT client when it connects.
#pragma once

#include <string>
#include <vector>

#include "mqtt/mqtt_payload.h"

// One retained discovery message.
struct mqtt_discovery_doc {
    std::string topic;   // <discovery prefix>/<component>/<node id>/<object id>/config
    std::string payload; // JSON
};

struct mqtt_discovery_camera {
    std::string discovery_prefix; // "homeassistant"
    std::string node_id;          // the client's identifier (mqtt_identifier of its id)
    std::string camera;           // the camera's name
    std::string process_availability; // the process's availability topic
    const mqtt_camera_topics* topics = nullptr;
    std::string version;          // the daemon's version
};

std::vector<mqtt_discovery_doc> mqtt_discovery_docs(const mqtt_discovery_camera& cam);
