#include "mqtt/mqtt_payload.h"

#include <stdio.h>
#include <string.h>

#include "base/json_out.h"

namespace {

bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

} // namespace

mqtt_camera_topics mqtt_topics_for(const std::string& prefix, const std::string& camera)
{
    const std::string base = prefix + "/" + camera + "/";
    mqtt_camera_topics t;
    t.availability = base + "availability";
    t.event_start = base + "event/start";
    t.event_end = base + "event/end";
    t.motion = base + "motion";
    t.picture = base + "picture";
    t.detection = base + "detection";
    t.fps = base + "fps";
    t.command = base + "command";
    return t;
}

std::string mqtt_process_topic(const std::string& prefix) { return prefix + "/availability"; }

bool mqtt_name_valid(const char* name)
{
    if (!name)
        return false;
    size_t n = strlen(name);
    if (n == 0 || n > 64)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!identifier_char(name[i]))
            return false;
    return true;
}

bool mqtt_prefix_valid(const char* prefix)
{
    if (!prefix)
        return false;
    size_t n = strlen(prefix);
    if (n == 0 || n > 200 || prefix[0] == '$' || prefix[0] == '/' || prefix[n - 1] == '/')
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)prefix[i];
        if (c == '+' || c == '#' || c < 0x20 || c == 0x7F)
            return false;
        if (c == '/' && prefix[i + 1] == '/')
            return false;
    }
    return true;
}

std::string mqtt_identifier(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (!identifier_char(c))
            c = '_';
    return out;
}

std::string mqtt_time_text(const struct tm* tm)
{
    char text[64];
    long off = tm->tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm->tm_year + 1900,
             tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, sign, off / 3600,
             off % 3600 / 60);
    return text;
}

std::string mqtt_event_json(const mqtt_event_doc& doc)
{
    json_out j;
    json_object_begin(&j);
    json_string(&j, "camera", doc.camera);
    json_int(&j, "camera_number", doc.camera_number);
    json_int(&j, "event", doc.event);
    json_string(&j, "state", doc.end ? "end" : "start");
    json_string(&j, "time", doc.time.c_str());
    if (doc.end)
        json_string(&j, "start_time", doc.start_time.c_str());
    const coord& c = doc.frame.location;
    json_int(&j, "changed_pixels", doc.frame.diffs);
    json_object_begin(&j, "box");
    json_int(&j, "x", c.minx);
    json_int(&j, "y", c.miny);
    json_int(&j, "width", c.width);
    json_int(&j, "height", c.height);
    json_object_end(&j);
    json_object_begin(&j, "center");
    json_int(&j, "x", c.x);
    json_int(&j, "y", c.y);
    json_object_end(&j);
    json_string(&j, "picture", doc.picture.empty() ? nullptr : doc.picture.c_str());
    json_string(&j, "movie", doc.movie.empty() ? nullptr : doc.movie.c_str());
    json_object_end(&j);
    return j.text;
}
