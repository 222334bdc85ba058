/*
 * Serves clips as endless motion JPEG streams over HTTP, paced by the wall clock. encode_clips
 * renders and encodes everything beforehand, so that streaming only has to send. One thread
 * accepts connections and gives each its own worker, which loops the lead frames until the moment
 * set by start(), then plays the clip and holds its last frame. The workers share the start time,
 * the stop flag and the record of when each frame was first sent, which served() reads back.
 */
#include "scene_peer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <math.h>

#include "local_socket.h"

namespace scenes {

namespace {

double wall_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Sleeps to an absolute time, so an interrupted sleep can simply be repeated without drifting, and
// a time already past returns at once. clock_nanosleep returns its error rather than setting
// errno.
void sleep_until(double t)
{
    timespec ts;
    ts.tv_sec = (time_t)floor(t);
    ts.tv_nsec = (long)((t - floor(t)) * 1e9);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection into
// a false return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

} // namespace

std::vector<EncodedClip> encode_clips(const std::vector<const Clip*>& which, int threads)
{
    std::vector<EncodedClip> out(which.size());
    std::vector<std::pair<int, int>> jobs;
    for (size_t c = 0; c < which.size(); c++) {
        out[c].clip = which[c];
        // Sized before the threads start, so each job writes to a slot of its own and needs no
        // lock. Frame -LEAD_FRAMES goes to lead[0] and frame -1 to the last lead slot.
        out[c].jpegs.resize(which[c]->frames);
        out[c].lead.resize(LEAD_FRAMES);
        for (int k = -LEAD_FRAMES; k < which[c]->frames; k++)
            jobs.push_back({(int)c, k});
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); t++)
        pool.emplace_back([&] {
            std::vector<unsigned char> ycc;
            for (size_t j; (j = next++) < jobs.size();) {
                const auto [c, k] = jobs[j];
                render_ycc(*which[c], k, ycc);
                (k < 0 ? out[c].lead[k + LEAD_FRAMES] : out[c].jpegs[k]) = encode_jpeg(ycc);
            }
        });
    for (std::thread& t : pool)
        t.join();
    return out;
}

ScenePeer::ScenePeer(std::vector<EncodedClip> clips)
{
    for (EncodedClip& e : clips) {
        auto p = std::make_unique<Played>();
        // Read before the move below, which empties `e`.
        const int n = (int)e.jpegs.size();
        p->enc = std::move(e);
        p->first_sent.reset(new std::atomic<double>[n]);
        // Zero stands for not sent yet.
        for (int k = 0; k < n; k++)
            p->first_sent[k] = 0;
        played_.push_back(std::move(p));
    }
    listen_fd_ = kt::listen_local(&port_, 64);
    // Started last: the clips are in place and the port is known before a client can be served.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScenePeer::~ScenePeer() { stop(); }

// The acceptor is joined first, so no worker can be added after the list is taken. A second call,
// as from the destructor, finds nothing left to join or close.
void ScenePeer::stop()
{
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> w;
    {
        std::lock_guard<std::mutex> g(lock_);
        w.swap(workers_);
    }
    for (std::thread& t : w)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

ScenePeer::Played* ScenePeer::find(const std::string& name) const
{
    for (const auto& p : played_)
        if (name == p->enc.clip->name)
            return p.get();
    return nullptr;
}

int ScenePeer::clients(const std::string& clip) const
{
    const Played* p = find(clip);
    return p ? p->clients.load() : 0;
}

// Rounds up to the tenth-of-a-second grid that the workers tick on, so frames fall on whole ticks:
// 100.03 becomes 100.1.
void ScenePeer::start(double at) { start_ = ceil(at * FPS) / FPS; }

// Gives 0 for an unknown clip, a frame out of range or one not sent yet.
double ScenePeer::served(const std::string& clip, int frame) const
{
    const Played* p = find(clip);
    if (!p || frame < 0 || frame >= (int)p->enc.jpegs.size())
        return 0;
    return p->first_sent[frame].load();
}

void ScenePeer::accept_loop()
{
    while (!stopping_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        // The timeout lets the loop notice the stop flag when no client comes.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        // The worker closes the socket, so serve() may return from any point without doing so.
        workers_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void ScenePeer::serve(int fd)
{
    // The request line, bounded in size and time.
    std::string req;
    char buf[2048];
    const double give_up = wall_now() + 5;
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192 && !stopping_ &&
           wall_now() < give_up) {
        pollfd q = {fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        req.append(buf, (size_t)n);
    }
    std::string name;
    // The path up to a space or a query is the clip's name: "GET /yard?x HTTP/1.0" asks for yard.
    if (req.compare(0, 5, "GET /") == 0)
        name = req.substr(5, req.find_first_of(" ?\r\n", 5) - 5);
    Played* p = find(name);
    if (!p) {
        static const char nf[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        send_all(fd, nf, sizeof(nf) - 1);
        return;
    }
    static const char head[] = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                               "boundary=scene\r\nCache-Control: no-cache\r\n\r\n";
    if (!send_all(fd, head, sizeof(head) - 1))
        return;
    p->clients++;
    const int frames = (int)p->enc.jpegs.size();
    // Ticks are multiples of a tenth of the wall clock, so all clients share one grid whenever
    // they connect.
    double tick = ceil(wall_now() * FPS) / FPS;
    while (!stopping_) {
        sleep_until(tick);
        const double start = start_.load();
        int k = -1;
        // Half a frame of slack absorbs floating-point error in the tick. With start 100.0, tick
        // 102.3 gives frame 23; past the end the last frame stays.
        if (start > 0 && tick >= start - 0.5 / FPS)
            k = std::min(frames - 1, (int)lround((tick - start) * FPS));
        const std::string& jpeg =
            k >= 0 ? p->enc.jpegs[k] : p->enc.lead[(long long)llround(tick * FPS) % LEAD_FRAMES];
        char part[128];
        int n = snprintf(part, sizeof(part),
                         "--scene\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
                         jpeg.size());
        const double now = wall_now();
        if (k >= 0) {
            double zero = 0;
            // Succeeds only while the entry is zero, so another client or the held last frame
            // cannot overwrite the first time.
            p->first_sent[k].compare_exchange_strong(zero, now);
            if (now > tick + 1.0 / FPS)
                late_++;
        }
        if (!send_all(fd, part, (size_t)n) || !send_all(fd, jpeg.data(), jpeg.size()) ||
            !send_all(fd, "\r\n", 2))
            break;
        tick += 1.0 / FPS;
        // A client that fell behind skips the frames it missed rather than get them late.
        const double later = wall_now();
        // If it is 5.34 when the tick for 5.2 is due, the next tick is 5.4 and two frames are
        // skipped.
        if (later > tick)
            tick = ceil(later * FPS) / FPS;
    }
    // Both ways out of the loop pass here, so the count matches the increment above.
    p->clients--;
}

} // namespace scenes
