// What a new user meets first: the long switches and a configuration file named with
// -c that cannot be read.
#include <gtest/gtest.h>
#include <signal.h>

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

// Lines that do not do what they seem to are named with their file and line, or get one
// ERR line at start; before, an unknown option gave no place and the others were silent.
TEST(FirstRun, OptionsThatDoNothingAreReported)
{
    kt::TempDir dir;
    std::string conf = dir.file("k.conf");
    kt::write_file(conf, "framerat 5\ntext_left hello # my comment\ntext_right \"Cam #1\"\n"
                         "database_type sqlite3\ndatabase_busy_timeout 5\nvideodevice " +
                             dir.file("none") + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", conf, "-l", dir.file("log")}));
    ASSERT_TRUE(kt::wait_for([&] {
        return d.stderr_text().find("database_busy_timeout 5") != std::string::npos;
    }, 10s)) << d.stderr_text();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string err = d.stderr_text();
    for (const std::string& want :
         {"Unknown config option \"framerat\" (" + conf + " line 1)",
          conf + " line 2: the value of text_left holds \" #\"",
          std::string("[ERR] [ALL] conf_report_unserved: database_type sqlite3 (") + conf +
              ") is not served by this build",
          std::string("[ERR] [ALL] conf_report_unserved: database_busy_timeout 5 (") + conf +
              ") has no effect"})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    EXPECT_EQ(err.find("line 3: the value of text_right"), std::string::npos)
        << "a quoted value keeps its # without a warning";
}

} // namespace
