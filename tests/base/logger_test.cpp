// The logger's line formats, filters and cut, through a real log file.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/helpers.h"
#include "base/logger.h"
#include "test_util.h"

namespace {

// Points the logger at a fresh file and restores the defaults afterwards.
struct FileLog {
    kt::TempDir dir;
    FILE* f = nullptr;
    FileLog(unsigned int level, unsigned int type)
    {
        f = set_logfile(dir.file("log").c_str());
        set_log_level(level);
        set_log_type(type);
    }
    ~FileLog()
    {
        myfclose(f);
        set_log_mode(LOG_TO_SYSLOG);
        set_log_level(NTC);
        set_log_type(TYPE_ALL);
    }
    std::string text() const { return kt::read_file(dir.file("log")); }
};

TEST(Logger, LevelFilter)
{
    FileLog log(WRN, TYPE_ALL); // option value 5
    kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: error line", "t");
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: warning line", "t");
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: notice line", "t");
    kestal_log(DBG, TYPE_ALL, NO_ERRNO, "%s: debug line", "t");
    std::string t = log.text();
    EXPECT_NE(t.find("error line"), std::string::npos);
    EXPECT_NE(t.find("warning line"), std::string::npos);
    EXPECT_EQ(t.find("notice line"), std::string::npos);
    EXPECT_EQ(t.find("debug line"), std::string::npos);
}

TEST(Logger, TypeFilterDropsOtherTypesAndAll)
{
    FileLog log(ALL, get_log_type("network"));
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: net line", "t");
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: core line", "t");
    kestal_log(NTC, TYPE_VID, NO_ERRNO, "%s: video line", "t");
    std::string t = log.text();
    EXPECT_NE(t.find("[NET]"), std::string::npos);
    EXPECT_EQ(t.find("core line"), std::string::npos);
    EXPECT_EQ(t.find("video line"), std::string::npos);
}

TEST(Logger, FileModeLineFormat)
{
    FileLog log(NTC, TYPE_ALL);
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: hello %d", "caller", 7);
    std::string t = log.text();
    // "[0] [NTC] [EVT] [Mon DD HH:MM:SS] caller: hello 7\n": the thread never set a camera.
    ASSERT_GE(t.size(), 40u);
    EXPECT_EQ(t.substr(0, 16), "[0] [NTC] [EVT] ");
    EXPECT_EQ(t[16], '[');
    EXPECT_EQ(t.substr(32, 2), "] ");
    EXPECT_EQ(t.substr(34), "caller: hello 7\n");
}

TEST(Logger, ErrnoTextAndLongLinesAreCut)
{
    FileLog log(NTC, TYPE_ALL);
    errno = 0;
    FILE* f = fopen("/nonexistent-kestal/x", "r");
    EXPECT_EQ(f, nullptr);
    kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: open failed", "t");
    std::string huge(2000, 'x');
    kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: %s", "t", huge.c_str());
    errno = ENOENT;
    kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: %s", "t", huge.c_str());
    std::string t = log.text();
    size_t first = t.find('\n');
    EXPECT_NE(t.substr(0, first).find("open failed: No such file or directory"), std::string::npos);
    size_t second = t.find('\n', first + 1);
    EXPECT_EQ(second - first, 1023u); // 1022 characters and the newline fit the 1024 bytes
    std::string third = t.substr(second + 1);
    EXPECT_LE(third.size(), 1023u);
    // The error text is appended after a cut at 1014 characters, and cut itself.
    EXPECT_EQ(third.find(": No suc"), 1014u);
}

TEST(Logger, CameraNumberOfTheThread)
{
    FileLog log(NTC, TYPE_ALL);
    // The test program never created the key: every thread logs camera 0.
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: x", "t");
    EXPECT_EQ(log.text().substr(0, 4), "[0] ");
}

TEST(Logger, TypeNames)
{
    EXPECT_EQ(get_log_type("net"), (unsigned)TYPE_NET);
    EXPECT_EQ(get_log_type("NETWORK"), (unsigned)TYPE_NET);
    EXPECT_EQ(get_log_type("all"), (unsigned)TYPE_ALL);
    EXPECT_EQ(get_log_type("xyz"), 0u);
    EXPECT_STREQ(get_log_level_str(DBG), "DBG");
    EXPECT_STREQ(get_log_type_str(TYPE_STR), "STR");
}

// Under systemd, standard error may be the journal's stream: the line then goes there
// alone (not to syslog as well, or the journal shows it twice), with its level as the
// journal's "<N>" priority prefix. Standard error is pointed at a file for the test.
TEST(Logger, JournalStreamGetsThePriorityPrefix)
{
    kt::TempDir dir;
    const std::string path = dir.file("stderr");
    kt::Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(out.fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(out.fd, &st), 0);
    const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

    struct Case {
        const char* name;
        std::string value; // JOURNAL_STREAM, "-" for unset
        bool journal;
    };
    const Case cases[] = {
        {"unset", "-", false},
        {"empty", "", false},
        {"this file", self, true},
        {"another inode", other, false},
        {"trailing text", self + "x", false},
        {"not numbers", "journal", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* value = c.value == "-" ? nullptr : c.value.c_str();
        EXPECT_EQ(log_stream_is_journal(value, out.fd), c.journal);

        ASSERT_EQ(ftruncate(out.fd, 0), 0);
        ASSERT_EQ(lseek(out.fd, 0, SEEK_SET), 0);
        int saved = dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        dup2(out.fd, STDERR_FILENO);
        if (value)
            setenv("JOURNAL_STREAM", value, 1);
        else
            unsetenv("JOURNAL_STREAM");
        kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: line", "t");
        unsetenv("JOURNAL_STREAM");
        dup2(saved, STDERR_FILENO);
        close(saved);
        EXPECT_EQ(kt::read_file(path),
                  std::string(c.journal ? "<3>" : "") + "[0] [ERR] [ALL] t: line\n");
    }
}

} // namespace
