// Helpers of the RTSP camera tests: GStreamer's RTSP server (rtsp_server.py) run as a
// child process, and a TCP relay in front of it that can be made to stall.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>

#include "netcam_peer.h"
#include "test_util.h"

namespace rt {

// The test camera: a moving ball at rtsp://127.0.0.1:port/test.
struct RtspServer {
    kt::TempDir dir;
    std::unique_ptr<nt::Proc> proc;
    int port = 0;

    // `args` as rtsp_server.py takes them; a fixed port when `want_port` is set.
    // False when the server did not come up within 15 seconds.
    bool start(const std::string& args = "", int want_port = 0)
    {
        std::string portfile = dir.file("port");
        unlink(portfile.c_str());
        std::string cmd = "exec /usr/bin/python3 " + kt::source_dir() + "/tests/netcam/rtsp_server.py " +
                          portfile + " " + args;
        if (want_port)
            cmd += " --port " + std::to_string(want_port);
        proc = std::make_unique<nt::Proc>(cmd, dir.file("server.log"));
        bool up = kt::wait_for([&] { return kt::file_exists(portfile); }, std::chrono::seconds(15));
        if (up)
            port = std::stoi(kt::read_file(portfile));
        return up;
    }
    void stop() { proc.reset(); }
    std::string url(const std::string& userpass = "", int via_port = 0) const
    {
        return "rtsp://" + (userpass.empty() ? "" : userpass + "@") + "127.0.0.1:" +
               std::to_string(via_port ? via_port : port) + "/test";
    }
    std::string log() const { return kt::read_file(dir.file("server.log")); }
};

// Forwards connections to 127.0.0.1:upstream. While `stall` is set, the connection in
// progress stops forwarding in both directions (the client sees a silent camera) until
// the client leaves; `stall` is then cleared, so that the next connection works again
// unless the test sets it anew.
struct StallingRelay {
    std::atomic<bool> stall{false};
    std::atomic<int> stalled{0}; // connections that were stalled
    nt::TestServer server;

    explicit StallingRelay(int upstream)
        : server([this, upstream](int fd, const std::string&, const std::atomic<bool>& stop) {
              relay(fd, upstream, stop);
          },
                 false)
    {
    }
    int port() const { return server.port; }

  private:
    void relay(int client, int upstream, const std::atomic<bool>& stop)
    {
        int up = kt::connect_local(upstream);
        if (up < 0)
            return;
        char buf[65536];
        bool counted = false;
        while (!stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
            if (poll(p, 2, 50) < 0)
                break;
            if (stall) {
                if (!counted)
                    stalled++;
                counted = true;
                // Swallow what the client says until it hangs up.
                if (p[0].revents) {
                    ssize_t n = recv(client, buf, sizeof(buf), 0);
                    if (n <= 0)
                        break;
                }
                continue;
            }
            bool done = false;
            for (int i = 0; i < 2 && !done; i++) {
                if (!p[i].revents)
                    continue;
                ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                done = n <= 0 || !nt::send_all(p[1 - i].fd, std::string(buf, (size_t)n));
            }
            if (done)
                break;
        }
        if (counted)
            stall = false;
        close(up);
    }
};

} // namespace rt
