#include "mqtt/mqtt.h"

#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/jpeg_codec.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "mqtt/mqtt_command.h"
#include "mqtt/mqtt_discovery.h"
#include "mqtt/mqtt_payload.h"
#include "mqtt/mqtt_queue.h"

namespace {

constexpr int KEEPALIVE_S = 30;          // the broker's check that the client lives
constexpr long long CONNECT_TIMEOUT_MS = 10000; // for the broker's answer to a connect
constexpr int LOOP_MS = 100;             // longest wait of one turn of the client
constexpr int INFLIGHT_MAX = 16;         // queued messages unacknowledged at once
constexpr long long PAUSE_FIRST_MS = 1000; // between connection attempts, doubling ...
constexpr long long PAUSE_MAX_MS = 10000;  // ... up to this
constexpr long long STABLE_MS = 60000;   // a connection this old ends a run of failures
constexpr long long FLUSH_MS = 3000;     // what is queued gets this long at the stop
constexpr long long GOODBYE_MS = 1000;   // for the offline announcements
constexpr long long STOP_WAIT_MS = 8000; // the longest mqtt_stop waits for the thread
constexpr long long FPS_EVERY_MS = 10000; // the frame rate goes out at most this often
constexpr long long FRAME_RECENT_US = 10000000; // a camera with a picture this new is online
constexpr size_t COMMAND_MAX = 64;       // longer command messages are not read

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

long long wall_us()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

bool power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

std::string text_of(const char* s) { return s ? s : ""; }

// The options the client runs with, copied at its start: the web control may replace
// the texts meanwhile.
struct mqtt_settings {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string cafile, user, password, client_id, prefix;
    bool discovery = true;
    std::string discovery_prefix;
    std::string node_id;      // client_id as an identifier, for Home Assistant
    std::string process_topic; // P/availability
    size_t picture_max = 0;   // bytes; 0: no pictures
    size_t queue_limit = 0;   // bytes
};

// What the client knows of one camera.
struct mqtt_camera {
    int number = 0;
    std::string name;
    mqtt_camera_topics topics;
    camera_metrics* metrics = nullptr;
    context* cnt = nullptr; // read and its words set under mqtt_client::cams_lock

    // The event in progress: the camera thread's alone.
    struct {
        bool open = false;    // files and frames belong to event `nr`
        bool started = false; // its start went out
        int nr = 0;
        std::string start_time;
        mqtt_frame_info most;  // the frame with the most changed pixels so far
        std::string picture, movie;
    } ev;

    // What went out last: the client thread's alone.
    std::string availability_sent, detection_sent;
    int fps_sent = -1;
    long long fps_at = 0;
    bool too_large_logged = false;
};

struct mqtt_client {
    mqtt_settings set;
    std::vector<std::unique_ptr<mqtt_camera>> cameras; // by camera number; holes empty

    // From the camera threads to the client thread.
    kestal_mutex lock;
    mqtt_queue incoming GUARDED_BY(lock);

    // The contexts may be used while cams_valid (they go when the client has stopped,
    // or when mqtt_stop gave up waiting for it). Each camera's cnt is read under it too,
    // which the analysis cannot tie to this lock from the camera's own record.
    kestal_mutex cams_lock;
    bool cams_valid GUARDED_BY(cams_lock) = true;

    std::atomic<bool> stop{false};
    std::atomic<bool> final{false};
    pthread_t thread{};

    // The client thread's alone.
    mqtt_queue outgoing;
    mosquitto* mosq = nullptr;
    bool connected = false;   // the broker took the login on the present connection
    bool lost = false;        // the present connection is gone (callback)
    bool accepted = false;    // the broker took the login (callback), not yet acted on
    int refused = 0;          // the broker's refusal of the login, or 0
    bool ever_connected = false;
    long long attempt_at = 0, connected_at = 0, next_attempt = 0;
    long failures = 0;        // failed attempts and lost connections since a stable one
    long reconnects = 0;      // connections made again since a stable one
    int inflight = 0;         // queued messages out and unacknowledged
    std::set<int> goodbye;    // the offline announcements not yet acknowledged
    long ignored = 0;         // command messages ignored
    long unreadable = 0;      // pictures that could not be read

    mqtt_camera* camera(int n) const
    {
        return n >= 0 && n < (int)cameras.size() ? cameras[(size_t)n].get() : nullptr;
    }
};

std::atomic<mqtt_client*> running_client{nullptr};
std::atomic<long> dropped_total{0};

// Logs dropped messages at the 1st, 2nd, 4th ... drop of the process.
void note_drops(const mqtt_client* c, int n)
{
    for (int i = 0; i < n; i++) {
        long total = ++dropped_total;
        if (power_of_two(total))
            kestal_log(WRN, TYPE_EVT, NO_ERRNO,
                       "%s: MQTT queue full (mqtt_queue_kb %zu): %ld messages dropped so far, "
                       "pictures first",
                       "mqtt_queue", c->set.queue_limit / 1024, total);
    }
}

// ---- the camera threads' side ----

void enqueue(mqtt_client* c, mqtt_message&& m)
{
    int dropped;
    {
        lock_hold g(c->lock);
        dropped = mqtt_queue_push(&c->incoming, std::move(m));
    }
    note_drops(c, dropped);
}

mqtt_message message(const std::string& topic, std::string payload, bool retain)
{
    mqtt_message m;
    m.topic = topic;
    m.payload = std::move(payload);
    m.retain = retain;
    return m;
}

mqtt_camera* camera_of(const context* cnt, mqtt_client** client)
{
    mqtt_client* c = running_client.load(std::memory_order_acquire);
    if (!c)
        return nullptr;
    *client = c;
    return c->camera(cnt->threadnr);
}

// The new event's record, unless the handler belongs to the one being followed.
void follow_event(mqtt_camera* cam, const context* cnt)
{
    if (cam->ev.open && cam->ev.nr == cnt->events.event_nr)
        return;
    cam->ev = {};
    cam->ev.open = true;
    cam->ev.nr = cnt->events.event_nr;
}

// The changed pixels and location of the frame being handled (when `image` is given, only
// when it is the frame's own picture).
mqtt_frame_info frame_info(const image_data* e, const unsigned char* image)
{
    mqtt_frame_info f;
    if (e && (!image || e->image == image)) {
        f.diffs = e->diffs;
        f.location = e->location;
    }
    return f;
}

struct tm time_of(const struct tm* tm)
{
    if (tm)
        return *tm;
    struct tm now;
    time_t t = time(nullptr);
    localtime_r(&t, &now);
    return now;
}

// The camera writes its event pictures as JPEG files, one of which is the event's.
bool writes_jpeg_pictures(const context* cnt)
{
    return cnt->outputs.new_img != 0 && cnt->imgs.picture_type != 1;
}

// output_pictures first, best or center: one picture an event, written at its end.
bool one_picture_an_event(const context* cnt) { return (cnt->outputs.new_img & (2 | 4 | 8)) != 0; }

mqtt_event_doc event_doc(const mqtt_camera* cam, bool end)
{
    mqtt_event_doc d;
    d.camera = cam->name.c_str();
    d.camera_number = cam->number;
    d.event = cam->ev.nr;
    d.end = end;
    d.picture = cam->ev.picture;
    d.movie = cam->ev.movie;
    return d;
}

// ---- the client thread ----

void mosquitto_init_once()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { mosquitto_lib_init(); });
}

const char* broker_of(const mqtt_client* c, char* buf, size_t n)
{
    snprintf(buf, n, "%s:%d", c->set.host.c_str(), c->set.port);
    return buf;
}

// Gives up the present connection (or attempt) and sets the pause before the next one.
void connection_failed(mqtt_client* c, const char* why)
{
    const bool was_connected = c->connected;
    if (c->mosq) {
        mosquitto_destroy(c->mosq);
        c->mosq = nullptr;
    }
    c->connected = false;
    c->accepted = false;
    c->lost = false;
    c->refused = 0;
    c->inflight = 0;
    c->goodbye.clear();
    mqtt_queue_unsend(&c->outgoing);
    c->failures++;
    long long pause = PAUSE_FIRST_MS << (c->failures - 1 < 4 ? c->failures - 1 : 4);
    if (pause > PAUSE_MAX_MS)
        pause = PAUSE_MAX_MS;
    c->next_attempt = now_ms() + pause;
    if (power_of_two(c->failures)) {
        std::string reason = why; // the library's texts end in a full stop; ours go on
        if (!reason.empty() && reason.back() == '.')
            reason.pop_back();
        char broker[300];
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: %s MQTT broker %s: %s - trying again in %lld s (failures in a row: %ld, "
                   "messages waiting: %zu)",
                   "mqtt_connect", was_connected ? "Lost the connection to" : "Cannot connect to",
                   broker_of(c, broker, sizeof broker), reason.c_str(), pause / 1000, c->failures,
                   mqtt_queue_size(&c->outgoing));
    }
}

// Publishes outside the queue (states and announcements, sent afresh on every
// connection); false when the library did not take it.
bool publish_now(mqtt_client* c, const std::string& topic, const std::string& payload,
                 bool retain, int* mid = nullptr)
{
    return mosquitto_publish(c->mosq, mid, topic.c_str(), (int)payload.size(), payload.data(),
                             1, retain) == MOSQ_ERR_SUCCESS;
}

// The broker took the login: announce the process, the cameras and their entities, and
// listen for commands.
void on_connected(mqtt_client* c)
{
    c->connected = true;
    c->connected_at = now_ms();
    // The first connection, and reconnections at the 1st, 2nd, 4th ... time since the
    // last connection that held.
    if (!c->ever_connected || power_of_two(++c->reconnects)) {
        char broker[300];
        kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: Connected to MQTT broker %s as %s", "mqtt_connect",
                   broker_of(c, broker, sizeof broker), c->set.client_id.c_str());
    }
    c->ever_connected = true;
    publish_now(c, c->set.process_topic, "online", true);
    for (auto& cam : c->cameras) {
        if (!cam)
            continue;
        // The states go out afresh on every connection.
        cam->availability_sent.clear();
        cam->detection_sent.clear();
        cam->fps_sent = -1;
        if (c->set.discovery) {
            mqtt_discovery_camera d;
            d.discovery_prefix = c->set.discovery_prefix;
            d.node_id = c->set.node_id;
            d.camera = cam->name;
            d.process_availability = c->set.process_topic;
            d.topics = &cam->topics;
            d.version = KESTAL_VERSION;
            for (const mqtt_discovery_doc& doc : mqtt_discovery_docs(d))
                publish_now(c, doc.topic, doc.payload, true);
        }
        mosquitto_subscribe(c->mosq, nullptr, cam->topics.command.c_str(), 1);
    }
}

// The callbacks only note what happened: the library holds its own locks while it runs
// them, and publishing from inside one takes them in another order.
void on_connect_cb(mosquitto*, void* obj, int rc)
{
    mqtt_client* c = (mqtt_client*)obj;
    if (rc == 0)
        c->accepted = true;
    else
        c->refused = rc;
}

void on_disconnect_cb(mosquitto*, void* obj, int) { ((mqtt_client*)obj)->lost = true; }

void on_publish_cb(mosquitto*, void* obj, int mid)
{
    mqtt_client* c = (mqtt_client*)obj;
    if (mqtt_queue_acked(&c->outgoing, mid))
        c->inflight--;
    c->goodbye.erase(mid);
}

// A printable excerpt of a message for the log.
std::string excerpt(const void* payload, int len)
{
    std::string s;
    const unsigned char* p = (const unsigned char*)payload;
    for (int i = 0; p && i < len && i < 32; i++)
        s += p[i] >= 0x20 && p[i] < 0x7F ? (char)p[i] : '?';
    if (len > 32)
        s += "...";
    return s;
}

void ignore_command(mqtt_client* c, const mosquitto_message* msg, const char* why)
{
    if (!power_of_two(++c->ignored))
        return;
    kestal_log(WRN, TYPE_EVT, NO_ERRNO,
               "%s: Ignored %s on %s: '%s' (%ld command messages ignored so far; the commands "
               "are pause, resume, snapshot and makemovie)",
               "mqtt_command", why, msg->topic ? msg->topic : "",
               excerpt(msg->payload, msg->payloadlen).c_str(), c->ignored);
}

void on_message_cb(mosquitto*, void* obj, const mosquitto_message* msg)
{
    mqtt_client* c = (mqtt_client*)obj;
    mqtt_camera* cam = nullptr;
    for (auto& k : c->cameras)
        if (k && msg->topic && k->topics.command == msg->topic)
            cam = k.get();
    if (!cam)
        return;
    // A command acts when it is sent; a retained one would act again at every connection.
    if (msg->retain) {
        ignore_command(c, msg, "a retained command message");
        return;
    }
    mqtt_command cmd = msg->payloadlen >= 0 && (size_t)msg->payloadlen <= COMMAND_MAX
                           ? mqtt_command_parse(msg->payload, (size_t)msg->payloadlen)
                           : MQTT_COMMAND_NONE;
    if (cmd == MQTT_COMMAND_NONE) {
        ignore_command(c, msg, "an unknown command");
        return;
    }
    {
        lock_hold g(c->cams_lock);
        if (!c->cams_valid || !cam->cnt)
            return;
        mqtt_command_apply(cam->cnt, cmd);
    }
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: %s for camera %s from the broker", "mqtt_command",
               mqtt_command_name(cmd), cam->name.c_str());
}

// Starts a connection without waiting for it: the broker's answer comes in the loop.
void connect_attempt(mqtt_client* c)
{
    c->attempt_at = now_ms();
    mosquitto* m = mosquitto_new(c->set.client_id.c_str(), true, c);
    if (!m) {
        connection_failed(c, "out of memory");
        return;
    }
    c->mosq = m;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_will_set(m, c->set.process_topic.c_str(), 7, "offline", 1, true);
    if (!c->set.user.empty())
        mosquitto_username_pw_set(m, c->set.user.c_str(),
                                  c->set.password.empty() ? nullptr : c->set.password.c_str());
    if (c->set.tls) {
        int rc = c->set.cafile.empty()
                     ? mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                     : mosquitto_tls_set(m, c->set.cafile.c_str(), nullptr, nullptr, nullptr,
                                         nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::string why = "mqtt_cafile " + c->set.cafile + " cannot be used (" +
                              mosquitto_strerror(rc) + ")";
            connection_failed(c, why.c_str());
            return;
        }
    }
    mosquitto_connect_callback_set(m, on_connect_cb);
    mosquitto_disconnect_callback_set(m, on_disconnect_cb);
    mosquitto_publish_callback_set(m, on_publish_cb);
    mosquitto_message_callback_set(m, on_message_cb);
    int rc = mosquitto_connect_async(m, c->set.host.c_str(), c->set.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS)
        connection_failed(c, rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
}

// Reads the JPEG file a camera wrote into `out`; false when it cannot be read. A file
// larger than `max` is not read (*too_large).
bool read_picture_file(const std::string& path, size_t max, std::string* out, bool* too_large)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && (size_t)st.st_size > max) {
        *too_large = true;
        ok = false;
    }
    if (ok) {
        out->resize((size_t)st.st_size);
        size_t got = 0;
        while (got < out->size()) {
            ssize_t n = read(fd, &(*out)[got], out->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        ok = got == out->size() && got > 0;
    }
    close(fd);
    return ok;
}

// Makes a picture message's JPEG bytes; false (logged) when there is no picture to send.
bool make_picture(mqtt_client* c, mqtt_message* m)
{
    mqtt_camera* cam = c->camera(m->camera);
    bool too_large = false;
    bool ok;
    if (!m->source.file.empty()) {
        ok = read_picture_file(m->source.file, c->set.picture_max, &m->payload, &too_large);
        if (!ok && !too_large && power_of_two(++c->unreadable))
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO,
                       "%s: Cannot read the event picture %s: not published (%ld so far)",
                       "mqtt_picture", m->source.file.c_str(), c->unreadable);
    } else {
        // A JPEG of a frame is far smaller than the frame: no need to reserve the bound.
        m->payload.resize(std::min(c->set.picture_max, 2 * m->source.frame.size() + 65536));
        size_t n = jpeg_encode_memory((unsigned char*)m->payload.data(), m->payload.size(),
                                      m->source.frame.data(), m->source.width,
                                      m->source.height, m->source.grey, m->source.quality);
        m->payload.resize(n);
        ok = n > 0;
        too_large = !ok;
    }
    if (too_large && cam && !cam->too_large_logged) {
        cam->too_large_logged = true;
        kestal_log(WRN, TYPE_EVT, NO_ERRNO,
                   "%s: The event picture of camera %s is larger than mqtt_picture_max_kb "
                   "(%zu): not published (logged once)",
                   "mqtt_picture", cam->name.c_str(), c->set.picture_max / 1024);
    }
    m->source = {};
    return ok;
}

// Takes over what the camera threads queued, making the pictures on the way.
void take_incoming(mqtt_client* c)
{
    mqtt_queue taken;
    {
        // Only the queue's heads change hands under the lock.
        lock_hold g(c->lock);
        if (mqtt_queue_size(&c->incoming) == 0)
            return;
        std::swap(taken, c->incoming);
        c->incoming.limit = taken.limit;
    }
    for (mqtt_message& m : mqtt_queue_take_all(&taken)) {
        if (m.picture && m.payload.empty() && !make_picture(c, &m))
            continue;
        note_drops(c, mqtt_queue_push(&c->outgoing, std::move(m)));
    }
}

// Hands queued messages to the library, oldest first, a few at a time.
void send_queued(mqtt_client* c)
{
    while (c->inflight < INFLIGHT_MAX) {
        mqtt_message* m = mqtt_queue_next_unsent(&c->outgoing);
        if (!m)
            return;
        int mid = -1;
        int rc = mosquitto_publish(c->mosq, &mid, m->topic.c_str(), (int)m->payload.size(),
                                   m->payload.data(), 1, m->retain);
        if (rc != MOSQ_ERR_SUCCESS)
            return; // the loop finds out what happened to the connection
        m->mid = mid;
        c->inflight++;
    }
}

void publish_state(mqtt_client* c, const std::string& topic, std::string* sent,
                   const char* value)
{
    if (*sent != value && publish_now(c, topic, value, true))
        *sent = value;
}

// Publishes what changed of the cameras' availability, detection state and frame rate.
void watch_cameras(mqtt_client* c)
{
    const long long now = now_ms();
    const long long wall = wall_us();
    for (auto& cam : c->cameras) {
        if (!cam)
            continue;
        bool running, lost, paused;
        {
            lock_hold g(c->cams_lock);
            if (!c->cams_valid || !cam->cnt)
                return;
            running = cam->cnt->running;
            lost = cam->cnt->lost_connection;
            paused = cam->cnt->detect.pause;
        }
        const long long last = cam->metrics->last_frame_us.load(std::memory_order_relaxed);
        const bool online = running && !lost && last > 0 && wall - last < FRAME_RECENT_US;
        publish_state(c, cam->topics.availability, &cam->availability_sent,
                      online ? "online" : "offline");
        publish_state(c, cam->topics.detection, &cam->detection_sent, paused ? "paused" : "active");
        const int fps = online ? cam->metrics->frame_rate.load(std::memory_order_relaxed) : 0;
        if (cam->fps_sent < 0 || (fps != cam->fps_sent && now - cam->fps_at >= FPS_EVERY_MS)) {
            if (publish_now(c, cam->topics.fps, std::to_string(fps), true)) {
                cam->fps_sent = fps;
                cam->fps_at = now;
            }
        }
    }
}

// One turn of the library's loop; false when the connection is gone (already handled).
bool loop_once(mqtt_client* c, int timeout_ms)
{
    int rc = mosquitto_loop(c->mosq, timeout_ms, 1);
    if (c->refused) {
        std::string why = std::string("the broker refused the login: ") +
                          mosquitto_connack_string(c->refused);
        connection_failed(c, why.c_str());
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS || c->lost) {
        const char* why = rc == MOSQ_ERR_ERRNO ? strerror(errno)
                          : rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(rc)
                                                   : "the broker closed the connection";
        connection_failed(c, why);
        return false;
    }
    if (c->accepted) {
        c->accepted = false;
        on_connected(c);
    }
    if (!c->connected && now_ms() - c->attempt_at > CONNECT_TIMEOUT_MS) {
        connection_failed(c, "no answer to the connect within 10 s");
        return false;
    }
    return true;
}

// At the stop: what is queued goes out while there is time, the offline announcements
// when the daemon ends, then the disconnect.
void finish(mqtt_client* c)
{
    take_incoming(c);
    if (c->mosq && c->connected) {
        const long long until = now_ms() + FLUSH_MS;
        while (mqtt_queue_size(&c->outgoing) > 0 && now_ms() < until) {
            send_queued(c);
            if (!loop_once(c, 50))
                break;
        }
    }
    if (mqtt_queue_size(&c->outgoing) > 0)
        kestal_log(WRN, TYPE_EVT, NO_ERRNO,
                   "%s: %zu MQTT messages were not delivered: %s", "mqtt_stop",
                   mqtt_queue_size(&c->outgoing),
                   c->connected ? "the broker did not take them in time"
                                : "there was no connection to the broker");
    if (!c->mosq || !c->connected) {
        if (c->mosq)
            mosquitto_destroy(c->mosq);
        c->mosq = nullptr;
        return;
    }
    if (c->final) {
        for (auto& cam : c->cameras) {
            if (!cam)
                continue;
            int mid = -1;
            if (publish_now(c, cam->topics.availability, "offline", true, &mid))
                c->goodbye.insert(mid);
        }
        int mid = -1;
        if (publish_now(c, c->set.process_topic, "offline", true, &mid))
            c->goodbye.insert(mid);
        const long long until = now_ms() + GOODBYE_MS;
        while (!c->goodbye.empty() && now_ms() < until)
            if (!loop_once(c, 50))
                break;
    }
    if (c->mosq) {
        mosquitto_disconnect(c->mosq);
        mosquitto_loop(c->mosq, 50, 1);
        mosquitto_destroy(c->mosq);
        c->mosq = nullptr;
    }
}

void run(mqtt_client* c)
{
    kestal_set_threadnr(0);
    while (!c->stop.load()) {
        take_incoming(c);
        if (!c->mosq) {
            long long wait = c->next_attempt - now_ms();
            if (wait <= 0)
                connect_attempt(c);
            else
                poll(nullptr, 0, (int)(wait < LOOP_MS ? wait : LOOP_MS));
            continue;
        }
        if (!loop_once(c, LOOP_MS) || !c->connected)
            continue;
        if (c->failures && now_ms() - c->connected_at > STABLE_MS)
            c->failures = c->reconnects = 0;
        watch_cameras(c);
        send_queued(c);
    }
    finish(c);
}

void* client_main(void* arg)
{
    run((mqtt_client*)arg);
    return nullptr;
}

std::string default_client_id()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        snprintf(host, sizeof host, "localhost");
    return std::string("kestal-") + host;
}

// The client's options from the main context; false (logged) when they cannot work.
bool read_settings(const context* main_cnt, mqtt_settings* s)
{
    const config& conf = main_cnt->conf;
    s->host = text_of(conf.mqtt_host);
    s->tls = conf.mqtt_tls;
    s->port = conf.mqtt_port ? (int)conf.mqtt_port : s->tls ? 8883 : 1883;
    s->cafile = text_of(conf.mqtt_cafile);
    s->user = text_of(conf.mqtt_user);
    s->password = text_of(conf.mqtt_password);
    s->client_id = is_set(conf.mqtt_client_id) ? text_of(conf.mqtt_client_id) : default_client_id();
    s->prefix = is_set(conf.mqtt_topic_prefix) ? text_of(conf.mqtt_topic_prefix) : "kestal";
    s->discovery = conf.mqtt_discovery;
    s->discovery_prefix = is_set(conf.mqtt_discovery_prefix)
                              ? text_of(conf.mqtt_discovery_prefix)
                              : "homeassistant";
    s->node_id = mqtt_identifier(s->client_id);
    s->process_topic = mqtt_process_topic(s->prefix);
    s->picture_max = (size_t)(conf.mqtt_picture_max_kb > 0 ? (int)conf.mqtt_picture_max_kb : 0) * 1024;
    s->queue_limit = (size_t)(conf.mqtt_queue_kb > 64 ? (int)conf.mqtt_queue_kb : 64) * 1024;
    const std::pair<const char*, const std::string*> prefixes[] = {
        {"mqtt_topic_prefix", &s->prefix}, {"mqtt_discovery_prefix", &s->discovery_prefix}};
    for (const auto& [name, value] : prefixes) {
        if (!mqtt_prefix_valid(value->c_str())) {
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: %s '%s' cannot begin a topic (no + or #, no empty level, no leading "
                       "$): MQTT stays off",
                       "mqtt_start", name, value->c_str());
            return false;
        }
    }
    if (s->client_id.size() > 200) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: mqtt_client_id is longer than 200 characters: MQTT stays off", "mqtt_start");
        return false;
    }
    return true;
}

// The cameras of the list with their names; a name that cannot be used falls back to
// camera<number>.
void add_cameras(mqtt_client* c, context** list)
{
    std::set<std::string> taken;
    for (int i = list[1] ? 1 : 0; list[i]; i++) {
        context* cnt = list[i];
        const int n = cnt->threadnr;
        if (n < 0 || n > 100000)
            continue;
        std::string fallback = "camera" + std::to_string(n);
        std::string name = text_of(cnt->conf.mqtt_camera_name);
        if (!name.empty() && !mqtt_name_valid(name.c_str())) {
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: mqtt_camera_name '%s' of camera %d may hold only letters, digits, - "
                       "and _ (at most 64): the camera is called %s",
                       "mqtt_start", name.c_str(), n, fallback.c_str());
            name.clear();
        }
        if (!name.empty() && taken.count(name)) {
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: mqtt_camera_name '%s' of camera %d is another camera's: the camera "
                       "is called %s",
                       "mqtt_start", name.c_str(), n, fallback.c_str());
            name.clear();
        }
        if (name.empty())
            name = fallback;
        if (taken.count(name)) {
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: camera %d has no name of its own (%s is taken): it is left out of MQTT",
                       "mqtt_start", n, name.c_str());
            continue;
        }
        taken.insert(name);
        auto cam = std::make_unique<mqtt_camera>();
        cam->number = n;
        cam->name = name;
        cam->topics = mqtt_topics_for(c->set.prefix, name);
        cam->metrics = metrics_camera(n);
        cam->cnt = cnt;
        if ((size_t)n >= c->cameras.size())
            c->cameras.resize((size_t)n + 1);
        c->cameras[(size_t)n] = std::move(cam);
    }
}

} // namespace

void mqtt_start(context** list)
{
    if (!list || !list[0] || !is_set(list[0]->conf.mqtt_host) ||
        running_client.load(std::memory_order_acquire))
        return;
    auto c = std::make_unique<mqtt_client>();
    if (!read_settings(list[0], &c->set))
        return;
    c->outgoing.limit = c->set.queue_limit;
    {
        lock_hold g(c->lock); // no thread shares the client yet
        c->incoming.limit = c->set.queue_limit;
    }
    add_cameras(c.get(), list);
    mosquitto_init_once();

    // The client's thread takes no signals: they belong to the main and camera threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&c->thread, nullptr, client_main, c.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Cannot start the MQTT client: MQTT stays off",
                   "mqtt_start");
        return;
    }
    char broker[300];
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: MQTT client for broker %s%s started, topics below %s/",
               "mqtt_start", broker_of(c.get(), broker, sizeof broker), c->set.tls ? " (TLS)" : "",
               c->set.prefix.c_str());
    running_client.store(c.release(), std::memory_order_release);
}

void mqtt_stop(bool final)
{
    mqtt_client* c = running_client.exchange(nullptr);
    if (!c)
        return;
    c->final = final;
    c->stop = true;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += STOP_WAIT_MS / 1000;
    if (pthread_timedjoin_np(c->thread, nullptr, &until) == 0) {
        delete c;
        return;
    }
    // Left to end by itself: it no longer reaches the cameras, whose contexts go now.
    kestal_log(ERR, TYPE_EVT, NO_ERRNO,
               "%s: The MQTT client did not stop within %lld s; it is left behind", "mqtt_stop",
               STOP_WAIT_MS / 1000);
    {
        lock_hold g(c->cams_lock);
        c->cams_valid = false;
    }
    pthread_detach(c->thread);
}

// ---- event handlers ----

void event_mqtt_start(context* cnt, motion_event, const image_data* frame, unsigned char* image,
                      char*, void*, struct tm* tm)
{
    mqtt_client* c;
    mqtt_camera* cam = camera_of(cnt, &c);
    if (!cam)
        return;
    follow_event(cam, cnt);
    if (cam->ev.started)
        return;
    cam->ev.started = true;
    const struct tm when = time_of(tm);
    cam->ev.start_time = mqtt_time_text(&when);
    cam->ev.most = frame_info(frame, image);
    mqtt_event_doc d = event_doc(cam, false);
    d.time = cam->ev.start_time;
    d.frame = cam->ev.most;
    enqueue(c, message(cam->topics.event_start, mqtt_event_json(d), false));
    enqueue(c, message(cam->topics.motion, "ON", true));
    // Without an event picture file of its own, the triggering frame is the picture; the
    // client thread encodes it.
    if (image && c->set.picture_max && !writes_jpeg_pictures(cnt)) {
        mqtt_message m = message(cam->topics.picture, "", true);
        m.picture = true;
        m.camera = cam->number;
        m.source.frame.assign(image, image + cnt->imgs.size);
        m.source.width = cnt->imgs.width;
        m.source.height = cnt->imgs.height;
        m.source.grey = cnt->imgs.type == VIDEO_PALETTE_GREY;
        m.source.quality = cnt->conf.quality;
        enqueue(c, std::move(m));
    }
}

void event_mqtt_motion(context* cnt, motion_event, const image_data* frame, unsigned char*,
                       char*, void*, struct tm*)
{
    mqtt_client* c;
    mqtt_camera* cam = camera_of(cnt, &c);
    if (!cam || !cam->ev.open || !cam->ev.started || cam->ev.nr != cnt->events.event_nr)
        return;
    mqtt_frame_info f = frame_info(frame, nullptr);
    if (f.diffs > cam->ev.most.diffs)
        cam->ev.most = f;
}

void event_mqtt_file(context* cnt, motion_event, const image_data* frame, unsigned char*,
                     char* filename, void* eventdata, struct tm*)
{
    mqtt_client* c;
    mqtt_camera* cam = camera_of(cnt, &c);
    if (!cam || !filename || !event_in_progress(cnt->events))
        return;
    follow_event(cam, cnt);
    const long filetype = (long)eventdata;
    if (filetype & FILETYPE_MOVIE) {
        if (cam->ev.movie.empty())
            cam->ev.movie = filename;
        return;
    }
    if (!(filetype & FILETYPE_PICTURE) || !cam->ev.picture.empty())
        return;
    // The event's picture: the one picture of first, best and center; with every frame
    // saved, that of the first triggering frame.
    const image_data* e = frame;
    const bool chosen = one_picture_an_event(cnt) ? e == &cnt->imgs.preview_image
                                                  : e && (e->flags & FRAME_TRIGGER);
    if (!chosen)
        return;
    cam->ev.picture = filename;
    if (c->set.picture_max && cnt->imgs.picture_type != 1) {
        mqtt_message m = message(cam->topics.picture, "", true);
        m.picture = true;
        m.camera = cam->number;
        m.source.file = filename;
        enqueue(c, std::move(m));
    }
}

void event_mqtt_end(context* cnt, motion_event, const image_data*, unsigned char*, char*, void*,
                    struct tm* tm)
{
    mqtt_client* c;
    mqtt_camera* cam = camera_of(cnt, &c);
    if (!cam || !cam->ev.open)
        return;
    cam->ev.open = false;
    if (!cam->ev.started)
        return;
    const struct tm when = time_of(tm);
    mqtt_event_doc d = event_doc(cam, true);
    d.time = mqtt_time_text(&when);
    d.start_time = cam->ev.start_time;
    d.frame = cam->ev.most;
    enqueue(c, message(cam->topics.event_end, mqtt_event_json(d), false));
    enqueue(c, message(cam->topics.motion, "OFF", true));
}
