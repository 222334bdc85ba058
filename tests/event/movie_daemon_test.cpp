// The built daemon on the simulated capture device, with emulated motion: SIGTERM in
// the middle of an event leaves a finished, playable movie and time-lapse movie. And
// on network cameras that pause: a movie after the pause plays in real time.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "jpeg_encode.h"
#include "movie_fixture.h"
#include "test_server.h"

using namespace std::chrono_literals;

namespace {

TEST(MovieDaemon, SigtermDuringEventLeavesPlayableMovies)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\noutput_pictures off\nffmpeg_output_movies on\n"
                                      "ffmpeg_video_codec mp4\nffmpeg_timelapse 1\nlog_level 7\n"
                                      "target_dir " + dir.file("movies") + "\n"
                                      "movie_filename ev%v\ntimelapse_filename tl\n"
                                      "on_movie_start echo start %n %f >> " + dir.file("files.txt") + "\n"
                                      "on_movie_end echo end %n %f >> " + dir.file("files.txt") + "\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 15s)) << kt::read_file(log);
    std::this_thread::sleep_for(1500ms);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string text = kt::read_file(log);

    // The rate the event's movie was opened with (the time-lapse movie's comes first).
    std::smatch m;
    std::string fps = "?";
    size_t opened = text.find("event_new_video FPS");
    std::string after = opened == std::string::npos ? "" : text.substr(opened);
    if (std::regex_search(after, m, std::regex("Selected Output FPS ([0-9]+)")))
        fps = std::string(m[1]) + "/1";
    mt::probe_info p = mt::probe(dir.file("movies/ev01.mp4"));
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
    EXPECT_GE(p.frames, 5);
    EXPECT_EQ(p.rate, fps) << text;
    std::string errors;
    EXPECT_EQ(kt::run_command("ffmpeg -nostdin -v error -i '" + dir.file("movies/ev01.mp4") +
                                  "' -f null - 2>&1",
                              &errors),
              0);
    EXPECT_EQ(errors, "");

    mt::probe_info tl = mt::probe(dir.file("movies/tl.avi"));
    ASSERT_TRUE(tl.ok) << text;
    EXPECT_GE(tl.frames, 1);
    EXPECT_NE(text.find("Selected Output FPS"), std::string::npos);

    // Opening and closing raised the file events with the file types.
    std::string files = dir.file("files.txt");
    for (const std::string& line :
         {"start 8 " + dir.file("movies/ev01.mp4"), "end 8 " + dir.file("movies/ev01.mp4"),
          "start 32 " + dir.file("movies/tl.avi"), "end 32 " + dir.file("movies/tl.avi")})
        EXPECT_TRUE(kt::wait_for_text(files, line + "\n", 5s)) << line << "\n"
                                                              << kt::read_file(files);

    // The finished movie, written in fragments, plays in a browser: Chromium knows its
    // length and can play it through.
    if (kt::run_command("command -v chromium > /dev/null") == 0) {
        kt::write_file(dir.file("movies/page.html"),
                       "<html><body><video id=v src='ev01.mp4' muted></video><script>"
                       "var v=document.getElementById('v');"
                       "v.addEventListener('loadedmetadata',function(){document.title='META '+"
                       "Math.round(v.duration)+' '+v.videoWidth;});"
                       "v.addEventListener('canplaythrough',function(){document.title+=' PLAYS';});"
                       "v.addEventListener('error',function(){document.title='ERROR';});"
                       "</script></body></html>");
        std::string dom = kt::dom_until(
            "timeout 60 chromium --headless --disable-gpu --no-sandbox "
            "--disable-background-networking --no-first-run "
            "--allow-file-access-from-files --user-data-dir=" + dir.file("chrome") +
                " --virtual-time-budget=5000 --dump-dom file://" + dir.file("movies/page.html") +
                " 2>/dev/null",
            " PLAYS</title>");
        EXPECT_NE(dom.find("<title>META "), std::string::npos) << dom;
        EXPECT_NE(dom.find(" 320 PLAYS</title>"), std::string::npos) << dom;
    }
}

// A codec the daemon cannot write is reported once, where the file is read, with the
// accepted values; events then go on with the default codec and the camera is not
// restarted after each event.
TEST(MovieDaemon, UnusableCodecIsRefusedWithTheAcceptedValues)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                      "emulate_motion on\nffmpeg_output_movies on\n"
                                      "ffmpeg_video_codec h264\nevent_gap 1\nlog_level 7\n"
                                      "target_dir " + dir.file("out") + "\n"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 15s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for_text(log, "File of type 1 saved to", 15s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    std::string text = kt::read_file(log);
    EXPECT_NE(d.stderr_text().find("ffmpeg_video_codec: unknown value \"h264\" (one of mpeg4, "
                                   "msmpeg4, swf, flv, ffv1, mov, ogg, mp4, mkv, hevc)"),
              std::string::npos)
        << d.stderr_text();
    EXPECT_EQ(text.find("ffopen_open error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Thread 1 started", text.find("Thread 1 started") + 1), std::string::npos)
        << "the camera was restarted:\n" << text;
}

// SIGKILL in the middle of an event: the MP4 movie plays up to its last fragment, at
// most a second (one fragment) short of the frames handed to it, counted here by the
// pictures saved beside it.
TEST(MovieDaemon, KilledDuringEventLeavesAPlayableMovie)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    for (const char* codec : {"mp4", "mov"}) {
        SCOPED_TRACE(codec);
        kt::TempDir dir;
        std::string log = dir.file("kestal.log");
        kt::Daemon d;
        ASSERT_TRUE(d.start_on_simcam(dir.path,
                                      std::string(kt::SIMCAM_CONF) +
                                          "emulate_motion on\noutput_pictures on\n"
                                          "ffmpeg_output_movies on\nffmpeg_video_codec " + codec +
                                          "\ntarget_dir " + dir.file("out") +
                                          "\nmovie_filename ev%v\npicture_filename p%v-%q-%S\n",
                                      {"KESTAL_SIMCAM_FPS=10"}));
        ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 15s)) << kt::read_file(log);
        auto pictures = [&] {
            int n = 0;
            for (const std::string& f : kt::list_files(dir.file("out")))
                n += f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0;
            return n;
        };
        ASSERT_TRUE(kt::wait_for([&] { return pictures() >= 40; }, 30s)) << kt::read_file(log);
        d.signal(SIGKILL);
        d.wait_exit(10s);
        int saved = pictures();
        std::string movie = dir.file(std::string("out/ev01.") + codec);
        mt::probe_info p = mt::probe(movie);
        ASSERT_TRUE(p.ok) << "no player opens the movie";
        EXPECT_GE(p.frames, saved - 10 - 3) << saved << " pictures saved";
        std::string errors;
        EXPECT_EQ(kt::run_command("ffmpeg -nostdin -v error -i '" + movie + "' -f null - 2>&1",
                                  &errors),
                  0)
            << errors;
    }
}

// A network camera streaming 10 pictures a second, which says nothing for a few seconds
// and then comes back with motion: the movie of that event lasts as long as the motion
// did, whether its kind keeps capture times (mp4) or has a constant rate (avi), although
// the camera's rate measured during the pause was 2 frames a second.
TEST(MovieDaemon, AMovieAfterAPausePlaysInRealTime)
{
    const int w = 320, h = 240;
    auto picture = [&](int box_x) {
        std::vector<uint8_t> rgb((size_t)w * h * 3, 90);
        for (int y = 60; y < 180 && box_x >= 0; y++)
            for (int x = box_x; x < box_x + 80 && x < w; x++)
                for (int c = 0; c < 3; c++)
                    rgb[((size_t)y * w + x) * 3 + c] = 240;
        std::vector<uint8_t> j = kt::jpeg_encode_packed(rgb.data(), w, h, 3, JCS_RGB, 80);
        return std::string(j.begin(), j.end());
    };
    const std::string still = picture(-1);
    std::vector<std::string> moving;
    for (int x = 0; x + 80 <= w; x += 16)
        moving.push_back(picture(x));

    enum { STILL, PAUSE, MOTION };
    std::atomic<int> phase{STILL};
    auto camera = [&](int fd, const std::string&, const std::atomic<bool>& stop) {
        kt::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                         "boundary=kb\r\n\r\n");
        for (int n = 0; !stop; n++) {
            usleep(100000);
            int p = phase;
            if (p == PAUSE)
                continue;
            const std::string& jpeg = p == MOTION ? moving[n % moving.size()] : still;
            if (!kt::send_all(fd, "--kb\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                      std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n"))
                return;
        }
    };
    kt::TestServer cam1(camera), cam2(camera);
    kt::TempDir dir;
    std::string log = dir.file("kestal.log");
    kt::write_file(dir.file("cam1.conf"), "netcam_url http://127.0.0.1:" +
                                              std::to_string(cam1.port) + "/video\n"
                                              "ffmpeg_video_codec mp4\n");
    kt::write_file(dir.file("cam2.conf"), "netcam_url http://127.0.0.1:" +
                                              std::to_string(cam2.port) + "/video\n"
                                              "ffmpeg_video_codec mpeg4\n");
    kt::write_file(dir.file("kestal.conf"),
                   "width 320\nheight 240\nframerate 10\nthreshold 2000\nevent_gap 2\n"
                   "output_pictures off\nffmpeg_output_movies on\nmovie_filename c%t-ev%v\n"
                   "target_dir " + dir.file("out") + "\n"
                   "thread " + dir.file("cam1.conf") + "\nthread " + dir.file("cam2.conf") + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    // Past the start-up frames on a still scene; then the pause, and the motion.
    std::this_thread::sleep_for(4s);
    phase = PAUSE;
    std::this_thread::sleep_for(4s);
    phase = MOTION;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    phase = STILL;
    double motion = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(kt::wait_for([&] { return kt::occurrences(kt::read_file(log), "End of event 1") >= 2; },
                             15s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0);
    std::string text = kt::read_file(log);
    EXPECT_EQ(kt::occurrences(text, "starting event 1"), 2u) << text;

    for (const char* movie : {"out/c1-ev01.mp4", "out/c2-ev01.avi"}) {
        SCOPED_TRACE(movie);
        std::string out;
        ASSERT_EQ(kt::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                      dir.file(movie) + "'", &out), 0) << text;
        double duration = atof(out.c_str());
        EXPECT_NEAR(duration, motion, 1.5) << text;
        EXPECT_GE(mt::probe(dir.file(movie)).frames, 40);
    }
}

} // namespace
