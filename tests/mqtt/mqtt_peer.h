// The MQTT peers of the tests: a private mosquitto broker (a password file, 127.0.0.1 on a
// free port, optionally a TLS listener with a test CA, optionally persistent sessions)
// and a listener client on libmosquitto that keeps every message it gets.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace mq {

inline const char* const user = "cam";
inline const char* const password = "Mqtt-pw-never-logged-5";

// Certificates made with openssl: a CA, a broker certificate for 127.0.0.1 signed by it,
// and an unrelated CA that signed nothing of the broker's.
struct test_certs {
    std::string ca, other_ca, cert, key;
    bool ok = false;
    explicit test_certs(const std::string& dir);
};

struct broker {
    kt::TempDir dir;
    int port = kt::free_port();
    int tls_port = 0;         // with tls: the TLS listener's port
    bool persistent = false;  // sessions and their queued messages survive a restart
    std::string ca_file;      // with tls: the CA that signed the broker's certificate
    std::string other_ca;     // with tls: a CA that did not
    kt::Proc* proc = nullptr;

    // A broker with the test user; `tls` adds a TLS listener.
    explicit broker(bool tls = false, bool persistent_sessions = false);
    ~broker();
    // Starts it (again, on the same ports) and waits until it takes connections.
    bool start();
    // Stops it by SIGTERM (a persistent broker saves its sessions) and waits for its end.
    void stop();
    // The daemon's configuration lines for this broker.
    std::string conf_lines(const std::string& pw = password) const;
};

struct message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A client that subscribes to `topic` at QoS 1 and keeps what comes. With a `session`
// name it keeps a persistent session at the broker (messages that arrive while it is
// away are kept for it) and connects again on its own after the broker was away.
struct listener {
    mosquitto* mosq = nullptr;
    std::mutex lock;
    std::vector<message> got;
    std::set<int> acked; // message ids of what it published
    bool connected = false;
    std::string topic;

    listener(int port, const std::string& topic = "#", const std::string& session = "",
             const std::string& cafile = "");
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    std::vector<message> messages();
    // Messages on `topic` so far.
    std::vector<message> on(const std::string& topic);
    // Waits until `pred` holds for the messages, or `timeout`.
    bool wait(const std::function<bool(const std::vector<message>&)>& pred,
              std::chrono::milliseconds timeout);
    // Waits for a message on `topic` whose payload contains `text` (any with "").
    bool wait_for(const std::string& topic, const std::string& text,
                  std::chrono::milliseconds timeout);
    // Publishes one message (QoS 1) and waits until it went out.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
};

// The broker's retained message on `topic` (as a new subscriber gets it, with the retain
// flag), or "" when it has none.
std::string retained(int port, const std::string& topic);

} // namespace mq
