// The built daemon on the simulated capture device writing pictures and movies into a
// small file system that fills up and is freed again: the camera goes on, the failures
// are reported a bounded number of times, and recording starts again by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "movie_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using kt::occurrences;

TEST(DiskFullDaemon, RecordingStopsWhileFullAndStartsAgainWhenFreed)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string fs = dir.file("fs");
    kt::TmpfsMount small(fs, "2m");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(small.error);

    std::string log = dir.file("kestal.log");
    int port = kt::free_port();
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\noutput_pictures on\nffmpeg_output_movies on\n"
                                      "max_movie_time 2\nstream_port " + std::to_string(port) +
                                      "\nstream_maxrate 10\ntarget_dir " + fs + "\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 2", 20s)) << kt::read_file(log);

    // Fill the file system to the last byte.
    std::string filler = fs + "/filler";
    kt::run_command("dd if=/dev/zero of='" + filler + "' bs=64k 2>/dev/null");
    ASSERT_TRUE(kt::wait_for_text(log, "No space left on device: picture", 10s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for_text(log, "No space left on device: movie", 10s)) << kt::read_file(log);
    // A few more events go by on the full disk; the stream still serves pictures.
    std::string text = kt::read_file(log);
    size_t events = occurrences(text, "starting event");
    ASSERT_TRUE(kt::wait_for([&] { return occurrences(kt::read_file(log), "starting event") >= events + 2; }, 15s));
    std::string body;
    kt::run_command("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/", &body);
    EXPECT_GE(occurrences(body, "--BoundaryString\r\nContent-type: image/jpeg"), 3u);
    ASSERT_TRUE(d.running());

    // Free it: new pictures and a new complete movie appear without a restart.
    std::vector<std::string> before = kt::list_files(fs);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(kt::wait_for_text(log, "Writing pictures again", 10s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for_text(log, "Writing movies again", 10s)) << kt::read_file(log);
    size_t at = kt::read_file(log).find("Writing movies again");
    ASSERT_TRUE(kt::wait_for([&] { return kt::read_file(log).find("End of event", at) != std::string::npos; }, 10s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);

    std::set<std::string> old(before.begin(), before.end());
    int pictures = 0;
    std::string movie;
    for (const std::string& f : kt::list_files(fs)) {
        if (old.count(f))
            continue;
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0)
            pictures++;
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".avi") == 0 && movie.empty())
            movie = f;
    }
    text = kt::read_file(log);
    EXPECT_GE(pictures, 5) << text;
    ASSERT_FALSE(movie.empty()) << text;
    EXPECT_GE(mt::probe(fs + "/" + movie).frames, 5) << movie;

    // Reported once per kind (the test lasts well under a minute), never through the
    // encoder's or the JPEG library's own lines; no restart of the camera.
    EXPECT_EQ(occurrences(text, "No space left on device: picture"), 1u) << text;
    EXPECT_EQ(occurrences(text, "No space left on device: movie"), 1u) << text;
    EXPECT_EQ(occurrences(text, "[ERR] [ENC]"), 0u) << text;
    EXPECT_EQ(occurrences(text, "JPEG library error"), 0u) << text;
    EXPECT_EQ(occurrences(text, "Thread exiting"), 1u) << text;
}

// A disk that fills in the middle of a long event and is freed again: the movie cut short
// stays playable to its end, and the same event goes on recording in a new file of its
// own, with its own file events.
TEST(DiskFullDaemon, AMovieStoppedByAFullDiskGoesOnInTheSameEvent)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string fs = dir.file("fs");
    kt::TmpfsMount small(fs, "2m");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(small.error);

    std::string log = dir.file("kestal.log"), files = dir.file("files");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\noutput_pictures off\n"
                                      "log_level 7\n" // the per-file "saved to" lines
                                      "ffmpeg_output_movies on\nffmpeg_video_codec mp4\n"
                                      "movie_filename ev%v\ntarget_dir " + fs + "\n"
                                      "on_movie_start echo start %f >> " + files + "\n"
                                      "on_movie_end echo end %f >> " + files + "\n"));
    const std::string first = fs + "/ev01.mp4", second = fs + "/ev01-2.mp4";
    ASSERT_TRUE(kt::wait_for_text(log, "saved to: " + first, 20s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for([&] { return mt::probe(first).frames >= 10; }, 10s));

    std::string filler = fs + "/filler";
    kt::run_command("dd if=/dev/zero of='" + filler + "' bs=64k 2>/dev/null");
    ASSERT_TRUE(kt::wait_for_text(log, "No space left on device: movie", 10s)) << kt::read_file(log);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(kt::wait_for_text(log, "saved to: " + second, 10s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for([&] { return mt::probe(second).frames >= 10; }, 10s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);

    std::string text = kt::read_file(log);
    EXPECT_EQ(occurrences(text, "starting event"), 1u) << "one event all along\n" << text;
    EXPECT_EQ(kt::list_files(fs), (std::vector<std::string>{"ev01-2.mp4", "ev01.mp4"}));
    for (const std::string& movie : {first, second}) {
        std::string errors;
        kt::run_command("ffmpeg -nostdin -v error -i '" + movie + "' -f null - 2>&1", &errors);
        EXPECT_EQ(errors, "") << movie;
        EXPECT_GE(mt::probe(movie).frames, 5) << movie;
    }
    kt::wait_for([&] { return kt::occurrences(kt::read_file(files), "\n") >= 4; }, 5s);
    EXPECT_EQ(kt::read_file(files), "start " + first + "\nend " + first + "\nstart " + second +
                                        "\nend " + second + "\n");
    EXPECT_EQ(occurrences(text, "No space left on device: movie"), 1u) << text;
    EXPECT_EQ(occurrences(text, "[ERR] [ENC]"), 0u) << text;
}

} // namespace
