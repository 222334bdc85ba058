// The external pipe through a real shell command: every frame reaches the command whole
// and in order, the file events carry the pipe's file name, a command that stops
// reading or goes away early costs the camera nothing, and a command that cannot be
// started makes no file (this test program keeps SIGPIPE's default action, so a write
// that raised it would end the test).
#include <gtest/gtest.h>

#include <signal.h>

#include "base/logger.h"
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
    std::string log = dir.file("log");

    void SetUp() override
    {
        signal(SIGPIPE, SIG_DFL); // a write that raised it would end the test
        ASSERT_NE(set_logfile(log.c_str()), nullptr);
        set_log_level(DBG);
        cam.set(cam.cnt->conf.filepath, dir.file("movies").c_str());
        cam.set(cam.cnt->conf.moviepath, "ev%v");
        cam.cnt->conf.useextpipe = 1;
        cam.set(cam.cnt->conf.on_movie_start, ("echo start %n %f >> " + files).c_str());
        cam.set(cam.cnt->conf.on_movie_end, ("echo end %n %f >> " + files).c_str());
    }
    void TearDown() override
    {
        extpipe_finish(cam.cnt, &cam.frame);
        set_log_mode(LOG_TO_SYSLOG);
    }
    void start(const std::string& command)
    {
        cam.set(cam.cnt->conf.extpipe, command.c_str());
        event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr,
              &cam.frame.timestamp_tm);
    }
    void put(int seed)
    {
        cam.fill(seed);
        event(cam.cnt, seed % 2 ? EVENT_IMAGE_DETECTED : EVENT_FFMPEG_PUT, &cam.frame, cam.pixels.data(),
              nullptr, nullptr, &cam.frame.timestamp_tm);
    }
    void end() { event(cam.cnt, EVENT_ENDMOTION, &cam.frame, nullptr, nullptr, nullptr, nullptr); }
    // The frame loop's turns until every pipe's command has ended.
    bool settle(std::chrono::milliseconds timeout = 20s)
    {
        return kt::wait_for([&] {
            extpipe_poll(cam.cnt, &cam.frame);
            return extpipe_running(cam.cnt) == 0;
        }, timeout);
    }
    std::vector<std::string> file_events()
    {
        kt::wait_for([&] { return kt::file_exists(files) && lines_of(files).size() >= 2; }, 5s);
        return lines_of(files);
    }
    std::string log_text() { return kt::read_file(log); }
};

TEST_F(ExtPipe, EveryFrameReachesTheCommandWholeAndInOrder)
{
    // %f is the pipe's file name without an extension; the command adds its own.
    start("cat > %f.raw");
    const std::string name = dir.file("movies/ev01");
    ASSERT_TRUE(cam.cnt->outputs.extpipe_open);
    EXPECT_STREQ(cam.cnt->outputs.extpipefilename, name.c_str());
    EXPECT_FALSE(kt::file_exists(name)) << "the access check leaves no file behind";
    std::vector<unsigned char> expected;
    for (int seed = 1; seed <= 4; seed++) {
        put(seed);
        expected.insert(expected.end(), cam.pixels.begin(), cam.pixels.end());
    }
    end();
    EXPECT_FALSE(cam.cnt->outputs.extpipe_open);
    EXPECT_EQ(cam.cnt->outputs.extpipe, nullptr);
    ASSERT_TRUE(settle());
    // The command has ended when its file is closed: its output is complete.
    std::vector<unsigned char> got = evt::read_bytes(name + ".raw");
    EXPECT_EQ(got.size(), 4u * 460800u);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));
    EXPECT_NE(log_text().find("saved to: " + name), std::string::npos);

    // Frames after the event's end go nowhere; the next event gets a pipe of its own.
    put(5);
    cam.cnt->events.event_nr = 2;
    start("cat > %f.raw");
    put(6);
    end();
    ASSERT_TRUE(settle());
    EXPECT_EQ(evt::read_bytes(dir.file("movies/ev02.raw")).size(), 460800u);
}

// A command that ran gets its file opened and closed, however briefly it ran; one the
// shell could not start (not found, not executable) gets no file: no database row, no
// on_movie_start, no "saved to" line.
TEST_F(ExtPipe, OnlyACommandThatRanHasAFile)
{
    std::string script = dir.file("not-executable.sh");
    kt::write_file(script, "cat > /dev/null\n");
    const struct {
        std::string command;
        bool file;
    } cases[] = {
        {"exit 0", true},
        {"exit 3", true},
        {dir.file("no-such-encoder") + " -o %f.mkv", false},
        {script + " %f", false},
    };
    const std::string name = dir.file("movies/ev01");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        unlink(files.c_str());
        size_t log_at = log_text().size();
        start(c.command);
        ASSERT_TRUE(cam.cnt->outputs.extpipe_open);
        for (int seed = 1; seed <= 5; seed++)
            put(seed);
        end();
        ASSERT_TRUE(settle());
        std::string text = log_text().substr(log_at);
        if (c.file) {
            EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));
            EXPECT_NE(text.find("saved to: " + name), std::string::npos) << text;
            // The writes that met the closed pipe are counted, not logged one by one.
            EXPECT_LE(kt::occurrences(text, "Error writting in pipe"), 3u) << text;
        } else {
            EXPECT_EQ(text.find("saved to"), std::string::npos) << text;
            EXPECT_EQ(text.find("echo start"), std::string::npos) << text;
            EXPECT_NE(text.find("could not be started"), std::string::npos) << text;
        }
    }
}

// A command that takes nothing: the camera thread hands its frames on and goes on, the
// frames beyond the queue are dropped and counted (logged at the 1st, 2nd, 4th ... drop),
// and the event's end hands the pipe over; the command is stopped in the background.
TEST_F(ExtPipe, ACommandThatStopsReadingNeverHoldsTheCamera)
{
    start("sleep 120");
    auto t0 = std::chrono::steady_clock::now();
    for (int seed = 1; seed <= 100; seed++)
        put(seed);
    end();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, 3s) << "the camera waited for the command";
    EXPECT_FALSE(cam.cnt->outputs.extpipe_open);
    std::string text = log_text();
    size_t drops = kt::occurrences(text, "does not keep up");
    EXPECT_GE(drops, 3u) << text;
    EXPECT_LE(drops, 7u) << text; // at most log2(100) + 1 lines

    ASSERT_TRUE(settle(std::chrono::seconds(EXTPIPE_END_SECONDS + 3 * EXTPIPE_STOP_SECONDS)));
    const std::string name = dir.file("movies/ev01");
    EXPECT_EQ(file_events(), (std::vector<std::string>{"start 8 " + name, "end 8 " + name}));
    text = log_text();
    EXPECT_NE(text.find("did not end within 10 seconds of the event's end: stopped"),
              std::string::npos) << text;
    EXPECT_NE(text.find("frames of the event did not reach pipe " + name), std::string::npos)
        << text;
}

TEST_F(ExtPipe, NoPipeWithoutAWritableTargetOrWhenSwitchedOff)
{
    cam.cnt->conf.useextpipe = 0;
    start("cat > %f.raw");
    EXPECT_FALSE(cam.cnt->outputs.extpipe_open);

    cam.cnt->conf.useextpipe = 1;
    kt::write_file(dir.file("plain"), "a file, not a folder");
    cam.set(cam.cnt->conf.filepath, dir.file("plain/sub").c_str());
    start("cat > %f.raw");
    EXPECT_FALSE(cam.cnt->outputs.extpipe_open);
    put(1); // nothing to write to, nothing to log per frame
    end();
    EXPECT_TRUE(settle());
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

// The daemon with an encoder that takes nothing: the camera goes on at its pace, events
// end and start again on time, and a stop still ends the daemon, the stuck commands
// stopped on the way.
TEST(ExtPipeDaemon, AStuckEncoderDoesNotHoldTheCamera)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated camera is not built";
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\noutput_pictures off\nuse_extpipe on\n"
                                      "extpipe sleep 600\nmax_movie_time 1\n"
                                      "target_dir " + dir.file("movies") + "\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 20s)) << kt::read_file(log);
    // Each event lasts a second; a camera waiting for the pipe would take 15 s for one.
    EXPECT_TRUE(kt::wait_for_text(log, "starting event 5", 10s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(EXTPIPE_END_SECONDS + 3 * EXTPIPE_STOP_SECONDS + 5)),
              0) << kt::read_file(log);
    std::string text = kt::read_file(log);
    EXPECT_GE(kt::occurrences(text, "did not end within 10 seconds of the event's end: stopped"),
              4u) << text;
}

} // namespace
