// Fixtures of the tracking tests: a camera context with tracking settings, and a
// simulated serial pan/tilt controller on the far side of a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "track/track.h"

namespace tt {

// A camera context with the tracking defaults and a picture size.
struct TrackCamera {
    std::unique_ptr<context> cnt{new context()};
    images imgs;
    std::string port;

    explicit TrackCamera(unsigned int type, int width = 320, int height = 240)
    {
        context_init(cnt.get());
        cnt->track.type = type;
        imgs.width = width;
        imgs.height = height;
        cnt->imgs.width = width;
        cnt->imgs.height = height;
    }
    ~TrackCamera()
    {
        track_close(cnt.get());
        cnt->track.port = nullptr;
        context_destroy(cnt.release());
    }
    trackoptions& t() { return cnt->track; }
    void set_port(const std::string& path)
    {
        port = path;
        cnt->track.port = port.data();
    }
    unsigned int move(int x, int y, unsigned int manual = 0)
    {
        coord c;
        c.x = x;
        c.y = y;
        return track_move(cnt.get(), -1, &c, &imgs, manual);
    }
    unsigned int center(int x = 0, int y = 0, unsigned int manual = 1)
    {
        return track_center(cnt.get(), -1, manual, x, y);
    }
};

// The controller end of a pseudo-terminal. It cuts what the daemon sends into
// messages (three bytes for the stepper and servo; by the first byte for the iomojo),
// records them and answers with `reply` (a negative answer sends nothing).
struct SimController {
    enum Framing { THREE_BYTES, IOMOJO };
    using Message = std::vector<unsigned char>;

    int master = -1, slave = -1;
    std::string path;
    Framing framing;
    std::function<int(const Message&)> reply;
    std::mutex m;
    std::vector<Message> seen;
    std::atomic<bool> stop{false};
    std::thread th;

    explicit SimController(Framing f, std::function<int(const Message&)> r)
        : framing(f), reply(std::move(r))
    {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            struct termios t;
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
            th = std::thread([this] { run(); });
        }
    }
    ~SimController()
    {
        stop = true;
        if (th.joinable())
            th.join();
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    bool ok() const { return master >= 0; }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        seen.clear();
    }
    // Waits until at least `n` messages arrived (the daemon runs in another process).
    bool wait_messages(size_t n, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (messages().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    size_t message_length(const Message& buf) const
    {
        if (framing == THREE_BYTES)
            return 3;
        switch (buf[0]) {
        case 0xF9:
            return 2;
        case 0xFD:
            return 3;
        case 0xFE:
            return 5;
        default:
            return 1; // not a message start: taken alone
        }
    }
    void run()
    {
        Message buf;
        while (!stop) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            unsigned char tmp[64];
            ssize_t n = read(master, tmp, sizeof tmp);
            if (n <= 0)
                continue;
            buf.insert(buf.end(), tmp, tmp + n);
            while (!buf.empty() && buf.size() >= message_length(buf)) {
                size_t len = message_length(buf);
                Message msg(buf.begin(), buf.begin() + (long)len);
                buf.erase(buf.begin(), buf.begin() + (long)len);
                int r = reply ? reply(msg) : -1;
                {
                    std::lock_guard<std::mutex> g(m);
                    seen.push_back(msg);
                }
                if (r >= 0) {
                    unsigned char b = (unsigned char)r;
                    (void)!write(master, &b, 1);
                }
            }
        }
    }
};

// A stepper controller: each run keeps its status bit (1 for command 1, 2 for
// command 2) set for `busy_polls` status requests.
inline std::function<int(const SimController::Message&)> stepper_replies(int busy_polls = 2)
{
    auto busy = std::make_shared<std::map<int, std::pair<int, int>>>(); // motor -> bit, left
    return [busy, busy_polls](const SimController::Message& msg) {
        int motor = msg[0], command = msg[1];
        if (command == 1 || command == 2)
            (*busy)[motor] = {command, busy_polls};
        if (command != 0)
            return 0;
        auto& b = (*busy)[motor];
        if (b.second > 0) {
            b.second--;
            return b.first;
        }
        return 0;
    };
}

} // namespace tt
