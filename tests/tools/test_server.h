// A small TCP server run on a thread of the test, for peers that the tests play
// themselves (cameras, broken cameras, relays).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

// Writes all of data; false when the peer went away.
bool send_all(int fd, const std::string& data);

// A TCP server on 127.0.0.1 (or ::1) on a free port, one connection at a time on its own
// thread.
// The handler gets the connection, the request header text and a flag that is set
// when the server stops; it returns to close the connection.
struct TestServer {
    using Handler = std::function<void(int fd, const std::string& request,
                                       const std::atomic<bool>& stop)>;
    int port = 0;
    explicit TestServer(Handler h, bool read_request = true, bool ipv6 = false);
    ~TestServer();
    void stop();
    std::vector<std::string> requests(); // request headers seen so far
    int connections() const { return accepted.load(); }

  private:
    void run();
    Handler handler;
    bool read_request;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::mutex lock;
    std::vector<std::string> seen;
    std::thread thread;
};

} // namespace kt
