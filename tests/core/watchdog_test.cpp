// The watchdog with a camera thread that stops turning its loop: its set-up blocks on
// opening a mask file that is a pipe nobody writes to. The supervisor asks it to finish
// after 30 seconds, gives up on a graceful end after 90, and the signal it then sends
// every second frees the thread, which ends by itself and is started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

TEST(Watchdog, BlockedCameraIsFinishedThenFreedAndRestarted)
{
    kt::TempDir dir;
    std::string fifo = dir.file("mask.pgm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kt::write_file(dir.file("kestal.conf"), "videodevice " + dir.file("none") +
                                                "\nframerate 5\nmask_file " + fifo + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Thread 1 started", 10s));
    ASSERT_TRUE(kt::wait_for_text(
        log, "Thread 1 - Watchdog timeout, trying to do a graceful restart", 40s));
    ASSERT_TRUE(kt::wait_for_text(
        log, "Thread 1 - Watchdog timeout, did NOT restart graceful,killing it!", 70s));
    // Freed from the blocking open, the thread leaves by its normal way out and the
    // supervisor starts it again.
    ASSERT_TRUE(kt::wait_for_text(log, "Kestal thread 1 restart", 20s));
    std::string t = kt::read_file(log);
    EXPECT_NE(t.find("Thread exiting"), std::string::npos);
    EXPECT_NE(t.find("Error opening mask file " + fifo), std::string::npos);
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    // The restarted thread blocks again; the stop signal makes the supervisor wait for it,
    // so the process is ended by the fixture when it does not leave in time.
    d.wait_exit(5s);
}
