// What a new user meets first: the long switches and a configuration file named with
// -c that cannot be read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

TEST(FirstRun, LongSwitchesAnswerAndExitZero)
{
    struct Case {
        const char* arg;
        const char* starts;
        const char* contains;
    } cases[] = {
        {"--help", "kestal Version ", "\nusage:\tkestal [options]\n"},
        {"--version", "kestal Version ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        kt::TempDir dir;
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {c.arg}));
        EXPECT_EQ(d.wait_exit(5s), 0);
        std::string out = d.stdout_text();
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
        if (c.contains) {
            EXPECT_NE(out.find(c.contains), std::string::npos) << out;
        }
    }
}

// Without the mend the daemon logged the missing file and ran on its defaults.
TEST(FirstRun, UnreadableFileNamedWithDashCIsAnError)
{
    kt::TempDir dir;
    kt::write_file(dir.file("kestal.conf"), "framerate 5\n"); // must not be tried instead
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("missing.conf")}));
    EXPECT_EQ(d.wait_exit(5s), 1);
    std::string err = d.stderr_text();
    EXPECT_NE(err.find("Configfile " + dir.file("missing.conf") + " given with -c cannot be read"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Processing thread 0"), std::string::npos) << err;
}

} // namespace
