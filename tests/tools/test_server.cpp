/*
 * Runs a small server whose thread takes one connection at a time, optionally reads the request
 * header, and hands the socket to the handler. Waits in run() last at most 50 ms, so that it soon
 * notices the stopping flag; a handler has to watch that flag itself, because stop() waits for it
 * to return.
 */
#include "test_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local_socket.h"

namespace kt {

bool send_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

TestServer::TestServer(Handler h, bool rr, bool ipv6) : handler(std::move(h)), read_request(rr)
{
    listen_fd = listen_local(&port, 8, ipv6);
    thread = std::thread([this] { run(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop()
{
    stopping = true;
    // Joined before the close, so the thread never polls a closed descriptor. A second stop()
    // finds nothing left to do.
    if (thread.joinable())
        thread.join();
    if (listen_fd >= 0)
        close(listen_fd);
    listen_fd = -1;
}

std::vector<std::string> TestServer::requests()
{
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

void TestServer::run()
{
    while (!stopping) {
        pollfd p = {listen_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            continue;
        accepted++;
        std::string req;
        if (read_request) {
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos && !stopping) {
                pollfd q = {fd, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0)
                    continue;
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                req.append(buf, n);
            }
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(req);
        }
        if (!stopping)
            handler(fd, req, stopping);
        close(fd);
    }
}

} // namespace kt
