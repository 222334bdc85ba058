// The built daemon streaming from the simulated capture device: two cameras asking for
// the same stream port, one of them is served, the other starts without a stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <regex>
#include <string>

#include "stream_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

#ifdef KESTAL_SIMCAM_LIB
TEST(StreamDaemon, SecondCameraOnTheSamePortStartsWithoutAStream)
{
    kt::TempDir dir;
    int port = kt::free_port();
    std::string log = dir.file("kestal.log");
    // Both camera files name the same free port, which is what makes the conflict; the settings
    // the cameras share stand in the main file.
    kt::write_file(dir.file("cam1.conf"), "videodevice /dev/video0\nstream_port " + std::to_string(port) + "\n");
    kt::write_file(dir.file("cam2.conf"), "videodevice /dev/video1\nstream_port " + std::to_string(port) + "\n");
    kt::write_file(dir.file("kestal.conf"),
                   "width 320\nheight 240\nframerate 10\nstream_maxrate 10\nthread " +
                       dir.file("cam1.conf") + "\nthread " + dir.file("cam2.conf") + "\n");
    // An address-sanitizer build accepts the (uninstrumented) preload library.
    const char* asan = getenv("ASAN_OPTIONS");
    // Options already in the environment are kept and joined with a colon: detect_leaks=0 becomes
    // ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0. Unset or empty, the new option stands
    // alone.
    std::string asan_options = std::string("ASAN_OPTIONS=") +
                               (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log},
                        {std::string("LD_PRELOAD=") + KESTAL_SIMCAM_LIB,
                         asan_options,
                         "KESTAL_SIMCAM_PATHS=/dev/video0,/dev/video1", "KESTAL_SIMCAM_FORMATS=YU12",
                         "KESTAL_SIMCAM_SIZE=320x240"}));
    // The log is read only once this line is in it; the check below for a single server start
    // relies on that first hit.
    ASSERT_TRUE(kt::wait_for_text(log, "Started kestal-stream server in port " + std::to_string(port), 10s))
        << kt::read_file(log);

    // The later camera lost the port, with both messages, once.
    std::string t = kt::read_file(log);
    std::smatch m;
    // The pattern fixes who loses, thread 2 against thread 1, so the captured number can only be
    // 2.
    std::regex conflict("Stream port number " + std::to_string(port) +
                        " for thread (2) conflicts with thread 1");
    ASSERT_TRUE(std::regex_search(t, m, conflict)) << t;
    std::string lost = m[1];
    // The second search starts one character after the first hit, so finding nothing means the
    // message came once. The match above has proved that first hit; without it npos + 1 would wrap
    // to 0 and the check would pass on no message at all.
    EXPECT_EQ(t.find("conflicts with thread", t.find("conflicts with thread") + 1), std::string::npos);
    EXPECT_NE(t.find("Stream feature for thread " + lost + " is disabled."), std::string::npos);
    EXPECT_EQ(t.find("Started kestal-stream server", t.find("Started kestal-stream server") + 1),
              std::string::npos) << t;
    EXPECT_EQ(t.find("Problem enabling kestal-stream"), std::string::npos);

    // The other camera streams its pictures.
    std::string body;
    // The stream has no end of its own, so curl is cut off after 2 s and its exit status is not
    // looked at. At 10 frames a second that leaves room for 5 whole pictures, and parse_parts
    // leaves out a last one cut short.
    kt::run_command("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/", &body);
    kt::Multipart parts = kt::parse_parts(body);
    ASSERT_TRUE(parts.ok) << parts.error;
    ASSERT_GE(parts.jpegs.size(), 5u);
    int w = 0, h = 0;
    ASSERT_TRUE(kt::decode_jpeg(parts.jpegs.back(), &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    // The log is read again after the exit, because t was taken before the shutdown line could be
    // written.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    EXPECT_NE(kt::read_file(log).find("Closed kestal-stream listen socket & active kestal-stream sockets"),
              std::string::npos);
}

// A stream port beyond the TCP range is refused by name rather than wrapped round to
// another port; the camera runs on without a stream.
TEST(StreamDaemon, PortBeyondTheTcpRangeIsRefused)
{
#if defined(__SANITIZE_THREAD__)
    // GTEST_SKIP returns from the test, so nothing below runs in such a build.
    GTEST_SKIP() << "the preloaded device does not run under ThreadSanitizer";
#endif
    kt::TempDir dir;
    int port = kt::free_port();
    std::string log = dir.file("kestal.log");
    // Adding 65536 keeps the low 16 bits: port 40000 is written as 105536, which cut to 16 bits is
    // 40000 again. A listener on the wrapped number would therefore show up on the free port
    // itself.
    kt::write_file(dir.file("kestal.conf"),
                   "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n"
                   "snapshot_interval 1\nlog_level 7\ntarget_dir " + dir.file("pics") + "\n"
                   "stream_port " + std::to_string(port + 65536) + "\n");
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string("ASAN_OPTIONS=") +
                               (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log},
                        {std::string("LD_PRELOAD=") + KESTAL_SIMCAM_LIB, asan_options,
                         "KESTAL_SIMCAM_PATHS=/dev/video0", "KESTAL_SIMCAM_FORMATS=YU12",
                         "KESTAL_SIMCAM_SIZE=320x240"}));
    // Waits for a snapshot rather than a server line, since no stream server may start here.
    ASSERT_TRUE(kt::wait_for_text(log, "snapshot", 15s)) << kt::read_file(log);
    std::string t = kt::read_file(log);
    // Refused where the file is read (the option's bounds), or where the stream starts.
    std::string n = std::to_string(port + 65536);
    // The load-time message is looked for on stderr, the start-time one in the log; either is
    // enough.
    bool at_load = d.stderr_text().find("stream_port: " + n + " is out of bounds") !=
                   std::string::npos;
    bool at_start = t.find("Stream port number " + n + " for thread 1 is not a TCP port (1 to "
                           "65535)") != std::string::npos;
    EXPECT_TRUE(at_load || at_start) << d.stderr_text() << t;
    EXPECT_EQ(t.find("Started kestal-stream server"), std::string::npos) << t;
    // Tried while the daemon still runs, as a failed connection after its exit would prove
    // nothing. EXPECT rather than ASSERT lets the test go on to close the descriptor and stop the
    // daemon.
    int fd = kt::connect_local(port);
    EXPECT_LT(fd, 0) << "something listens on the wrapped-round port";
    if (fd >= 0)
        close(fd);
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}
#endif

} // namespace
