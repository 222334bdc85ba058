#include "mqtt/mqtt_discovery.h"

#include "base/json_out.h"

namespace {

// What every entity of the camera carries: its identity, availability and device.
void common_keys(json_out* j, const mqtt_discovery_camera& cam, const char* name,
                 const std::string& unique_id)
{
    json_string(j, "name", name);
    json_string(j, "unique_id", unique_id.c_str());
    json_string(j, "object_id", unique_id.c_str());
    // Unavailable when the daemon is gone (its last will) or the camera gives no pictures.
    json_array_begin(j, "availability");
    for (const std::string* topic : {&cam.process_availability, &cam.topics->availability}) {
        json_object_begin(j);
        json_string(j, "topic", topic->c_str());
        json_string(j, "payload_available", "online");
        json_string(j, "payload_not_available", "offline");
        json_object_end(j);
    }
    json_array_end(j);
    json_string(j, "availability_mode", "all");
    json_object_begin(j, "device");
    json_array_begin(j, "identifiers");
    json_string(j, nullptr, (cam.node_id + "_" + cam.camera).c_str());
    json_array_end(j);
    json_string(j, "name", cam.camera.c_str());
    json_string(j, "manufacturer", "kestal");
    json_string(j, "model", "kestal camera");
    json_string(j, "sw_version", cam.version.c_str());
    json_object_end(j);
}

struct entity {
    const char* component; // binary_sensor, camera, switch, sensor, button
    const char* object;    // the object id's end
    const char* name;
    void (*keys)(json_out* j, const mqtt_camera_topics& t);
};

const entity entities[] = {
    {"binary_sensor", "motion", "Motion",
     [](json_out* j, const mqtt_camera_topics& t) {
         json_string(j, "state_topic", t.motion.c_str());
         json_string(j, "payload_on", "ON");
         json_string(j, "payload_off", "OFF");
         json_string(j, "device_class", "motion");
     }},
    {"camera", "picture", "Event picture",
     [](json_out* j, const mqtt_camera_topics& t) { json_string(j, "topic", t.picture.c_str()); }},
    {"switch", "detection", "Detection",
     [](json_out* j, const mqtt_camera_topics& t) {
         json_string(j, "state_topic", t.detection.c_str());
         json_string(j, "state_on", "active");
         json_string(j, "state_off", "paused");
         json_string(j, "command_topic", t.command.c_str());
         json_string(j, "payload_on", "resume");
         json_string(j, "payload_off", "pause");
         json_string(j, "icon", "mdi:motion-sensor");
     }},
    {"sensor", "fps", "Frame rate",
     [](json_out* j, const mqtt_camera_topics& t) {
         json_string(j, "state_topic", t.fps.c_str());
         json_string(j, "unit_of_measurement", "fps");
         json_string(j, "state_class", "measurement");
         json_string(j, "icon", "mdi:speedometer");
     }},
    {"button", "snapshot", "Snapshot",
     [](json_out* j, const mqtt_camera_topics& t) {
         json_string(j, "command_topic", t.command.c_str());
         json_string(j, "payload_press", "snapshot");
         json_string(j, "icon", "mdi:camera");
     }},
    {"button", "makemovie", "End event",
     [](json_out* j, const mqtt_camera_topics& t) {
         json_string(j, "command_topic", t.command.c_str());
         json_string(j, "payload_press", "makemovie");
         json_string(j, "icon", "mdi:stop-circle-outline");
     }},
};

} // namespace

std::vector<mqtt_discovery_doc> mqtt_discovery_docs(const mqtt_discovery_camera& cam)
{
    std::vector<mqtt_discovery_doc> docs;
    for (const entity& e : entities) {
        const std::string object_id = cam.camera + "_" + e.object;
        const std::string unique_id = cam.node_id + "_" + object_id;
        json_out j;
        json_object_begin(&j);
        common_keys(&j, cam, e.name, unique_id);
        e.keys(&j, *cam.topics);
        json_object_end(&j);
        docs.push_back({cam.discovery_prefix + "/" + e.component + "/" + cam.node_id + "/" +
                            object_id + "/config",
                        j.text});
    }
    return docs;
}
