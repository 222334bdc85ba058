// The pure parts of the MQTT client: the JSON writer read back by an independent parser,
// the queue's bound and what it drops first, the commands, the names that may stand in
// topics and the time stamps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_out.h"
#include "mqtt/mqtt_command.h"
#include "mqtt/mqtt_payload.h"
#include "mqtt/mqtt_queue.h"

using json = nlohmann::json;

namespace {

std::string quoted(const char* s)
{
    std::string out;
    json_quote(&out, s);
    return out;
}

TEST(JsonOut, StringsReadBackAsWritten)
{
    struct {
        const char* in;
        const char* back; // what a parser reads
    } cases[] = {
        {"plain", "plain"},
        {"quote \" and \\ backslash", "quote \" and \\ backslash"},
        {"new\nline\ttab\rcr", "new\nline\ttab\rcr"},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        // A Latin-1 file name, a cut sequence, an overlong slash, a surrogate, beyond U+10FFFF.
        {"caf\xe9.jpg", "caf\xef\xbf\xbd.jpg"},
        {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"</script>", "</script>"},
    };
    for (const auto& c : cases) {
        std::string text = quoted(c.in);
        json v = json::parse(text); // throws on an invalid text or invalid UTF-8
        EXPECT_EQ(v.get<std::string>(), c.back) << text;
    }
}

TEST(JsonOut, NestedMembersAndCommas)
{
    json_out j;
    json_object_begin(&j);
    json_string(&j, "a", "x");
    json_null(&j, "none");
    json_string(&j, "unset", nullptr);
    json_object_begin(&j, "o");
    json_int(&j, "n", -12345678901LL);
    json_bool(&j, "t", true);
    json_object_end(&j);
    json_array_begin(&j, "list");
    json_object_begin(&j);
    json_object_end(&j);
    json_int(&j, nullptr, 1);
    json_array_begin(&j);
    json_array_end(&j);
    json_array_end(&j);
    json_object_begin(&j, "empty");
    json_object_end(&j);
    json_object_end(&j);
    json v = json::parse(j.text);
    EXPECT_EQ(v, json::parse(R"({"a":"x","none":null,"unset":null,"o":{"n":-12345678901,"t":true},
                                 "list":[{},1,[]],"empty":{}})"))
        << j.text;
}

mqtt_message msg(const std::string& topic, size_t payload, bool picture = false)
{
    mqtt_message m;
    m.topic = topic;
    m.payload.assign(payload, 'x');
    m.picture = picture;
    return m;
}

// The topics in the order the messages go out.
std::vector<std::string> topics(const mqtt_queue& q)
{
    mqtt_queue copy = q;
    std::vector<std::string> out;
    for (const auto& m : mqtt_queue_take_all(&copy))
        out.push_back(m.topic);
    return out;
}

TEST(MqttQueue, FullQueueDropsOldestPicturesFirstAndKeepsWhatIsInFlight)
{
    const size_t unit = mqtt_message_bytes(msg("e1", 1000));
    mqtt_queue q;
    q.limit = 4 * unit;
    EXPECT_EQ(mqtt_queue_push(&q, msg("e1", 1000)), 0);
    EXPECT_EQ(mqtt_queue_push(&q, msg("p1", 1000, true)), 0);
    EXPECT_EQ(mqtt_queue_push(&q, msg("p2", 1000, true)), 0);
    EXPECT_EQ(mqtt_queue_push(&q, msg("e2", 1000)), 0);
    // Full: an event message takes the oldest picture's place, then the next picture's.
    EXPECT_EQ(mqtt_queue_push(&q, msg("e3", 1000)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e1", "p2", "e2", "e3"}));
    EXPECT_EQ(mqtt_queue_push(&q, msg("e4", 1000)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
    // No picture left: a new picture gives way rather than an event.
    EXPECT_EQ(mqtt_queue_push(&q, msg("p3", 1000, true)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
    // Then the oldest event goes, but never one the broker has not acknowledged yet.
    mqtt_queue_next_unsent(&q)->mid = 7;
    EXPECT_EQ(mqtt_queue_push(&q, msg("e5", 1000)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e1", "e3", "e4", "e5"}));
    EXPECT_TRUE(mqtt_queue_acked(&q, 7));
    EXPECT_FALSE(mqtt_queue_acked(&q, 7));
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e3", "e4", "e5"}));
    EXPECT_EQ(q.bytes, 3 * unit);
    // A message larger than the whole bound costs the others nothing.
    EXPECT_EQ(mqtt_queue_push(&q, msg("huge", 5 * unit, true)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"e3", "e4", "e5"}));
    // A picture waiting to be made counts with its frame.
    mqtt_message frame = msg("raw", 0, true);
    frame.source.frame.resize(unit);
    EXPECT_GT(mqtt_message_bytes(frame), unit);
}

TEST(MqttQueue, AllInFlightRefusesTheNewMessage)
{
    mqtt_queue q;
    q.limit = 2 * mqtt_message_bytes(msg("a", 100));
    mqtt_queue_push(&q, msg("a", 100));
    mqtt_queue_push(&q, msg("b", 100, true));
    mqtt_queue_next_unsent(&q)->mid = 1;
    mqtt_queue_next_unsent(&q)->mid = 2;
    EXPECT_EQ(mqtt_queue_next_unsent(&q), nullptr);
    EXPECT_EQ(mqtt_queue_push(&q, msg("c", 100)), 1);
    EXPECT_EQ(topics(q), (std::vector<std::string>{"a", "b"}));
    // The connection went: both go out again, in their order.
    mqtt_queue_unsend(&q);
    ASSERT_NE(mqtt_queue_next_unsent(&q), nullptr);
    EXPECT_EQ(mqtt_queue_next_unsent(&q)->topic, "a");
    EXPECT_TRUE(mqtt_queue_push(&q, msg("c", 100)) == 1);
}

TEST(MqttQueue, SendsInArrivalOrderAcrossPicturesAndEvents)
{
    mqtt_queue q;
    q.limit = 1 << 20;
    for (const char* t : {"e1", "p1", "e2", "e3", "p2"})
        mqtt_queue_push(&q, msg(t, 10, t[0] == 'p'));
    std::vector<std::string> sent;
    int mid = 0;
    while (mqtt_message* m = mqtt_queue_next_unsent(&q)) {
        m->mid = ++mid;
        sent.push_back(m->topic);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"e1", "p1", "e2", "e3", "p2"}));
    // Acknowledged out of order; a lost connection sends the rest again, oldest first.
    EXPECT_TRUE(mqtt_queue_acked(&q, 3));
    EXPECT_TRUE(mqtt_queue_acked(&q, 1));
    mqtt_queue_unsend(&q);
    sent.clear();
    while (mqtt_message* m = mqtt_queue_next_unsent(&q)) {
        m->mid = ++mid;
        sent.push_back(m->topic);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"p1", "e3", "p2"}));
    EXPECT_EQ(mqtt_queue_size(&q), 3u);
}

TEST(MqttCommand, Parse)
{
    struct {
        std::string payload;
        mqtt_command cmd;
    } cases[] = {
        {"pause", MQTT_COMMAND_PAUSE},
        {" RESUME\r\n", MQTT_COMMAND_RESUME},
        {"Snapshot", MQTT_COMMAND_SNAPSHOT},
        {"makemovie\n", MQTT_COMMAND_MAKEMOVIE},
        {"", MQTT_COMMAND_NONE},
        {"pause now", MQTT_COMMAND_NONE},
        {"paus", MQTT_COMMAND_NONE},
        {"pausex", MQTT_COMMAND_NONE},
        {std::string("pause\0x", 7), MQTT_COMMAND_NONE},
        {"ON", MQTT_COMMAND_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mqtt_command_parse(c.payload.data(), c.payload.size()), c.cmd) << c.payload;
    EXPECT_EQ(mqtt_command_parse(nullptr, 0), MQTT_COMMAND_NONE);
}

TEST(MqttPayload, NamesAndPrefixesThatMayStandInTopics)
{
    const std::string longest(64, 'x');
    for (const char* ok : {"front", "cam-2_b", "A", longest.c_str()})
        EXPECT_TRUE(mqtt_name_valid(ok)) << ok;
    for (const char* bad : {"", "a/b", "a+", "#", "a b", "caf\xc3\xa9", "x.y"})
        EXPECT_FALSE(mqtt_name_valid(bad)) << bad;
    EXPECT_FALSE(mqtt_name_valid(std::string(65, 'x').c_str()));
    EXPECT_FALSE(mqtt_name_valid(nullptr));

    for (const char* ok : {"kestal", "home/cams", "a b/c-d"})
        EXPECT_TRUE(mqtt_prefix_valid(ok)) << ok;
    for (const char* bad : {"", "/kestal", "kestal/", "a//b", "a/+/b", "a#", "$SYS", "a\nb"})
        EXPECT_FALSE(mqtt_prefix_valid(bad)) << bad;

    EXPECT_EQ(mqtt_identifier("kestal-my.host:1"), "kestal-my_host_1");
    mqtt_camera_topics t = mqtt_topics_for("home/kestal", "front");
    EXPECT_EQ(t.event_start, "home/kestal/front/event/start");
    EXPECT_EQ(t.command, "home/kestal/front/command");
    EXPECT_EQ(mqtt_process_topic("home/kestal"), "home/kestal/availability");
}

TEST(MqttPayload, TimeCarriesItsOffset)
{
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 7;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    struct {
        long gmtoff;
        const char* text;
    } cases[] = {{0, "2024-05-01T07:05:09+00:00"},
                 {5 * 3600 + 1800, "2024-05-01T07:05:09+05:30"},
                 {-8 * 3600, "2024-05-01T07:05:09-08:00"}};
    for (const auto& c : cases) {
        tm.tm_gmtoff = c.gmtoff;
        EXPECT_EQ(mqtt_time_text(&tm), c.text);
    }
}

TEST(MqttPayload, EventDocument)
{
    mqtt_event_doc d;
    d.camera = "front";
    d.camera_number = 2;
    d.event = 7;
    d.end = true;
    d.time = "2024-05-01T07:05:19+00:00";
    d.start_time = "2024-05-01T07:05:09+00:00";
    d.frame.diffs = 1234;
    d.frame.location.x = 50;
    d.frame.location.y = 40;
    d.frame.location.minx = 30;
    d.frame.location.miny = 20;
    d.frame.location.width = 40;
    d.frame.location.height = 42;
    d.picture = "/pics/07-\xe9.jpg";
    json v = json::parse(mqtt_event_json(d));
    EXPECT_EQ(v, json::parse(R"({"camera":"front","camera_number":2,"event":7,"state":"end",
        "time":"2024-05-01T07:05:19+00:00","start_time":"2024-05-01T07:05:09+00:00",
        "changed_pixels":1234,"box":{"x":30,"y":20,"width":40,"height":42},
        "center":{"x":50,"y":40},"picture":"/pics/07-\ufffd.jpg","movie":null})"));
    d.end = false;
    v = json::parse(mqtt_event_json(d));
    EXPECT_EQ(v["state"], "start");
    EXPECT_FALSE(v.contains("start_time"));
}

} // namespace
