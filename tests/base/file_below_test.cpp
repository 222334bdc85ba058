// Files made below a target_dir: a planted link (to a file outside, to a folder outside,
// dangling) is never written through and is logged; taken names get a suffix; modes
// follow the umask; a file is replaced without touching what another link holds; the
// user's own links to the folder are followed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file_below.h"
#include "base/logger.h"
#include "test_util.h"

namespace {

struct Below : ::testing::Test {
    kt::TempDir dir;
    std::string top = dir.file("target");
    std::string outside = dir.file("outside");
    std::string secret = outside + "/secret";
    std::string log = dir.file("log");

    void SetUp() override
    {
        mkdir(top.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        kt::write_file(secret, "secret");
        chmod(secret.c_str(), 0600);
        ASSERT_NE(set_logfile(log.c_str()), nullptr);
        below_log_reset();
    }
    void TearDown() override { set_log_mode(LOG_TO_SYSLOG); }

    // What `outside` holds: its files and folders, and the secret's text.
    std::string outside_state()
    {
        std::string listing;
        kt::run_command("find '" + outside + "' | sort", &listing);
        return listing + kt::read_file(secret);
    }
};

TEST_F(Below, PlantedLinksAreNeverWrittenThrough)
{
    struct planted {
        const char* what;
        const char* link;   // below target
        std::string points; // where it points
        const char* file;   // the file then written, below target
    };
    const planted links[] = {
        {"the next name, to a file outside", "pic.jpg", secret, "pic.jpg"},
        {"the next name, dangling", "pic.jpg", outside + "/new.jpg", "pic.jpg"},
        {"a dated folder, to a folder outside", "2024", outside, "2024/pic.jpg"},
        {"a folder deeper down, dangling", "2024", outside + "/gone", "2024/05/pic.jpg"},
    };
    struct way {
        const char* name;
        int (*open)(const char* top, char* path, size_t size);
    };
    const way ways[] = {
        {"new", [](const char* t, char* p, size_t) { return below_open(t, p, BELOW_NEW); }},
        {"unique", [](const char* t, char* p, size_t n) { return below_create_unique(t, p, n); }},
        {"append", [](const char* t, char* p, size_t) { return below_open(t, p, BELOW_APPEND); }},
        {"replace", [](const char* t, char* p, size_t) { return below_open(t, p, BELOW_REPLACE); }},
    };
    const std::string before = outside_state();
    for (const planted& l : links) {
        for (const way& w : ways) {
            SCOPED_TRACE(std::string(l.what) + ", " + w.name);
            kt::run_command("rm -rf '" + top + "' && mkdir '" + top + "'");
            ASSERT_EQ(symlink(l.points.c_str(), (top + "/" + l.link).c_str()), 0);
            kt::write_file(log, "");
            below_log_reset();
            char path[4096];
            snprintf(path, sizeof path, "%s/%s", top.c_str(), l.file);
            int fd = w.open(top.c_str(), path, sizeof path);
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, ELOOP);
            if (fd >= 0)
                close(fd);
            EXPECT_EQ(outside_state(), before) << "something outside was touched";
            std::string text = kt::read_file(log);
            EXPECT_NE(text.find(top + "/" + l.link + " is a link - not followed, " + top + "/" +
                                l.file + " is skipped"),
                      std::string::npos)
                << text;
        }
    }
}

// A name made from a text set over the web control (%C in picture_filename) may hold
// "..": it never climbs out of the folder.
TEST_F(Below, NamesThatClimbOutOfTheFolderAreSkipped)
{
    const std::string before = outside_state();
    for (const char* name : {"../outside/pic.jpg", "a/../../outside/pic.jpg", "../../x.jpg"}) {
        SCOPED_TRACE(name);
        kt::write_file(log, "");
        below_log_reset();
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", top.c_str(), name);
        int fd = below_create_unique(top.c_str(), path, sizeof path);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EACCES);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(outside_state(), before) << "something outside was touched";
        EXPECT_NE(kt::read_file(log).find("climbs out of " + top), std::string::npos);
    }
}

TEST_F(Below, LinkComplaintsAreBounded)
{
    ASSERT_EQ(symlink(secret.c_str(), (top + "/pic.jpg").c_str()), 0);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(below_open(top.c_str(), (top + "/pic.jpg").c_str(), BELOW_NEW), -1);
    EXPECT_LE(kt::occurrences(kt::read_file(log), "is a link"), 6u);
}

TEST_F(Below, ModesFollowTheUmask)
{
    struct row {
        mode_t umask_, file, folder;
    };
    for (row r : {row{022, 0640, 0750}, row{077, 0600, 0700}, row{0, 0640, 0750}}) {
        mode_t old = umask(r.umask_);
        std::string path = top + "/m" + std::to_string(r.umask_) + "/pic.jpg";
        int fd = below_open(top.c_str(), path.c_str(), BELOW_NEW);
        umask(old);
        ASSERT_GE(fd, 0);
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.file) << "umask " << r.umask_;
        ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.folder) << "umask " << r.umask_;
    }
}

TEST_F(Below, TakenNamesGetTheFirstFreeSuffix)
{
    struct row {
        const char* taken;  // files already there
        const char* wanted;
        const char* got;
    };
    const row rows[] = {
        {"pic.jpg", "pic.jpg", "pic_1.jpg"},
        {"pic.jpg pic_1.jpg", "pic.jpg", "pic_2.jpg"},
        {"a.b/movie", "a.b/movie", "a.b/movie_1"},
        {".hidden", ".hidden", ".hidden_1"},
        {"", "fresh.jpg", "fresh.jpg"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wanted);
        kt::run_command("rm -rf '" + top + "' && mkdir -p '" + top + "/a.b'");
        std::string taken = r.taken;
        for (size_t at = 0; at < taken.size();) {
            size_t end = std::min(taken.find(' ', at), taken.size());
            kt::write_file(top + "/" + taken.substr(at, end - at), "theirs");
            at = end + 1;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", top.c_str(), r.wanted);
        int fd = below_create_unique(top.c_str(), path, sizeof path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "ours", 4), 4);
        close(fd);
        EXPECT_EQ(std::string(path), top + "/" + r.got);
        EXPECT_EQ(kt::read_file(path), "ours");
        if (*r.taken) {
            EXPECT_EQ(kt::read_file(top + "/" + r.wanted), "theirs");
        }
    }
    // Every name taken: nothing replaced, EEXIST.
    kt::write_file(top + "/full.jpg", "theirs");
    for (int n = 1; n <= FILE_BELOW_TRIES; n++)
        kt::write_file(top + "/full_" + std::to_string(n) + ".jpg", "theirs");
    char path[4096];
    snprintf(path, sizeof path, "%s/full.jpg", top.c_str());
    EXPECT_EQ(below_create_unique(top.c_str(), path, sizeof path), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(kt::read_file(log).find("are all taken - not saved"), std::string::npos);
}

// A file rewritten in place of its name gets a new inode, so a hard link planted under
// the name keeps what it held; appending refuses a file with another hard link.
TEST_F(Below, ReplaceAndAppendLeaveHardLinkedFilesAlone)
{
    std::string name = top + "/timelapse.avi";
    ASSERT_EQ(link(secret.c_str(), name.c_str()), 0);
    EXPECT_EQ(below_open(top.c_str(), name.c_str(), BELOW_APPEND), -1);
    EXPECT_EQ(errno, ELOOP);
    int fd = below_open(top.c_str(), name.c_str(), BELOW_REPLACE);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "movie", 5), 5);
    close(fd);
    EXPECT_EQ(kt::read_file(secret), "secret");
    EXPECT_EQ(kt::read_file(name), "movie");
    fd = below_open(top.c_str(), name.c_str(), BELOW_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "+more", 5), 5);
    close(fd);
    EXPECT_EQ(kt::read_file(name), "movie+more");
}

// The target_dir itself may be the user's link (to another disk), and is made when
// missing; only what lies below it is guarded.
TEST_F(Below, TheUsersOwnLinkToTheFolderIsFollowed)
{
    std::string disk = dir.file("disk");
    mkdir(disk.c_str(), 0755);
    std::string linked = dir.file("linked");
    ASSERT_EQ(symlink(disk.c_str(), linked.c_str()), 0);
    int fd = below_open(linked.c_str(), (linked + "/2024/pic.jpg").c_str(), BELOW_NEW);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(kt::file_exists(disk + "/2024/pic.jpg"));

    std::string missing = dir.file("new/target");
    fd = below_open(missing.c_str(), (missing + "/a/pic.jpg").c_str(), BELOW_NEW);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(kt::file_exists(missing + "/a/pic.jpg"));
    EXPECT_NE(kt::read_file(log).find("creating directory " + missing + "/a"),
              std::string::npos);
}

// The swap puts a file or link in place of whatever stands under the name, a planted
// link included, without writing through it.
TEST_F(Below, SwapReplacesALinkWithoutFollowingIt)
{
    std::string name = top + "/lastsnap.jpg";
    ASSERT_EQ(symlink(secret.c_str(), name.c_str()), 0);
    {
        below_swap s;
        int fd = below_swap_open(top.c_str(), name.c_str(), &s);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "picture", 7), 7);
        close(fd);
        ASSERT_EQ(below_swap_commit(&s), 0);
    }
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kt::read_file(name), "picture");
    EXPECT_EQ(kt::read_file(secret), "secret");
    {
        below_swap s;
        ASSERT_EQ(below_swap_symlink(top.c_str(), name.c_str(), "snaps/07.jpg", &s), 0);
        ASSERT_EQ(below_swap_commit(&s), 0);
    }
    char buf[64];
    ssize_t n = readlink(name.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "snaps/07.jpg");
    EXPECT_EQ(kt::list_files(top), std::vector<std::string>{"lastsnap.jpg"}) << "no temporary left";
}

} // namespace
