// The built daemon against broken network cameras of every HTTP kind: it neither
// hangs on them (SIGTERM ends it within seconds) nor floods its log or the camera,
// and a camera that refuses the request says why at the default log level.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "netcam/netcam.h"
#include "netcam/netcam_retry.h"
#include "netcam/netcam_chunked.h"
#include "netcam/netcam_conn.h"
#include "netcam/netcam_http_request.h"
#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// A log line without its time stamp and numbers, so that repeats of one message with
// other counts or descriptors count as the same line.
std::string line_shape(const std::string& line)
{
    std::string out;
    for (char c : line)
        if (!isdigit((unsigned char)c))
            out += c;
    return out;
}

// The most frequent line shape of a log, and how often it occurs.
std::pair<std::string, int> most_repeated(const std::string& text)
{
    std::map<std::string, int> count;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        count[line_shape(line)]++;
    std::pair<std::string, int> top{"", 0};
    for (auto& [shape, n] : count)
        if (n > top.second)
            top = {shape, n};
    return top;
}

// The first line of a log that holds `needle`, or "".
std::string line_with(const std::string& text, const std::string& needle)
{
    size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    size_t b = text.rfind('\n', at);
    b = b == std::string::npos ? 0 : b + 1;
    return text.substr(b, text.find('\n', at) - b);
}

struct DaemonRun {
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    bool start(const std::string& url)
    {
        kt::write_file(dir.file("kestal.conf"), "netcam_url " + url +
                                                     "\nwidth 320\nheight 240\nframerate 5\n"
                                                     "target_dir " + dir.file("pics") + "\n");
        return d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log});
    }
    // SIGTERM ends the daemon within a few seconds.
    void stop_within_seconds()
    {
        auto t0 = std::chrono::steady_clock::now();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(6s), 0) << kt::read_file(log);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    }
};

struct BrokenCase {
    const char* name;
    const char* scheme; // "http" or "mjpg"
    nt::Fault fault;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenCamera : public ::testing::TestWithParam<BrokenCase> {};

// Each broken camera for a while, then SIGTERM: the daemon is gone within seconds, its
// log stays small with no message repeated more than a few times, and the camera is
// not asked again and again.
TEST_P(BrokenCamera, NeitherHoldsNorFloodsTheDaemon)
{
    const BrokenCase& c = GetParam();
    nt::TestServer cam(nt::faulty_camera(c.fault));
    DaemonRun run;
    ASSERT_TRUE(run.start(std::string(c.scheme) + "://camuser:Pw0rd@127.0.0.1:" +
                          std::to_string(cam.port) + "/cam"));
    // The daemon has met the fault: it is connected, or has come back at least once.
    bool holds = c.fault == nt::Fault::EndlessHeader || c.fault == nt::Fault::EndlessHeaderFast;
    ASSERT_TRUE(kt::wait_for([&] { return cam.connections() >= (holds ? 1 : 2); }, 20s))
        << kt::read_file(run.log);
    // Long enough for a flood to show (thousands of lines a second without pacing).
    usleep(4000 * 1000);
    int asked = cam.connections();
    EXPECT_TRUE(run.d.running());
    run.stop_within_seconds();

    std::string text = kt::read_file(run.log);
    EXPECT_LT(text.size(), 64u * 1024) << text.substr(0, 4000);
    auto [shape, n] = most_repeated(text);
    EXPECT_LE(n, 10) << "repeated line: " << shape;
    EXPECT_LE(asked, 12) << "connections in about 5 seconds";
    EXPECT_EQ(text.find("Pw0rd"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    HttpKinds, BrokenCamera,
    ::testing::Values(BrokenCase{"MjpgUrlOnAWebServer", "mjpg", nt::Fault::PlainFile},
                      BrokenCase{"SingleEndlessHeader", "http", nt::Fault::EndlessHeader},
                      BrokenCase{"SingleEndlessFastHeader", "http", nt::Fault::EndlessHeaderFast},
                      BrokenCase{"MjpgEndlessHeader", "mjpg", nt::Fault::EndlessHeader},
                      BrokenCase{"SingleHalfPicture", "http", nt::Fault::HalfSingle},
                      BrokenCase{"MultipartHalfPicture", "http", nt::Fault::HalfMultipart},
                      BrokenCase{"MultipartHalfPictureNoLength", "http",
                                 nt::Fault::HalfMultipartBare},
                      BrokenCase{"MjpgHalfPicture", "mjpg", nt::Fault::HalfMjpg}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

// A camera that refuses the request, at start or after it has sent pictures: the
// status is logged at ERR with what to check, and nothing after it reads as a success
// or as another fault (no picture is read from the error page, nothing decoded).
TEST(NetcamStatus, RefusalIsExplainedAndNothingMisleadingFollows)
{
    struct Case {
        const char* status;
        int pictures_first; // good pictures before the camera starts refusing
        const char* hint;
    };
    const Case cases[] = {
        {"401 Unauthorized", 0, "netcam_read_first_header: The camera refused the picture request: "
                                "'HTTP/1.1 401 Unauthorized' - check netcam_userpass"},
        {"404 Not Found", 0, "netcam_read_first_header: The camera has no picture at the requested "
                             "path: 'HTTP/1.1 404 Not Found' - check the path of netcam_url "
                             "(/snap.jpg)"},
        {"401 Unauthorized", 5, "netcam_read_first_header: The camera refused the picture request: "
                                "'HTTP/1.1 401 Unauthorized' - check netcam_userpass"},
    };
    const std::string jpeg = nt::make_jpeg(320, 240);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " after " + std::to_string(c.pictures_first));
        std::atomic<int> asked{0};
        nt::Handler refuse = nt::status_camera(c.status);
        nt::TestServer cam([&](int fd, const std::string& req, const std::atomic<bool>& stop) {
            if (asked++ < c.pictures_first)
                nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                     std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg);
            else
                refuse(fd, req, stop);
        });
        DaemonRun run;
        ASSERT_TRUE(run.start("http://camuser:Pw0rd@127.0.0.1:" + std::to_string(cam.port) +
                              "/snap.jpg"));
        // Refused at start: the set-up goes on with the configured size. Refused later:
        // the capture thread asks again (paced) and is refused again.
        const char* after = c.pictures_first
                                ? c.hint
                                : "Could not fetch initial image from camera Kestal continues";
        ASSERT_TRUE(kt::wait_for([&] {
            return kt::occurrences(kt::read_file(run.log), after) >= (c.pictures_first ? 2u : 1u);
        }, 20s)) << kt::read_file(run.log);
        run.stop_within_seconds();
        std::string text = kt::read_file(run.log);
        EXPECT_NE(line_with(text, c.hint).find("[ERR] [NET]"), std::string::npos) << text;
        const std::string since = text.substr(text.find(c.hint));
        for (const char* misleading :
             {"connected, going on to read image", "libjpeg decompression failure",
              "Unrecognized image header", "Error reading first header", "giving up for now"})
            EXPECT_EQ(since.find(misleading), std::string::npos) << misleading << "\n" << text;
        EXPECT_EQ(text.find("Pw0rd"), std::string::npos);
    }
}

// A reader held by a camera that never ends its header gives up at its deadline
// (shortened here from its default), and at once when the camera is stopped.
TEST(NetcamBounds, HeaderReadEndsAtItsDeadlineOrAtTeardown)
{
    for (nt::Fault fault : {nt::Fault::EndlessHeader, nt::Fault::EndlessHeaderFast}) {
        for (bool teardown : {false, true}) {
            SCOPED_TRACE(std::to_string((int)fault) + (teardown ? " teardown" : " deadline"));
            nt::TestServer cam(nt::faulty_camera(fault));
            netcam_context* n = netcam_new_context(nullptr);
            n->connect_host = strdup("127.0.0.1");
            n->connect_port = cam.port;
            n->response = new rbuf();
            n->connect_request = strdup("GET / HTTP/1.0\r\n\r\n");
            ASSERT_EQ(netcam_connect(n, 0), 0);
            std::thread stopper;
            if (teardown) {
                n->io_deadline = netcam_now_ms() + 60000;
                stopper = std::thread([n] {
                    usleep(500000);
                    n->finish = 1;
                });
            } else {
                n->io_deadline = netcam_now_ms() + 1000;
            }
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(netcam_read_first_header(n), -1);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
            if (stopper.joinable())
                stopper.join();
            n->finish = 1;
            netcam_cleanup(n, 1);
        }
    }
}

} // namespace
