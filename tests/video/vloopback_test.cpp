// Loopback outputs: finding a free loopback input in a fake root (device class
// directory and the older driver's table file, chosen by the kernel release), and the
// failures of vid_startpipe. The real driver is tested in the qemu guest (vivid/).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/logger.h"
#include "test_util.h"
#include "video/vloopback.h"

namespace {

int open_fds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

struct LoopbackTest : ::testing::Test {
    kt::TempDir dir;
    std::string root = dir.file("root");
    std::string log_path = dir.file("loopback.log");

    void SetUp() override
    {
        set_logfile(log_path.c_str());
        set_log_level(INF);
        mkdir(root.c_str(), 0755);
        mkdir((root + "/dev").c_str(), 0755);
    }
    void TearDown() override
    {
        vloopback_set_root("", "");
        set_log_mode(LOG_TO_SYSLOG);
    }
    std::string log() const { return kt::read_file(log_path); }
    bool logged(const std::string& s) const { return log().find(s) != std::string::npos; }

    void mkdirs(const std::string& rel)
    {
        std::string p = root;
        size_t i = 0;
        while (i < rel.size()) {
            size_t j = rel.find('/', i);
            if (j == std::string::npos)
                j = rel.size();
            p += "/" + rel.substr(i, j - i);
            mkdir(p.c_str(), 0755);
            i = j + 1;
        }
    }
    // A class directory entry with its name file; `dev` also makes the device file.
    void entry(const std::string& node, const std::string& name, bool dev = true)
    {
        mkdirs("sys/class/video4linux/" + node);
        kt::write_file(root + "/sys/class/video4linux/" + node + "/name", name);
        if (dev)
            kt::write_file(root + "/dev/" + node, "");
    }
    void table(const std::string& text)
    {
        mkdirs("proc/video/vloopback");
        kt::write_file(root + "/proc/video/vloopback/vloopbacks", text);
    }
    // The device file opened, relative to the root; "" for none.
    std::string found(const std::string& release)
    {
        vloopback_set_root(root, release);
        std::string path;
        int fd = v4l_open_vidpipe(&path);
        if (fd < 0)
            return "";
        close(fd);
        return path.substr(root.size());
    }
};

TEST_F(LoopbackTest, ClassDirectoryGivesTheLowestLoopbackInput)
{
    // pairs 0 and 1 on video3 and video5, created in the other order; around them a
    // camera, an output side, a radio and names that only look alike
    entry("video5", "Video loopback 1 input\n");
    entry("video3", "Video loopback 0 input\n");
    entry("video0", "vivid-000-vid-cap\n");
    entry("video6", "Video loopback 0 output\n");
    entry("video8", "Video loopback x input\n");
    entry("video9", "Video loopback 3 inputs\n");
    entry("radio0", "Video loopback 0 input\n");
    EXPECT_EQ(found("6.1.0-59-amd64"), "/dev/video3");
    EXPECT_TRUE(logged("v4l_open_vidpipe: Opened " + root + "/dev/video3 as input")) << log();
    EXPECT_EQ(found("2.6.32"), "/dev/video3");
}

TEST_F(LoopbackTest, ClassDirectorySkipsAnInputThatDoesNotOpen)
{
    entry("video3", "Video loopback 0 input", false);
    entry("video5", "Video loopback 1 input\n");
    EXPECT_EQ(found("5.10.0"), "/dev/video5");
    unlink((root + "/dev/video5").c_str());
    EXPECT_EQ(found("5.10.0"), "");
}

TEST_F(LoopbackTest, TableFileGivesTheFirstFreeInput)
{
    table("vloopback 0.97\n"
          "pipe\tinput\tstatus\toutput\tstatus\n"
          "0\tvideo1\t+\tvideo2\t-\n"
          "1\t../etc\t-\tvideo9\t-\n"
          "\n"
          "2\tvideo3\t-\tvideo4\t-\n"
          "3\tvideo5\t-\tvideo6\t-\n");
    for (const char* d : {"video1", "video3", "video5"})
        kt::write_file(root + "/dev/" + d, "");
    EXPECT_EQ(found("2.4.20"), "/dev/video3");
    EXPECT_TRUE(logged("v4l_open_vidpipe: \tInput:  /dev/video3 \tOutput: /dev/video4")) << log();
}

TEST_F(LoopbackTest, KernelReleaseChoosesTheSource)
{
    // a class directory and a table file naming different devices
    entry("video3", "Video loopback 0 input\n");
    table("v\nheading\n0\tvideo7\t-\tvideo8\t-\n");
    kt::write_file(root + "/dev/video7", "");
    const struct {
        const char* release;
        const char* device;
    } cases[] = {
        {"2.6.18-smp", "/dev/video3"}, {"2.5.1", "/dev/video3"}, {"2.4.20", "/dev/video7"},
        {"2.0.36", "/dev/video7"},
        // the minor number compares as text
        {"2.10.1", "/dev/video7"},     {"3.2.0", "/dev/video3"}, {"6.1.0-59-amd64", "/dev/video3"},
        {"1.2.13", ""},                {"linux", ""},            {"", "/dev/video3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        // "" is the running kernel's release, 3 or later on any machine that builds this
        EXPECT_EQ(found(c.release), c.device);
    }
    EXPECT_TRUE(logged("v4l_open_vidpipe: Unable to decipher OS version")) << log();
}

TEST_F(LoopbackTest, MissingOrTruncatedTablesAreErrors)
{
    EXPECT_EQ(found("6.1.0"), "");
    EXPECT_TRUE(logged("v4l_open_vidpipe: Failed to open '" + root + "/sys/class/video4linux/'"))
        << log();
    EXPECT_EQ(found("2.4.0"), "");
    EXPECT_TRUE(logged("Failed to open '/proc/video/vloopback/vloopbacks'")) << log();
    table("");
    EXPECT_EQ(found("2.4.0"), "");
    EXPECT_TRUE(logged("Unable to read vloopback version")) << log();
    table("vloopback 0.97\n");
    EXPECT_EQ(found("2.4.0"), "");
    EXPECT_TRUE(logged("Unable to read vloopback explanation line")) << log();
}

TEST_F(LoopbackTest, StartpipeFailuresLeaveNothingOpen)
{
    int before = open_fds();
    std::string missing = dir.file("no-such-device");
    EXPECT_EQ(vid_startpipe(missing.c_str(), 640, 480, 15), -1);
    EXPECT_TRUE(logged("v4l_startpipe: Opening " + missing + " as input failed")) << log();

    // a file that is no video device: neither interface's requests work on it
    std::string plain = dir.file("plain");
    kt::write_file(plain, "");
    EXPECT_EQ(vid_startpipe(plain.c_str(), 640, 480, 15), -1);
    EXPECT_TRUE(logged("v4l_startpipe: Opened " + plain + " as input")) << log();
    EXPECT_TRUE(logged("v4l_startpipe: ioctl (VIDIOCGPICT)")) << log();

    // "-" without a free loopback input
    vloopback_set_root(root, "6.1.0");
    mkdirs("sys/class/video4linux");
    EXPECT_EQ(vid_startpipe("-", 640, 480, 1), -1);
    EXPECT_TRUE(logged("v4l_startpipe: Opening - as input failed")) << log();
    EXPECT_EQ(open_fds(), before);
}

} // namespace
