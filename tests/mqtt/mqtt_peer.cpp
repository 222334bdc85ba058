/*
 * Runs a real mosquitto broker as a child process and talks to it through a recording client, so
 * that tests can check what went over the wire. The broker's configuration is written once at
 * construction and reused by every start, which lets a test take it down and bring it back on the
 * same port. Client callbacks run on mosquitto's own thread and store messages and
 * acknowledgements under one lock; the test thread polls copies of them until a condition holds or
 * time runs out.
 */
#include "mqtt_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;

namespace mq {

namespace {

// Library setup is not thread-safe, so call_once runs it a single time however many listeners are
// built.
void lib_init()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A completed TCP connect is the whole check; no MQTT is spoken.
bool port_open(int port)
{
    int fd = kt::connect_local(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

} // namespace

test_certs::test_certs(const std::string& d)
{
    ca = d + "/ca.crt";
    other_ca = d + "/other.crt";
    cert = d + "/server.crt";
    key = d + "/server.key";
    kt::write_file(d + "/ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string q = " >>" + d + "/openssl.log 2>&1";
    // The && chain makes ok true only if every openssl step succeeds. The second authority signs
    // nothing here, so a client given other.crt must reject the server.
    ok = kt::run_command("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                         "ca.crt -days 2 -subj '/CN=kestal test CA'" + q +
                         " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out "
                         "server.csr -subj '/CN=localhost'" + q +
                         " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
                         "-CAcreateserial -out server.crt -days 2 -extfile ext" + q +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out "
                         "other.crt -days 2 -subj '/CN=another CA'" + q) == 0;
}

broker::broker(bool tls, bool persistent_sessions) : persistent(persistent_sessions)
{
    kt::run_command("mosquitto_passwd -b -c " + dir.file("pw") + " " + user + " " + password +
                    " >/dev/null 2>&1");
    // With per-listener settings off, the login rule covers the plain and the TLS listener alike.
    // "user root" keeps a broker launched as root from switching to another account, which might
    // not be able to read this directory.
    std::string conf = "per_listener_settings false\nallow_anonymous false\npassword_file " +
                       dir.file("pw") + "\nuser root\nlog_dest stdout\nlog_type all\n";
    if (persistent)
        conf += "persistence true\npersistence_location " + dir.path + "/\n";
    else
        conf += "persistence false\n";
    conf += "listener " + std::to_string(port) + " 127.0.0.1\n";
    if (tls) {
        test_certs certs(dir.path);
        if (certs.ok) {
            tls_port = kt::free_port();
            ca_file = certs.ca;
            other_ca = certs.other_ca;
            conf += "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + certs.ca +
                    "\ncertfile " + certs.cert + "\nkeyfile " + certs.key + "\n";
        }
    }
    kt::write_file(dir.file("m.conf"), conf);
}

broker::~broker() { stop(); }

// Stops a running broker first, so it also serves as a restart. True once each configured port
// accepts connections, false after 10 s.
bool broker::start()
{
    stop();
    proc = new kt::Proc(std::vector<std::string>{"mosquitto", "-c", dir.file("m.conf")},
                        dir.file("broker.log"));
    return kt::wait_for([&] { return port_open(port) && (!tls_port || port_open(tls_port)); },
                        10s);
}

void broker::stop()
{
    if (!proc)
        return;
    proc->stop();
    delete proc;
    proc = nullptr;
}

std::string broker::conf_lines(const std::string& pw) const
{
    return "mqtt_host 127.0.0.1\nmqtt_port " + std::to_string(port) + "\nmqtt_user " + user +
           "\nmqtt_password " + pw + "\n";
}

listener::listener(int port, const std::string& t, const std::string& session,
                   const std::string& cafile)
    : topic(t)
{
    lib_init();
    // An empty session gives a random client id and a clean session. A named one makes the broker
    // keep the subscription and queue QoS 1 messages while this client is away.
    mosq = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
    mosquitto_username_pw_set(mosq, user, password);
    if (!cafile.empty())
        mosquitto_tls_set(mosq, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_reconnect_delay_set(mosq, 1, 1, false);
    // Runs after every reconnect too, so the subscription is renewed when a broker returns without
    // stored sessions.
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* obj, int rc) {
        listener* l = (listener*)obj;
        if (rc != 0)
            return;
        mosquitto_subscribe(m, nullptr, l->topic.c_str(), 1);
        std::lock_guard<std::mutex> g(l->lock);
        l->connected = true;
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
        listener* l = (listener*)obj;
        std::lock_guard<std::mutex> g(l->lock);
        l->got.push_back({msg->topic, std::string((const char*)msg->payload, (size_t)msg->payloadlen),
                          msg->retain});
    });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* obj, int mid) {
        listener* l = (listener*)obj;
        std::lock_guard<std::mutex> g(l->lock);
        l->acked.insert(mid);
    });
    mosquitto_connect(mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq);
    kt::wait_for([&] {
        std::lock_guard<std::mutex> g(lock);
        return connected;
    }, 5s);
    // The subscription is in place once a round trip has passed.
    publish("kestal-test/listener", "ready");
}

// The callbacks hold a pointer to this object, so the network thread must have ended before the
// client and the members are destroyed.
listener::~listener()
{
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false); // after the disconnect, its thread ends by itself
    mosquitto_destroy(mosq);
}

std::vector<message> listener::messages()
{
    std::lock_guard<std::mutex> g(lock);
    return got;
}

std::vector<message> listener::on(const std::string& t)
{
    std::vector<message> out;
    for (auto& m : messages())
        if (m.topic == t)
            out.push_back(m);
    return out;
}

// The predicate gets a copy taken under the lock and runs with the lock released, so slow checks
// don't hold up the callbacks.
bool listener::wait(const std::function<bool(const std::vector<message>&)>& pred,
                    std::chrono::milliseconds timeout)
{
    return kt::wait_for([&] { return pred(messages()); }, timeout);
}

bool listener::wait_for(const std::string& t, const std::string& text,
                        std::chrono::milliseconds timeout)
{
    return wait([&](const std::vector<message>& ms) {
        for (auto& m : ms)
            if (m.topic == t && m.payload.find(text) != std::string::npos)
                return true;
        return false;
    }, timeout);
}

bool listener::publish(const std::string& t, const std::string& payload, bool retain)
{
    int mid = -1;
    if (mosquitto_publish(mosq, &mid, t.c_str(), (int)payload.size(), payload.data(), 1, retain) !=
        MOSQ_ERR_SUCCESS)
        return false;
    // At QoS 1 the id appears in acked when the broker confirms the message. An acknowledgement
    // that arrives before this wait begins is still found, since ids stay in the set.
    return kt::wait_for([&] {
        std::lock_guard<std::mutex> g(lock);
        return acked.count(mid) > 0;
    }, 5s);
}

// Brokers set the retain flag on messages sent from their store to a new subscription, not on live
// ones, so a fresh listener tells the two apart. Gives an empty string if nothing stored arrives
// within 1 s.
std::string retained(int port, const std::string& topic)
{
    listener l(port, topic);
    auto stored = [&](const std::vector<message>& ms) {
        for (auto& m : ms)
            if (m.topic == topic && m.retain)
                return m.payload;
        return std::string();
    };
    l.wait([&](const std::vector<message>& ms) { return !stored(ms).empty(); }, 1s);
    return stored(l.messages());
}

} // namespace mq
