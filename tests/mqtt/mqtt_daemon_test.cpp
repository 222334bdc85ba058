// The built daemon on the simulated camera (a bright box that moves) with a real mosquitto
// broker: what it publishes and in what order, the last will, the commands, the Home
// Assistant discovery documents, and brokers that go away, never answer, refuse the login
// or are not there at the start. SIGTERM ends it within seconds in every case.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <setjmp.h>
#include <signal.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "mqtt_peer.h"
#include "test_server.h"
#include "test_util.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct jpeg_fail_mgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Decodes a JPEG picture whole into `row` scratch; its size, or false when it is not
// one. Nothing with a destructor lives in this frame (the library's errors jump here).
bool jpeg_decode(const std::string& data, unsigned char* row, size_t row_max, int* w, int* h)
{
    jpeg_fail_mgr err;
    jpeg_decompress_struct d;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) { longjmp(((jpeg_fail_mgr*)c->err)->jump, 1); };
    err.pub.output_message = [](j_common_ptr) {};
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, (const unsigned char*)data.data(), (unsigned long)data.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    if ((size_t)d.output_width * d.output_components > row_max) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = row;
        jpeg_read_scanlines(&d, &r, 1);
    }
    *w = (int)d.output_width;
    *h = (int)d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

bool jpeg_size(const std::string& data, int* w, int* h)
{
    std::vector<unsigned char> row(16384 * 3);
    return jpeg_decode(data, row.data(), row.size(), w, h);
}

size_t count_lines(const std::string& text, const std::string& needle)
{
    return kt::occurrences(text, needle);
}

// The event documents of a camera's topic, in order of arrival.
std::vector<json> docs(mq::listener& l, const std::string& topic)
{
    std::vector<json> out;
    for (auto& m : l.on(topic))
        out.push_back(json::parse(m.payload));
    return out;
}

std::vector<int> event_numbers(const std::vector<json>& ds)
{
    std::vector<int> out;
    for (auto& d : ds)
        out.push_back(d["event"].get<int>());
    return out;
}

std::vector<std::string> payloads(const std::vector<mq::message>& ms)
{
    std::vector<std::string> out;
    for (auto& m : ms)
        out.push_back(m.payload);
    return out;
}

// Simulated camera: the box moves for MOVE frames and stands for STILL, at 10 a second.
std::vector<std::string> scene(int move, int still, const std::string& paths = "/dev/video0")
{
    return {"KESTAL_SIMCAM_FPS=10", "KESTAL_SIMCAM_MOVE=" + std::to_string(move),
            "KESTAL_SIMCAM_STILL=" + std::to_string(still), "KESTAL_SIMCAM_PATHS=" + paths};
}

const char* const CAMERA = "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n"
                           "event_gap 1\nthreshold 500\noutput_pictures off\n";

struct MqttDaemon : ::testing::Test {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;

    bool start(const std::string& conf, const std::vector<std::string>& env)
    {
        return d.start_on_simcam(dir.path, "log_level 7\n" + conf, env);
    }
    std::string log_text() { return kt::read_file(log); }
    // SIGTERM: the daemon ends cleanly within `limit`; the seconds it took.
    double stop(std::chrono::seconds limit = 10s)
    {
        auto t0 = std::chrono::steady_clock::now();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(limit), 0) << log_text();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

TEST_F(MqttDaemon, TwoCamerasPublishEventsPicturesStatesAndDiscovery)
{
    mq::broker b;
    ASSERT_TRUE(b.start());
    mq::listener l(b.port);
    const std::string front = dir.file("front"), back = dir.file("back");
    kt::write_file(dir.file("cam1.conf"), std::string(CAMERA) +
                   "mqtt_camera_name front\noutput_pictures first\nffmpeg_output_movies on\n"
                   "target_dir " + front + "\n");
    // No picture files: the client encodes the triggering frame itself.
    kt::write_file(dir.file("cam2.conf"), std::string(CAMERA) +
                   "videodevice /dev/video1\nmqtt_camera_name back\ntarget_dir " + back + "\n");
    ASSERT_TRUE(start(b.conf_lines() + "mqtt_client_id kestal-test\nthread " +
                          dir.file("cam1.conf") + "\nthread " + dir.file("cam2.conf") + "\n",
                      scene(20, 600, "/dev/video0,/dev/video1")));

    // An event on each camera; the broker's clients end it, and the standing box starts
    // the next at once; the stop ends that one.
    for (const char* cam : {"front", "back"})
        ASSERT_TRUE(l.wait_for(std::string("kestal/") + cam + "/event/start", "\"event\":1", 20s))
            << cam << "\n" << log_text();
    for (const char* cam : {"front", "back"})
        ASSERT_TRUE(l.publish(std::string("kestal/") + cam + "/command", "makemovie"));
    for (const char* cam : {"front", "back"})
        ASSERT_TRUE(l.wait_for(std::string("kestal/") + cam + "/event/start", "\"event\":2", 20s))
            << cam << "\n" << log_text();
    double took = stop();
    EXPECT_LT(took, 10.0);

    // The process: online, and offline at the end.
    auto process = payloads(l.on("kestal/availability"));
    ASSERT_FALSE(process.empty());
    EXPECT_EQ(process.front(), "online");
    EXPECT_EQ(process.back(), "offline");

    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
    std::set<std::string> identifiers;
    std::set<std::string> unique_ids;
    int number = 0;
    for (const std::string cam : {"front", "back"}) {
        number++;
        const std::string t = "kestal/" + cam + "/";
        auto starts = docs(l, t + "event/start");
        auto ends = docs(l, t + "event/end");
        ASSERT_EQ(event_numbers(starts), (std::vector<int>{1, 2})) << cam;
        ASSERT_EQ(event_numbers(ends), (std::vector<int>{1, 2})) << cam;
        for (size_t i = 0; i < 2; i++) {
            for (const json* doc : {&starts[i], &ends[i]}) {
                const json& e = *doc;
                EXPECT_EQ(e["camera"], cam);
                EXPECT_EQ(e["camera_number"], number);
                EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(), iso)) << e;
                EXPECT_GT(e["changed_pixels"].get<int>(), 500) << e;
                const json& box = e["box"];
                EXPECT_GE(box["x"].get<int>(), 0);
                EXPECT_GE(box["y"].get<int>(), 0);
                EXPECT_GT(box["width"].get<int>(), 0) << e;
                EXPECT_LE(box["x"].get<int>() + box["width"].get<int>(), 320) << e;
                EXPECT_LE(box["y"].get<int>() + box["height"].get<int>(), 240) << e;
                EXPECT_GE(e["center"]["x"].get<int>(), box["x"].get<int>()) << e;
                EXPECT_LE(e["center"]["x"].get<int>(), box["x"].get<int>() + box["width"].get<int>())
                    << e;
                EXPECT_TRUE(e.contains("picture") && e.contains("movie")) << e;
            }
            EXPECT_EQ(starts[i]["state"], "start");
            EXPECT_EQ(ends[i]["state"], "end");
            EXPECT_EQ(ends[i]["start_time"], starts[i]["time"]);
            EXPECT_GE(ends[i]["changed_pixels"].get<int>(), starts[i]["changed_pixels"].get<int>());
        }
        // Motion follows the events; detection is on; the camera was online, then not.
        EXPECT_EQ(payloads(l.on(t + "motion")), (std::vector<std::string>{"ON", "OFF", "ON", "OFF"}));
        EXPECT_EQ(payloads(l.on(t + "detection")), (std::vector<std::string>{"active"}));
        auto avail = payloads(l.on(t + "availability"));
        ASSERT_FALSE(avail.empty());
        EXPECT_NE(std::find(avail.begin(), avail.end(), "online"), avail.end());
        EXPECT_EQ(avail.back(), "offline");
        for (auto& f : l.on(t + "fps"))
            EXPECT_TRUE(std::regex_match(f.payload, std::regex("[0-9]+"))) << f.payload;
        EXPECT_FALSE(l.on(t + "fps").empty());

        // The order on the wire: start, end, start, end.
        std::vector<std::string> order;
        for (auto& m : l.messages())
            if (m.topic == t + "event/start" || m.topic == t + "event/end")
                order.push_back(m.topic.substr(t.size()));
        EXPECT_EQ(order, (std::vector<std::string>{"event/start", "event/end", "event/start",
                                                   "event/end"}));

        auto pictures = l.on(t + "picture");
        if (cam == "front") {
            // The event's one picture is the file the camera wrote, byte for byte; the
            // movie is named from the start.
            ASSERT_FALSE(pictures.empty());
            ASSERT_TRUE(ends[0]["picture"].is_string()) << ends[0];
            const std::string file = ends[0]["picture"];
            EXPECT_EQ(file.rfind(front + "/", 0), 0u) << file;
            EXPECT_EQ(pictures[0].payload, kt::read_file(file));
            for (const json* e : {&starts[0], &ends[0], &starts[1]}) {
                ASSERT_TRUE((*e)["movie"].is_string()) << *e;
                EXPECT_TRUE(kt::file_exists((*e)["movie"].get<std::string>())) << *e;
            }
            EXPECT_NE(starts[0]["movie"], starts[1]["movie"]);
        } else {
            // One encoded triggering frame per event.
            EXPECT_EQ(pictures.size(), 2u);
            for (auto& p : pictures) {
                int w = 0, h = 0;
                ASSERT_TRUE(jpeg_size(p.payload, &w, &h));
                EXPECT_EQ(w, 320);
                EXPECT_EQ(h, 240);
            }
            EXPECT_TRUE(ends[0]["picture"].is_null());
            EXPECT_TRUE(ends[0]["movie"].is_null());
        }

        // Home Assistant discovery: one device per camera with its six entities.
        const std::map<std::string, std::string> components = {
            {"motion", "binary_sensor"}, {"picture", "camera"}, {"detection", "switch"},
            {"fps", "sensor"}, {"snapshot", "button"}, {"makemovie", "button"}};
        std::set<std::string> device_ids;
        for (const auto& [object, component] : components) {
            const std::string topic =
                "homeassistant/" + component + "/kestal-test/" + cam + "_" + object + "/config";
            auto cfg = l.on(topic);
            ASSERT_EQ(cfg.size(), 1u) << topic;
            json c = json::parse(cfg[0].payload);
            for (const char* key : {"name", "unique_id", "availability", "availability_mode", "device"})
                EXPECT_TRUE(c.contains(key)) << topic << " " << key;
            unique_ids.insert(c["unique_id"].get<std::string>());
            ASSERT_EQ(c["availability"].size(), 2u);
            EXPECT_EQ(c["availability"][0]["topic"], "kestal/availability");
            EXPECT_EQ(c["availability"][1]["topic"], t + "availability");
            EXPECT_EQ(c["availability"][0]["payload_available"], "online");
            EXPECT_EQ(c["availability"][0]["payload_not_available"], "offline");
            EXPECT_EQ(c["availability_mode"], "all");
            const json& dev = c["device"];
            for (const char* key : {"identifiers", "name", "manufacturer", "model", "sw_version"})
                EXPECT_TRUE(dev.contains(key)) << topic << " device " << key;
            EXPECT_EQ(dev["name"], cam);
            device_ids.insert(dev["identifiers"][0].get<std::string>());
            if (component == "binary_sensor") {
                EXPECT_EQ(c["state_topic"], t + "motion");
                EXPECT_EQ(c["device_class"], "motion");
                EXPECT_EQ(c["payload_on"], "ON");
                EXPECT_EQ(c["payload_off"], "OFF");
            } else if (component == "camera") {
                EXPECT_EQ(c["topic"], t + "picture");
            } else if (component == "switch") {
                EXPECT_EQ(c["state_topic"], t + "detection");
                EXPECT_EQ(c["command_topic"], t + "command");
                EXPECT_EQ(c["state_on"], "active");
                EXPECT_EQ(c["state_off"], "paused");
                EXPECT_EQ(c["payload_on"], "resume");
                EXPECT_EQ(c["payload_off"], "pause");
            } else if (component == "sensor") {
                EXPECT_EQ(c["state_topic"], t + "fps");
                EXPECT_TRUE(c.contains("unit_of_measurement"));
            } else {
                EXPECT_EQ(c["command_topic"], t + "command");
                EXPECT_EQ(c["payload_press"], object);
            }
        }
        EXPECT_EQ(device_ids.size(), 1u) << cam << ": one device for its entities";
        identifiers.insert(device_ids.begin(), device_ids.end());
    }
    EXPECT_EQ(identifiers.size(), 2u);
    EXPECT_EQ(unique_ids.size(), 12u);
    // The login never reaches the log.
    EXPECT_EQ(log_text().find(mq::password), std::string::npos);
}

TEST_F(MqttDaemon, AvailabilityIsRetainedAndTheLastWillSaysOfflineAfterAKill)
{
    mq::broker b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(start(std::string(CAMERA) + b.conf_lines(), scene(20, 600)));
    // A new subscriber learns from the broker's store that the daemon and camera are up.
    ASSERT_TRUE(kt::wait_for([&] { return mq::retained(b.port, "kestal/availability") == "online"; },
                             15s))
        << log_text();
    ASSERT_TRUE(kt::wait_for([&] {
        return mq::retained(b.port, "kestal/camera1/availability") == "online";
    }, 15s));
    EXPECT_EQ(mq::retained(b.port, "kestal/camera1/detection"), "active");

    d.signal(SIGKILL);
    d.wait_exit(5s);
    EXPECT_TRUE(kt::wait_for([&] { return mq::retained(b.port, "kestal/availability") == "offline"; },
                             10s));
}

TEST_F(MqttDaemon, CommandsPauseAndResumeDetectionAndTakeASnapshot)
{
    mq::broker b;
    ASSERT_TRUE(b.start());
    mq::listener l(b.port);
    const std::string cmd = "kestal/camera1/command";
    // A command kept by the broker from some earlier time does not act.
    ASSERT_TRUE(l.publish(cmd, "pause", true));
    // The box moves without pause: motion all the time. Every frame of an event is saved,
    // each picture larger than the bound for MQTT.
    ASSERT_TRUE(start(std::string(CAMERA) + b.conf_lines() + "target_dir " + dir.file("pics") +
                          "\nsnapshot_filename snap-%v-%H%M%S\noutput_pictures on\n"
                          "mqtt_picture_max_kb 1\n",
                      scene(20, 20)));
    ASSERT_TRUE(l.wait_for("kestal/camera1/detection", "active", 15s)) << log_text();
    ASSERT_TRUE(kt::wait_for_text(log, "Ignored a retained command message on " + cmd, 10s))
        << log_text();

    ASSERT_TRUE(l.publish(cmd, "explode"));
    EXPECT_TRUE(kt::wait_for_text(log, "Ignored an unknown command on " + cmd + ": 'explode'", 10s));

    ASSERT_TRUE(l.publish(cmd, "pause"));
    ASSERT_TRUE(l.wait_for("kestal/camera1/detection", "paused", 10s)) << log_text();
    // An event under way ends for want of motion; none starts while paused.
    auto started = [&] { return l.on("kestal/camera1/event/start").size(); };
    auto ended = [&] { return l.on("kestal/camera1/event/end").size(); };
    ASSERT_TRUE(kt::wait_for([&] { return ended() == started(); }, 10s));
    const size_t before = started();
    ASSERT_TRUE(l.publish(cmd, "snapshot"));
    EXPECT_TRUE(kt::wait_for_text(log, "File of type 2 saved to", 10s)) << log_text();
    std::this_thread::sleep_for(5s); // the box goes on moving meanwhile
    EXPECT_EQ(started(), before) << "an event started while detection was paused";

    ASSERT_TRUE(l.publish(cmd, "RESUME"));
    ASSERT_TRUE(l.wait_for("kestal/camera1/detection", "active", 10s));
    EXPECT_TRUE(kt::wait_for([&] { return started() > before; }, 15s)) << log_text();
    // A second event, for a second picture.
    ASSERT_TRUE(l.publish(cmd, "makemovie"));
    EXPECT_TRUE(kt::wait_for([&] { return started() > before + 1; }, 15s)) << log_text();
    EXPECT_LT(stop(), 10.0);
    EXPECT_EQ(payloads(l.on("kestal/camera1/detection")),
              (std::vector<std::string>{"active", "paused", "active"}));

    // The event's picture is the triggering frame's file; too large to send, which the
    // log says once for all the events.
    auto ends = docs(l, "kestal/camera1/event/end");
    ASSERT_GE(ends.size(), 2u);
    for (auto& e : ends) {
        ASSERT_TRUE(e["picture"].is_string()) << e;
        const std::string file = e["picture"];
        char prefix[8];
        snprintf(prefix, sizeof prefix, "%02d-", e["event"].get<int>());
        EXPECT_EQ(file.rfind(dir.file("pics") + "/" + prefix, 0), 0u) << file;
        EXPECT_TRUE(kt::file_exists(file)) << file;
    }
    EXPECT_TRUE(l.on("kestal/camera1/picture").empty());
    EXPECT_EQ(count_lines(log_text(), "is larger than mqtt_picture_max_kb"), 1u) << log_text();
}

TEST_F(MqttDaemon, BrokerAwayForThirtySecondsLosesNoEventMessage)
{
    mq::broker b(false, true);
    ASSERT_TRUE(b.start());
    mq::listener l(b.port, "kestal/+/event/#", "kestal-test-events");
    // Motion all the time; an event ends every 4 s.
    ASSERT_TRUE(start(std::string(CAMERA) + b.conf_lines() + "max_movie_time 4\n", scene(20, 20)));
    ASSERT_TRUE(l.wait_for("kestal/camera1/event/start", "\"event\":2", 30s)) << log_text();

    b.stop();
    std::this_thread::sleep_for(30s);
    ASSERT_TRUE(b.start());
    // Event messages from the whole outage arrive once the broker is back.
    auto last_started = [&] {
        int n = 0;
        for (auto& e : docs(l, "kestal/camera1/event/start"))
            n = std::max(n, e["event"].get<int>());
        return n;
    };
    ASSERT_TRUE(kt::wait_for([&] { return last_started() >= 9; }, 30s))
        << last_started() << "\n" << log_text();
    EXPECT_LT(stop(), 10.0);
    ASSERT_TRUE(kt::wait_for([&] {
        return l.on("kestal/camera1/event/end").size() >= (size_t)last_started();
    }, 10s));

    // Every event's start and end, in order (a message in flight when the broker went may
    // come twice: at least once).
    auto starts = docs(l, "kestal/camera1/event/start");
    auto ends = docs(l, "kestal/camera1/event/end");
    std::set<int> s, e;
    for (auto& x : starts)
        s.insert(x["event"].get<int>());
    for (auto& x : ends)
        e.insert(x["event"].get<int>());
    const int last = *s.rbegin();
    EXPECT_EQ((int)s.size(), last) << "an event start is missing";
    EXPECT_EQ(*s.begin(), 1);
    EXPECT_EQ(s, e);
    // The camera went on at its pace while the broker was away: no gap between starts.
    std::vector<time_t> times;
    for (auto& x : starts) {
        std::tm tm = {};
        strptime(x["time"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        times.push_back(timegm(&tm));
    }
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_LE(times[i] - times[i - 1], 8) << "event " << starts[i]["event"];
    // Failures were logged a bounded number of times.
    std::string t = log_text();
    EXPECT_EQ(count_lines(t, "Lost the connection to MQTT broker"), 1u) << t;
    EXPECT_LE(count_lines(t, "Cannot connect to MQTT broker"), 3u) << t;
    EXPECT_GE(count_lines(t, "Connected to MQTT broker"), 2u) << t;
}

TEST_F(MqttDaemon, BrokerThatNeverAnswersNeitherSlowsTheCameraNorTheStop)
{
    // Takes the connection, reads what comes and says nothing.
    kt::TestServer silent(
        [](int fd, const std::string&, const std::atomic<bool>& stop) {
            char buf[4096];
            while (!stop) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && read(fd, buf, sizeof buf) <= 0)
                    return;
            }
        },
        false);
    ASSERT_TRUE(start(std::string(CAMERA) + "mqtt_host 127.0.0.1\nmqtt_port " +
                          std::to_string(silent.port) + "\ntarget_dir " + dir.file("pics") +
                          "\noutput_pictures on\n",
                      scene(20, 600)));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 15s)) << log_text();
    EXPECT_GT(kt::count_files(dir.file("pics"), ".jpg"), 0u);
    ASSERT_TRUE(kt::wait_for_text(log, "no answer to the connect within 10 s", 20s)) << log_text();
    // The next attempt hangs too; the stop does not wait for it.
    ASSERT_TRUE(kt::wait_for([&] { return silent.connections() >= 2; }, 10s));
    EXPECT_LT(stop(), 5.0);
}

TEST_F(MqttDaemon, WrongPasswordIsLoggedBoundedAndTheCameraGoesOn)
{
    mq::broker b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(start(std::string(CAMERA) + b.conf_lines("Not-the-password-3"), scene(20, 600)));
    const std::string refused = "the broker refused the login";
    ASSERT_TRUE(kt::wait_for([&] { return count_lines(log_text(), refused) >= 2; }, 15s))
        << log_text();
    EXPECT_TRUE(kt::wait_for_text(log, "starting event 1", 15s));
    // Attempts 1 s, 2 s, 4 s apart: in the next 6 s at most one more line (the 4th failure).
    std::this_thread::sleep_for(6s);
    const std::string t = log_text();
    EXPECT_LE(count_lines(t, refused), 3u) << t;
    EXPECT_EQ(t.find("Not-the-password-3"), std::string::npos);
    EXPECT_EQ(t.find("Connected to MQTT broker"), std::string::npos);
    EXPECT_LT(stop(), 5.0);
}

TEST_F(MqttDaemon, BrokerDownAtTheStartGetsTheEventsWhenItComes)
{
    mq::broker b;
    ASSERT_TRUE(start(std::string(CAMERA) + b.conf_lines(), scene(20, 600)));
    ASSERT_TRUE(kt::wait_for_text(log, "Cannot connect to MQTT broker", 10s)) << log_text();
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 15s)) << log_text();
    ASSERT_TRUE(b.start());
    mq::listener l(b.port);
    EXPECT_TRUE(l.wait_for("kestal/camera1/event/start", "\"event\":1", 20s)) << log_text();
    EXPECT_LT(stop(), 10.0);
}

TEST_F(MqttDaemon, TlsWithTheBrokersCertificateAuthorityOnly)
{
    mq::broker b(true);
    ASSERT_TRUE(b.start());
    ASSERT_GT(b.tls_port, 0) << "no test certificates (openssl)";
    mq::listener l(b.port);
    auto conf = [&](const std::string& ca) {
        return std::string(CAMERA) + "mqtt_host 127.0.0.1\nmqtt_port " +
               std::to_string(b.tls_port) + "\nmqtt_tls on\nmqtt_cafile " + ca + "\nmqtt_user " +
               mq::user + "\nmqtt_password " + mq::password + "\n";
    };
    // A certificate that the given authority did not sign is refused.
    ASSERT_TRUE(start(conf(b.other_ca), scene(20, 600)));
    ASSERT_TRUE(kt::wait_for_text(log, "Cannot connect to MQTT broker 127.0.0.1:" +
                                           std::to_string(b.tls_port), 15s))
        << log_text();
    EXPECT_LT(stop(), 5.0);
    EXPECT_TRUE(l.on("kestal/availability").empty());

    ASSERT_TRUE(start(conf(b.ca_file), scene(20, 600)));
    EXPECT_TRUE(l.wait_for("kestal/availability", "online", 15s)) << log_text();
    EXPECT_TRUE(l.wait_for("kestal/camera1/event/start", "\"event\":1", 20s)) << log_text();
    EXPECT_LT(stop(), 10.0);
}

} // namespace
