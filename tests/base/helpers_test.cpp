// Memory and file helpers: directory creation, the picture buffer pool across threads,
// and the fatal paths.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "base/logger.h"
#include "test_util.h"

namespace {

TEST(Helpers, MyfopenCreatesMissingDirectories)
{
    kt::TempDir dir;
    std::string path = dir.file("a/b/c/pic.jpg");
    FILE* f = myfopen(path.c_str(), "w", 1048576);
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    EXPECT_EQ(myfclose(f), 0);
    EXPECT_EQ(kt::read_file(path), "data");
    struct stat st;
    ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
}

TEST(Helpers, MyfopenFailureReturnsNone)
{
    kt::TempDir dir;
    kt::write_file(dir.file("plainfile"), "x");
    // A path below a plain file cannot be created, even by root.
    EXPECT_EQ(myfopen(dir.file("plainfile/sub/pic.jpg").c_str(), "w", 0), nullptr);
    EXPECT_EQ(create_path(dir.file("plainfile/sub/pic.jpg").c_str()), -1);
    EXPECT_EQ(create_path("nopath"), 0);
}

// A link in place of a file that is written (the log, a configuration written back):
// followed in a folder of the user's own, refused in one that every user may write to,
// where anyone could have planted it to have the daemon write into a file of its
// choice. Files read, and plain files in such a folder, open as before.
TEST(Helpers, MyfopenWritesThroughALinkOnlyInAFolderOfItsOwn)
{
    struct Case {
        const char* name;
        mode_t folder;
        bool link;
        const char* mode;
        bool opens;
    } cases[] = {
        {"link in a folder of its own", 0755, true, "a", true},
        {"link in a sticky folder every user may write to", 01777, true, "a", false},
        {"link in a folder every user may write to", 0777, true, "w", false},
        {"link read in a sticky folder", 01777, true, "r", true},
        {"file in a sticky folder", 01777, false, "a", true},
        {"new file in a sticky folder", 01777, false, "w", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        const std::string victim = dir.file("victim"), folder = dir.file("shared");
        kt::write_file(victim, "precious\n");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        const std::string name = folder + "/kestal.log";
        if (c.link)
            ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
        else if (c.mode[0] == 'a')
            kt::write_file(name, "old\n");
        FILE* f = myfopen(name.c_str(), c.mode, 0);
        EXPECT_EQ(f != nullptr, c.opens);
        if (!f) {
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(kt::read_file(victim), "precious\n");
            continue;
        }
        if (c.mode[0] != 'r')
            fputs("line\n", f);
        EXPECT_EQ(myfclose(f), 0);
        const std::string target = c.link ? victim : name;
        const std::string before = c.link ? "precious\n" : c.mode[0] == 'a' ? "old\n" : "";
        EXPECT_EQ(kt::read_file(target), c.mode[0] == 'r' ? before : before + "line\n");
    }
}

TEST(Helpers, BufferPoolSharedByThreads)
{
    kt::TempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                std::string p = dir.file("t" + std::to_string(t) + "-" + std::to_string(i));
                FILE* f = myfopen(p.c_str(), "w", 65536 + (i % 3) * 4096);
                ASSERT_NE(f, nullptr);
                std::string body(10000, char('a' + t));
                fwrite(body.data(), 1, body.size(), f);
                ASSERT_EQ(myfclose(f), 0);
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(kt::read_file(dir.file("t" + std::to_string(t) + "-49")),
                  std::string(10000, char('a' + t)));
}

TEST(Helpers, MyreallocToZeroFrees)
{
    void* p = mymalloc(10);
    EXPECT_EQ(myrealloc(p, 0, "test"), nullptr);
    char* q = (char*)mymalloc(16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(q[i], 0);
    free(q);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(HelpersDeathTest, ExhaustedMemoryEndsTheProcess)
{
    EXPECT_EXIT(mymalloc((size_t)1 << 62), ::testing::ExitedWithCode(1), "Could not allocate");
}
#endif

// Waits that end on the monotonic clock's deadline however often the condition is
// woken for something else, and at once when what they wait for comes true.
TEST(Helpers, CondMonotonicWaitsToItsDeadlineAndEndsWhenDone)
{
    pthread_mutex_t m;
    pthread_mutex_init(&m, nullptr);
    cond_monotonic cv;
    bool first_over = false; // guarded by m
    bool done = false;       // guarded by m
    bool quit = false;       // guarded by m
    std::thread waker([&] {
        // broadcasts that are not for the waiter while its first wait lasts, then the
        // one that its second wait waits for
        for (;;) {
            {
                mutex_hold g(&m);
                if (first_over)
                    break;
                cv.broadcast();
            }
            usleep(5000);
        }
        usleep(20000);
        mutex_hold g(&m);
        done = true;
        cv.broadcast();
        cv.wait(&m, [&] { return quit; }); // the untimed wait ends when told, too
    });
    auto since = [](const timespec& a) {
        timespec b;
        clock_gettime(CLOCK_MONOTONIC, &b);
        return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    };
    timespec t0;
    {
        clock_gettime(CLOCK_MONOTONIC, &t0);
        mutex_hold g(&m);
        EXPECT_FALSE(cv.wait_for(&m, 1, [&] { return done; }));
        first_over = true;
    }
    EXPECT_GE(since(t0), 0.99) << "woken for something else, the wait ended early";
    {
        clock_gettime(CLOCK_MONOTONIC, &t0);
        mutex_hold g(&m);
        EXPECT_TRUE(cv.wait_for(&m, 600, [&] { return done; }));
        quit = true;
        cv.broadcast();
    }
    EXPECT_LT(since(t0), 300.0) << "the wait did not end when it was done";
    waker.join();
    pthread_mutex_destroy(&m);
}

TEST(Helpers, UrlWithoutCredentials)
{
    char out[256];
    url_without_credentials("http://user:secret@cam.example:8080/x", out, sizeof(out));
    EXPECT_STREQ(out, "http://cam.example:8080/x");
    url_without_credentials("http://user:se/cr@et@cam:8080/x", out, sizeof(out));
    EXPECT_STREQ(out, "http://cam:8080/x");
    url_without_credentials("rtsp://cam/stream", out, sizeof(out));
    EXPECT_STREQ(out, "rtsp://cam/stream");
}

} // namespace

// Deadlines carry the milliseconds over into seconds, so that a wait never gets a
// nanosecond field the system refuses.
TEST(Helpers, MonotonicDeadlinesAreNormalised)
{
    for (long long ms : {0LL, 1LL, 999LL, 1000LL, 1500LL, 86400001LL}) {
        timespec before;
        clock_gettime(CLOCK_MONOTONIC, &before);
        timespec t = monotonic_after_ms(ms);
        EXPECT_GE(t.tv_nsec, 0) << ms;
        EXPECT_LT(t.tv_nsec, 1000000000L) << ms;
        long long ahead = (t.tv_sec - before.tv_sec) * 1000LL + (t.tv_nsec - before.tv_nsec) / 1000000;
        EXPECT_GE(ahead, ms) << ms;
        EXPECT_LE(ahead, ms + 1000) << ms; // the clock moved on a little between the reads
    }
}
