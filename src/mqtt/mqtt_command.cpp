#include "mqtt/mqtt_command.h"

#include <string.h>
#include <strings.h>

#include "camera/camera_requests.h"

namespace {

struct command_word {
    const char* word;
    mqtt_command cmd;
};

const command_word command_words[] = {
    {"pause", MQTT_COMMAND_PAUSE},
    {"resume", MQTT_COMMAND_RESUME},
    {"snapshot", MQTT_COMMAND_SNAPSHOT},
    {"makemovie", MQTT_COMMAND_MAKEMOVIE},
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

mqtt_command mqtt_command_parse(const void* payload, size_t len)
{
    const char* p = (const char*)payload;
    if (!p)
        return MQTT_COMMAND_NONE;
    while (len > 0 && blank(*p)) {
        p++;
        len--;
    }
    while (len > 0 && blank(p[len - 1]))
        len--;
    for (const command_word& w : command_words)
        if (strlen(w.word) == len && strncasecmp(p, w.word, len) == 0)
            return w.cmd;
    return MQTT_COMMAND_NONE;
}

const char* mqtt_command_name(mqtt_command cmd)
{
    for (const command_word& w : command_words)
        if (w.cmd == cmd)
            return w.word;
    return "none";
}

void mqtt_command_apply(context* cnt, mqtt_command cmd)
{
    switch (cmd) {
    case MQTT_COMMAND_PAUSE:
        camera_request_pause(cnt, 1);
        break;
    case MQTT_COMMAND_RESUME:
        camera_request_pause(cnt, 0);
        break;
    case MQTT_COMMAND_SNAPSHOT:
        camera_request_snapshot(cnt);
        break;
    case MQTT_COMMAND_MAKEMOVIE:
        camera_request_makemovie(cnt);
        break;
    case MQTT_COMMAND_NONE:
        break;
    }
}
