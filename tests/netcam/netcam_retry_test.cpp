// Reconnect pacing and the bounded logging of repeated failures that every network
// camera kind shares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"
#include "netcam/netcam.h"
#include "netcam/netcam_retry.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::occurrences;

TEST(NetcamRetry, RepeatedFailureIsLoggedThreeTimesThenSummarised)
{
    kt::TempDir dir;
    std::string path = dir.file("kestal.log");
    set_logfile(path.c_str());
    set_log_level(NTC);
    netcam_log_limit lim;
    for (int i = 0; i < 10; i++) {
        netcam_log_limited(&lim, WRN, NO_ERRNO, "%s: camera said no (%d)", "reader", i);
        if (i % 2)
            netcam_log_limited(&lim, ERR, NO_ERRNO, "%s: other failure", "reader");
    }
    netcam_log_limited(&lim, DBG, NO_ERRNO, "%s: not shown at this level", "reader");
    std::string before = kt::read_file(path);
    netcam_log_flush(&lim);
    std::string text = kt::read_file(path);
    set_log_mode(LOG_TO_SYSLOG);

    // Each failure on its own: three lines in full, then one note that it is counted.
    EXPECT_EQ(occurrences(before, "reader: camera said no ("), 3u) << before;
    EXPECT_NE(before.find("reader: camera said no (2)"), std::string::npos);
    EXPECT_EQ(occurrences(before, "reader: other failure"), 3u) << before;
    EXPECT_EQ(occurrences(before, "reader: this failure keeps coming back"), 2u) << before;
    EXPECT_EQ(occurrences(before, "repeated"), 0u) << "nothing summarised before a minute";
    // The summary keeps the level, the count and the latest text.
    EXPECT_NE(text.find("[WRN] [NET]"), std::string::npos);
    EXPECT_NE(text.find("reader: repeated 7 more times in 1 s: camera said no (9)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("reader: repeated 2 more times in 1 s: other failure"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST(NetcamRetry, ReconnectsAreSpacedAndGiveWayAtTeardown)
{
    netcam_context* n = netcam_new_context(nullptr);
    netcam_retry rt;
    auto pause_ms = [&] {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(netcam_retry_pause(n, &rt), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    // The first attempt after a good period goes at once, the next ones wait longer.
    EXPECT_LT(pause_ms(), 100);
    long second = pause_ms();
    EXPECT_GE(second, 480);
    long third = pause_ms();
    EXPECT_GE(third, 980);
    EXPECT_LT(second, third);
    // A proven connection starts the schedule again.
    netcam_retry_reset(&rt);
    EXPECT_LT(pause_ms(), 100);

    // Teardown cuts a pause short.
    for (int i = 0; i < 5; i++)
        rt.failures++;
    std::thread stopper([n] {
        usleep(200000);
        pthread_mutex_lock(&n->mutex);
        n->finish = 1;
        pthread_cond_broadcast(&n->cap_cond);
        pthread_mutex_unlock(&n->mutex);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(netcam_retry_pause(n, &rt), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    stopper.join();
    EXPECT_EQ(netcam_sleep(n, 5000), -1);
    netcam_cleanup(n, 1);
}

} // namespace
