// The built daemon with an ffmpeg network camera: pictures of motion are saved, the
// camera goes away and comes back, and pictures of new motion are saved again without
// a restart of the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <atomic>

#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

size_t jpegs(const std::string& dir) { return kt::count_files(dir, ".jpg"); }

TEST(NetcamDaemon, SavesMotionBeforeAndAfterTheCameraComesBack)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string pics = dir.file("pics");
    int port = kt::free_port();
    auto cam = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port, 64, 120), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));

    kt::write_file(dir.file("kestal.conf"),
                   "netcam_url http://camuser:Pw0rd@127.0.0.1:" + std::to_string(port) + "/cam.mjpg\n"
                   "framerate 5\nthreshold 300\nevent_gap 1\noutput_pictures on\n"
                   "ffmpeg_output_movies off\nlog_level 5\n"
                   "target_dir " + pics + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for([&] { return jpegs(pics) >= 3; }, 20s)) << kt::read_file(log);

    // Gone for longer than the reconnect pause.
    cam.reset();
    ASSERT_TRUE(kt::wait_for_text(log, "re-opening camera (streaming)", 10s)) << kt::read_file(log);
    usleep(6000 * 1000);
    size_t before = jpegs(pics);
    cam = std::make_unique<nt::Proc>(nt::ffmpeg_camera(port, 64, 120), dir.file("ffmpeg.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    ASSERT_TRUE(kt::wait_for_text(log, "camera re-connected", 15s)) << kt::read_file(log);
    EXPECT_TRUE(kt::wait_for([&] { return jpegs(pics) >= before + 3; }, 20s)) << kt::read_file(log);
    EXPECT_TRUE(d.running());

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string text = kt::read_file(log);
    EXPECT_EQ(text.find("Pw0rd"), std::string::npos) << "credentials never logged";
    EXPECT_EQ(text.find("No response from camera handler"), std::string::npos);
}

// A camera whose picture size changes: the camera thread restarts and comes up again
// with buffers of the new size.
TEST(NetcamDaemon, PictureSizeChangeRestartsTheCameraThread)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::atomic<int> connection{0};
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        int c = connection++;
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n");
        // The first connection turns from 320x240 to 640x480 after a second.
        for (int n = 0; !stop; n++) {
            bool big = c > 0 || n >= 10;
            std::string jpeg = big ? nt::make_jpeg(640, 480) : nt::make_jpeg(320, 240);
            if (!nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                      std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n"))
                return;
            usleep(100000);
        }
    });
    kt::write_file(dir.file("kestal.conf"), "netcam_url http://127.0.0.1:" + std::to_string(srv.port) +
                                                "/video\nwidth 320\nheight 240\nframerate 5\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Camera width/height mismatch with JPEG image - expected 320x240, JPEG 640x480", 15s))
        << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for_text(log, "Restarting Kestal thread to reinitialize all image buffers", 5s))
        << kt::read_file(log);
    EXPECT_TRUE(kt::wait_for([&] { return connection >= 2; }, 15s)) << kt::read_file(log);
    usleep(1500 * 1000);
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string text = kt::read_file(log);
    // After the restart the camera runs at the new size: no further mismatch.
    size_t first = text.find("Camera width/height mismatch");
    EXPECT_EQ(text.find("Camera width/height mismatch", first + 1), std::string::npos) << text;
}

// Peak resident memory of a process in kilobytes, -1 when it cannot be read.
long peak_kilobytes(pid_t pid)
{
    std::string status = kt::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A camera (or anyone between it and the daemon) that turns hostile: valid pictures
// whose headers claim 60000x60000 (which used to crash the daemon a second later) in
// its multipart stream. The daemon refuses the size with a clear message and without
// taking the memory it asks for, keeps running with the configured size, and takes
// the camera's pictures again once they are sane. About 15 seconds (one retry pause).
TEST(NetcamDaemon, HostilePictureSizeIsRefusedAndTheCameraComesBackWhenSane)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    const std::string sane = nt::make_jpeg(320, 240);
    const std::string hostile = nt::claim_size(sane, 60000, 60000);
    enum { SANE, HOSTILE, SANE_AGAIN };
    std::atomic<int> phase{SANE};
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n");
        while (!stop) {
            const std::string& j = phase == HOSTILE ? hostile : sane;
            if (!nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                      std::to_string(j.size()) + "\r\n\r\n" + j + "\r\n"))
                return;
            usleep(100000);
        }
    });
    const int control = kt::free_port();
    kt::write_file(dir.file("kestal.conf"),
                   "netcam_url http://127.0.0.1:" + std::to_string(srv.port) + "/video\n"
                   "width 320\nheight 240\nframerate 5\noutput_pictures off\n"
                   "ffmpeg_output_movies off\nwebcontrol_localhost on\n"
                   "webcontrol_port " + std::to_string(control) + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    auto captured = [&] { return nt::metric(nt::metrics_page(control), "kestal_frames_captured_total"); };
    ASSERT_TRUE(kt::wait_for([&] { return captured() > 0; }, 15s)) << kt::read_file(log);

    phase = HOSTILE;
    const char* const refused = "netcam_start: The camera's picture of 60000x60000 is refused: "
                                "larger than 8192x8192, the largest picture a camera may have";
    ASSERT_TRUE(kt::wait_for_text(log, refused, 20s)) << kt::read_file(log);
    EXPECT_TRUE(d.running());
    EXPECT_LT(peak_kilobytes(d.pid), 256 * 1024);

    const double before = captured();
    phase = SANE_AGAIN;
    EXPECT_TRUE(kt::wait_for([&] { return captured() >= before + 5; }, 30s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    EXPECT_LE(kt::occurrences(kt::read_file(log), refused), 3u);
}

// The metrics of a network camera say what happens to it: a camera that is dead from
// the start or dies while it streams has a frame rate of 0 (not the configured rate),
// and every failed attempt counts as an error, at least as many as the reconnects.
// About 5 and 15 seconds.
TEST(NetcamDaemon, MetricsOfADeadCameraSayItIsDead)
{
    const std::string jpeg = nt::make_jpeg(320, 240);
    for (bool streams_first : {false, true}) {
        SCOPED_TRACE(streams_first ? "dies while it streams" : "dead from the start");
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        std::atomic<bool> alive{streams_first};
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            if (!alive)
                return; // answers nothing: every connection closes at once
            nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             "boundary=b\r\n\r\n");
            while (!stop && alive &&
                   nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                        std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n"))
                usleep(100000);
        });
        const int control = kt::free_port();
        kt::write_file(dir.file("kestal.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(srv.port) + "/video\n"
                       "width 320\nheight 240\nframerate 5\noutput_pictures off\n"
                       "ffmpeg_output_movies off\nwebcontrol_localhost on\n"
                       "webcontrol_port " + std::to_string(control) + "\n");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        std::string page;
        auto value = [&](const char* name) { return nt::metric(page, name); };
        auto scrape_until = [&](const std::function<bool()>& cond, std::chrono::milliseconds t) {
            return kt::wait_for([&] {
                page = nt::metrics_page(control);
                return cond();
            }, t);
        };
        double reconnects = 0, errors = 0;
        if (streams_first) {
            ASSERT_TRUE(scrape_until([&] { return value("kestal_frame_rate") >= 3; }, 15s))
                << page << kt::read_file(log);
            reconnects = value("kestal_camera_reconnects_total");
            errors = value("kestal_camera_errors_total");
            alive = false;
            // Two attempts after the stream broke.
            ASSERT_TRUE(scrape_until([&] { return value("kestal_camera_reconnects_total") >= reconnects + 2; }, 30s))
                << page << kt::read_file(log);
        } else {
            // Two seconds' worth of turns without a picture.
            ASSERT_TRUE(scrape_until([&] { return value("kestal_frames_missed_total") >= 10; }, 15s))
                << page << kt::read_file(log);
            EXPECT_EQ(value("kestal_frames_captured_total"), 0) << page;
        }
        EXPECT_EQ(value("kestal_frame_rate"), 0) << page;
        EXPECT_GE(value("kestal_camera_errors_total") - errors,
                  std::max(1.0, value("kestal_camera_reconnects_total") - reconnects))
            << page;
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);
    }
}

// A netcam_url whose scheme the daemon does not speak is refused at start with the
// list of schemes, once: the camera is not started again (before, it was retried every
// few seconds for ever). With no other camera and no web control, the daemon ends.
TEST(NetcamDaemon, UnknownSchemeIsRefusedOnceAtStart)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::write_file(dir.file("kestal.conf"), "netcam_url htp://127.0.0.1:1/snap.jpg\n"
                                            "width 320\nheight 240\nframerate 5\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    EXPECT_GE(d.wait_exit(15s), 0) << kt::read_file(log);
    std::string text = kt::read_file(log);
    EXPECT_EQ(kt::occurrences(text, "netcam_start: Invalid netcam service 'htp' - must be http, "
                                    "ftp, mjpg, mjpeg or file."),
              1u)
        << text;
    EXPECT_EQ(kt::occurrences(text, "netcam_start: netcam_url (htp://127.0.0.1:1/snap.jpg) cannot "
                                    "work - camera 1 is not started until it is corrected "
                                    "(schemes: http://, mjpg://, mjpeg://, rtsp://, ftp://, "
                                    "file://)"),
              1u)
        << text;
    EXPECT_EQ(text.find("Kestal thread 1 restart"), std::string::npos) << text;
    EXPECT_EQ(text.find("Retrying until successful connection"), std::string::npos) << text;
}

// A still scene from a network camera starts no event: the first picture, not a frame
// of zeros, is the reference, also when the camera is slow to send the next pictures
// (the frame loop meanwhile repeats the first frame, past the start-up frames).
// Snapshots every second show that the frame loop ran.
TEST(NetcamDaemon, StillSceneStartsNoEvent)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    std::string pics = dir.file("pics");
    std::string jpeg = nt::make_jpeg(320, 240);
    nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
        nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n");
        for (int n = 0; !stop && nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                                      std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n");
             n++)
            usleep(n == 0 ? 3000000 : 100000);
    });
    kt::write_file(dir.file("kestal.conf"),
                   "netcam_url http://127.0.0.1:" + std::to_string(srv.port) + "/video\n"
                   "framerate 5\noutput_pictures on\nffmpeg_output_movies off\n"
                   "snapshot_interval 1\ntarget_dir " + pics + "\n");
    auto files = [&](bool snapshots) {
        size_t n = 0;
        for (const std::string& f : kt::list_files(pics))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0 &&
                f.find("lastsnap") == std::string::npos &&
                (f.find("snapshot") != std::string::npos) == snapshots)
                n++;
        return n;
    };
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    // Past the start-up frames (two seconds' worth), when a false event would begin.
    ASSERT_TRUE(kt::wait_for([&] { return files(true) >= 6; }, 30s)) << kt::read_file(log);
    EXPECT_EQ(files(false), 0u) << kt::read_file(log);
    EXPECT_EQ(kt::read_file(log).find("Motion detected - starting event"), std::string::npos);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// At the default log level the log grows with what happens, not with the pictures a
// camera sends: no line repeats for every picture of a still scene, whether the camera
// answers each request with one picture or streams them.
TEST(NetcamDaemon, DefaultLogDoesNotGrowPerPicture)
{
    std::string jpeg = nt::make_jpeg(320, 240);
    struct Case {
        const char* name;
        bool multipart;
    } cases[] = {{"one picture a request", false}, {"multipart stream", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        std::atomic<int> pictures{0};
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            std::string part = "Content-Type: image/jpeg\r\nContent-Length: " +
                               std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg;
            if (!c.multipart) {
                nt::send_all(fd, "HTTP/1.0 200 OK\r\n" + part);
                pictures++;
                return;
            }
            nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             "boundary=b\r\n\r\n");
            while (!stop && nt::send_all(fd, "--b\r\n" + part + "\r\n")) {
                pictures++;
                usleep(100000);
            }
        });
        kt::write_file(dir.file("kestal.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(srv.port) + "/snap\n"
                       "framerate 10\noutput_pictures off\nffmpeg_output_movies off\n"
                       "target_dir " + dir.file("pics") + "\n");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        ASSERT_TRUE(kt::wait_for([&] { return pictures >= 40; }, 30s)) << kt::read_file(log);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);

        // Lines without their time stamps, counted.
        std::map<std::string, int> seen;
        std::string text = kt::read_file(log), line;
        for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
            nl = text.find('\n', at);
            if (nl == std::string::npos)
                nl = text.size();
            line = text.substr(at, nl - at);
            size_t ts = line.find("] [", line.find("] [", line.find("] [") + 1) + 1);
            size_t end = ts == std::string::npos ? ts : line.find(']', ts + 2);
            if (end != std::string::npos)
                line.erase(ts + 2, end - ts - 1);
            seen[line]++;
        }
        for (const auto& [l, n] : seen)
            EXPECT_LT(n, 5) << "logged " << n << " times: " << l;
    }
}

// A camera that delivered no picture for a while and comes back with a still scene
// starts no event: the first picture after it is back is the reference, as at start,
// and detection waits its start-up frames again. Away when the daemon starts (the
// reference was no picture of the scene), or lost while it ran and back with the scene
// changed meanwhile (a reference from before the outage). About 20 s and 40 s.
TEST(NetcamDaemon, StillSceneAfterTheCameraWasAwayStartsNoEvent)
{
    const std::string before = nt::make_jpeg(320, 240), after = nt::make_jpeg(320, 240, 200, 150);
    for (bool away_at_start : {true, false}) {
        SCOPED_TRACE(away_at_start ? "away at start" : "lost while running");
        std::atomic<bool> back{false};
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        std::string pics = dir.file("pics");
        std::atomic<bool> away{away_at_start};
        nt::TestServer srv([&](int fd, const std::string&, const std::atomic<bool>& stop) {
            if (away)
                return; // the connection is closed without an answer
            nt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                             "boundary=b\r\n\r\n");
            const std::string& jpeg = back ? after : before;
            while (!stop && !away &&
                   nt::send_all(fd, "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                        std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n"))
                usleep(100000);
        });
        kt::write_file(dir.file("kestal.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(srv.port) + "/video\n"
                       "width 320\nheight 240\nframerate 2\noutput_pictures on\n"
                       "ffmpeg_output_movies off\ntarget_dir " + pics + "\n");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        if (away_at_start) {
            ASSERT_TRUE(kt::wait_for_text(log, "Could not fetch initial image", 30s))
                << kt::read_file(log);
        } else {
            ASSERT_TRUE(kt::wait_for_text(log, "connected, going on to read image", 15s))
                << kt::read_file(log);
            usleep(3000 * 1000); // past the start-up frames
            away = true;
            ASSERT_TRUE(kt::wait_for_text(log, "Video signal lost - Adding grey image", 60s))
                << kt::read_file(log);
        }
        back = !away_at_start;
        away = false;
        ASSERT_TRUE(kt::wait_for_text(log, away_at_start ? "connected, going on to read image"
                                                         : "Video signal re-acquired",
                                      30s))
            << kt::read_file(log);
        usleep(4000 * 1000); // a false event would have begun by now
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);
        std::string text = kt::read_file(log);
        EXPECT_EQ(text.find("Motion detected - starting event"), std::string::npos) << text;
        EXPECT_EQ(jpegs(pics), 0u) << text;
    }
}

} // namespace
