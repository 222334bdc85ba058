// The built daemon on the simulated capture device with a target folder that cannot be
// made, because a regular file stands in its place: every picture fails to open. The
// camera goes on, the failure is reported once a minute rather than at every frame, and
// pictures are written again by themselves once the folder can be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

TEST(UnwritableTargetDaemon, PictureFailuresAreReportedOnceAndWritingResumes)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string blocker = dir.file("blocker");
    kt::write_file(blocker, "a file where the folder should be");
    std::string target = blocker + "/pictures";
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    // An event a second gives the test its clock: the default log has no line per frame.
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                                "emulate_motion on\noutput_pictures on\n"
                                                "ffmpeg_output_movies off\nmax_movie_time 1\n"
                                                "target_dir " + target + "\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "End of event 3", 20s)) << kt::read_file(log);
    std::string text = kt::read_file(log);
    EXPECT_EQ(kt::occurrences(text, "Not a directory"), 1u) << text;
    EXPECT_NE(text.find("put_picture: Can't write picture to file " + target + "/"),
              std::string::npos) << text;
    EXPECT_NE(text.find("pictures are skipped until they can be written again"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("myfopen"), std::string::npos) << text;

    // The file goes: the folder is made and the pictures come back, with the count of
    // those skipped meanwhile.
    ASSERT_EQ(unlink(blocker.c_str()), 0);
    ASSERT_TRUE(kt::wait_for_text(log, "Writing pictures again", 10s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for([&] { return kt::count_files(target, ".jpg") >= 3; }, 10s));
    EXPECT_TRUE(d.running());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    text = kt::read_file(log);
    size_t at = text.find("Writing pictures again (");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::stoi(text.substr(at + 24)), 10) << text;
    EXPECT_EQ(kt::occurrences(text, "Thread exiting"), 1u) << "the camera was not restarted";
}

} // namespace
