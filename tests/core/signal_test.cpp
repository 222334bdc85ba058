// Signals sent to the running daemon at awkward moments: while the configuration is read,
// while everything is freed for a restart, and a stop that follows a reload.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// A main file with `cameras` thread files, each camera on a device that does not exist.
std::string write_cameras(const kt::TempDir& dir, int cameras)
{
    std::string main = "framerate 5\nwidth 64\nheight 48\nvideodevice " + dir.file("none") + "\n";
    for (int i = 1; i <= cameras; i++) {
        std::string name = dir.file("cam" + std::to_string(i) + ".conf");
        kt::write_file(name, "input " + std::to_string(i) + "\n");
        main += "thread " + name + "\n";
    }
    kt::write_file(dir.file("kestal.conf"), main);
    return dir.file("kestal.conf");
}

// Sends SIGUSR1 and SIGALRM to `pid` about every 20 microseconds until stopped.
struct SignalStorm {
    std::atomic<bool> stop{false};
    std::thread t;
    explicit SignalStorm(pid_t pid)
        : t([this, pid] {
              for (unsigned n = 0; !stop; n++) {
                  kill(pid, n % 2 ? SIGUSR1 : SIGALRM);
                  std::this_thread::sleep_for(20us);
              }
          })
    {
    }
    ~SignalStorm()
    {
        stop = true;
        t.join();
    }
};

// Requests that end events and take snapshots keep coming while the thread files are read,
// while the cameras start, and while a reload frees and rebuilds every context; then a
// stop. The process must neither crash nor hang.
TEST(Signals, StormDuringStartUpAndRestartNeverCrashes)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        kt::TempDir dir;
        std::string conf = write_cameras(dir, 30);
        std::string log = dir.file("kestal.log");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", conf, "-l", log}));
        // The handlers are in place once the first file is being read.
        ASSERT_TRUE(kt::wait_for_text(d.err_path, "Processing thread 0", 10s));
        {
            SignalStorm storm(d.pid);
            ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads", 20s));
        }
        if (round % 2) {
            // Requests to end events keep ending cameras alive: the storm starts once
            // they have ended, while everything is freed and read again.
            d.signal(SIGHUP);
            ASSERT_TRUE(kt::wait_for_text(log, "Threads finished", 20s));
            SignalStorm storm(d.pid);
            ASSERT_TRUE(kt::wait_for_text(log, "Kestal restarted", 30s));
        }
        ASSERT_TRUE(d.running());
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);
    }
}

// A stop arriving right at start-up: no camera is left running.
TEST(Signals, StopDuringStartUpEnds)
{
    kt::TempDir dir;
    std::string conf = write_cameras(dir, 30);
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", conf, "-l", dir.file("kestal.log")}));
    ASSERT_TRUE(kt::wait_for_text(d.err_path, "Processing thread 0", 10s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// A stop wins over a reload still under way, whatever step the reload has reached.
TEST(Signals, StopAfterReloadEndsTheProcess)
{
    struct Phase {
        const char* name;
        const char* wait_for; // log text after the SIGHUP before the SIGTERM; none: at once
    };
    const Phase phases[] = {
        {"at_once", nullptr},
        {"threads_finished", "Threads finished"},
        {"restart_pause", "Restarting kestal."},
        {"restarted", "Waiting for threads to finish"},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        kt::TempDir dir;
        std::string conf = write_cameras(dir, 1);
        std::string log = dir.file("kestal.log");
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", conf, "-l", log}));
        ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads", 10s));
        size_t before = kt::read_file(log).size();
        d.signal(SIGHUP);
        if (p.wait_for) {
            ASSERT_TRUE(kt::wait_for([&] {
                return kt::read_file(log).find(p.wait_for, before) != std::string::npos;
            }, 20s));
        }
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(15s), 0);
        EXPECT_NE(kt::read_file(log).find("Kestal terminating"), std::string::npos);
    }
}

} // namespace
