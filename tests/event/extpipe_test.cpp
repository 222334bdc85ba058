// The external pipe through a real shell command: every frame reaches the command whole
// and in order, the file events carry the pipe's file name, and a command that goes
// away early costs the camera nothing (this test program keeps SIGPIPE's default
// action, so a write that raised it would end the test).
#include <gtest/gtest.h>

#include <signal.h>

#include "event/event.h"
#include "event/extpipe.h"
#include "event_fixture.h"
#include "movie_fixture.h"
#include "test_util.h"

using evt::camera;
using evt::lines_of;
using namespace std::chrono_literals;

namespace {

struct ExtPipe : ::testing::Test {
    kt::TempDir dir;
    camera cam{640, 480};
    std::string files = dir.file("files");

    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); // a write that raised it would end the test
        cam.set(cam.cnt->conf.filepath, dir.file("movies").c_str());
        cam.set(cam.cnt->conf.moviepath, "ev%v");
        cam.cnt->conf.useextpipe = 1;
        cam.set(cam.cnt->conf.on_movie_start, ("echo start %n %f >> " + files).c_str());
        cam.set(cam.cnt->conf.on_movie_end, ("echo end %n %f >> " + files).c_str());
    }
    void start(const std::string& command)
    {
        cam.set(cam.cnt->conf.extpipe, command.c_str());
        event(cam.cnt, EVENT_FIRSTMOTION, cam.pixels.data(), nullptr, nullptr,
              &cam.frame.timestamp_tm);
    }
    void put(int seed)
    {
        cam.fill(seed);
        event(cam.cnt, seed % 2 ? EVENT_IMAGE_DETECTED : EVENT_FFMPEG_PUT, cam.pixels.data(),
              nullptr, nullptr, &cam.frame.timestamp_tm);
    }
    void end() { event(cam.cnt, EVENT_ENDMOTION, nullptr, nullptr, nullptr, nullptr); }
    std::vector<std::string> file_events()
    {
        kt::wait_for([&] { return kt::file_exists(files) && lines_of(files).size() >= 2; }, 5s);
        return lines_of(files);
    }
};

TEST_F(ExtPipe, EveryFrameReachesTheCommandWholeAndInOrder)
{
    // %f is the pipe's file name without an extension; the command adds its own.
    start("cat > %f.raw");
    const std::string name = dir.file("movies/ev01");
    ASSERT_TRUE(cam.cnt->extpipe_open);
    EXPECT_STREQ(cam.cnt->extpipefilename, name.c_str());
    EXPECT_FALSE(kt::file_exists(name)) << "the access check leaves no file behind";
    std::vector<unsigned char> expected;
    for (int seed = 1; seed <= 4; seed++) {
        put(seed);
        expected.insert(expected.end(), cam.pixels.begin(), cam.pixels.end());
    }
    end();
    EXPECT_FALSE(cam.cnt->extpipe_open);
    EXPECT_EQ(cam.cnt->extpipe, nullptr);
    // The command has ended when the event end returns: its output is complete.
    std::vector<unsigned char> got = evt::read_bytes(name + ".raw");
    EXPECT_EQ(got.size(), 4u * 460800u);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));

    // Frames after the event's end go nowhere; the next event gets a pipe of its own.
    put(5);
    cam.cnt->event_nr = 2;
    start("cat > %f.raw");
    put(6);
    end();
    EXPECT_EQ(evt::read_bytes(dir.file("movies/ev02.raw")).size(), 460800u);
}

TEST_F(ExtPipe, ACommandThatEndsAtOnceCostsTheCameraNothing)
{
    start("exit 0");
    ASSERT_TRUE(cam.cnt->extpipe_open);
    // Let the command go first, so that the writes below meet a closed pipe.
    ASSERT_TRUE(kt::wait_for([&] { return kill(cam.cnt->extpipe_pid, 0) != 0 ||
                                          kt::read_file("/proc/" +
                                                        std::to_string(cam.cnt->extpipe_pid) +
                                                        "/stat").find(") Z") != std::string::npos; },
                             5s));
    for (int seed = 1; seed <= 5; seed++)
        put(seed);
    EXPECT_EQ(cam.cnt->extpipe_errors, 5);
    end();
    EXPECT_FALSE(cam.cnt->extpipe_open);
    const std::string name = dir.file("movies/ev01");
    EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));
}

TEST_F(ExtPipe, ACommandThatStopsReadingHoldsTheCameraOnlyForAWhile)
{
    start("sleep 120");
    auto t0 = std::chrono::steady_clock::now();
    for (int seed = 1; seed <= 6; seed++)
        put(seed); // the pipe holds a few frames; then one wait, and no more writes
    EXPECT_TRUE(cam.cnt->extpipe_stalled);
    end(); // the command ignores the end of its input and is stopped
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(EXTPIPE_FRAME_SECONDS + EXTPIPE_END_SECONDS + 10));
    EXPECT_FALSE(cam.cnt->extpipe_open);
    const std::string name = dir.file("movies/ev01");
    EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));
}

TEST_F(ExtPipe, NoPipeWithoutAWritableTargetOrWhenSwitchedOff)
{
    cam.cnt->conf.useextpipe = 0;
    start("cat > %f.raw");
    EXPECT_FALSE(cam.cnt->extpipe_open);

    cam.cnt->conf.useextpipe = 1;
    kt::write_file(dir.file("plain"), "a file, not a folder");
    cam.set(cam.cnt->conf.filepath, dir.file("plain/sub").c_str());
    start("cat > %f.raw");
    EXPECT_FALSE(cam.cnt->extpipe_open);
    put(1); // nothing to write to, nothing to log per frame
    end();
    EXPECT_FALSE(kt::file_exists(files)) << "no file events for a pipe that never started";
}

// The daemon feeding a real encoder: the movie holds every frame handed to it.
TEST(ExtPipeDaemon, AnEncoderMakesAMovieOfEveryFrame)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated camera is not built";
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), files = dir.file("files");
    std::string target = dir.file("movies");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\noutput_pictures off\nuse_extpipe on\nlog_level 7\n"
                                      "extpipe tee %f.raw | ffmpeg -nostdin -v error -f rawvideo "
                                      "-pix_fmt yuv420p -s %wx%h -r %fps -i - -c:v mpeg4 -y %f.mkv\n"
                                      "target_dir " + target + "\nmovie_filename ev%v\n"
                                      "on_movie_start echo start %n %f >> " + files + "\n"
                                      "on_movie_end echo end %n %f >> " + files + "\n"));
    const std::string raw = target + "/ev01.raw";
    ASSERT_TRUE(kt::wait_for([&] { return evt::read_bytes(raw).size() >= 15u * 115200u; }, 20s))
        << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0) << kt::read_file(log);
    std::string text = kt::read_file(log);

    size_t bytes = evt::read_bytes(raw).size();
    EXPECT_EQ(bytes % 115200u, 0u) << "whole frames only";
    mt::probe_info p = mt::probe(target + "/ev01.mkv");
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ((size_t)p.frames, bytes / 115200u);
    EXPECT_NE(text.find("pipe: tee " + target + "/ev01.raw | ffmpeg"), std::string::npos) << text;
    EXPECT_NE(text.find("pclose return"), std::string::npos) << text;
    kt::wait_for([&] { return lines_of(files).size() >= 2; }, 5s); // commands run on their own
    EXPECT_EQ(lines_of(files), (std::vector<std::string>{"start 8 " + target + "/ev01",
                                                         "end 8 " + target + "/ev01"}));
}

} // namespace
