// The order of handlers around movies, observed through the commands' log lines: the
// event start command, then the frame rate, then the movie's own start command; the
// event end command before the movie is closed and its end command runs.
#include <gtest/gtest.h>

#include "base/logger.h"
#include "event/event.h"
#include "event/ffmpeg.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;

namespace {

TEST(EventMovieOrder, CommandsAroundTheMovie)
{
    kt::TempDir dir;
    std::string log = dir.file("log");
    ASSERT_NE(set_logfile(log.c_str()), nullptr);
    set_log_level(DBG);
    ffmpeg_init();
    camera cam(320, 240);
    cam.set(cam.cnt->conf.filepath, dir.path.c_str());
    cam.cnt->conf.ffmpeg_output = 1;
    cam.cnt->outputs.new_img = 1;
    cam.cnt->lastrate = 10;
    cam.set(cam.cnt->conf.on_event_start, "true event-start");
    cam.set(cam.cnt->conf.on_event_end, "true event-end");
    cam.set(cam.cnt->conf.on_movie_start, "true movie-start %n");
    cam.set(cam.cnt->conf.on_movie_end, "true movie-end %n");
    cam.set(cam.cnt->conf.on_picture_save, "true picture %n");
    event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    for (int i = 0; i < 5; i++) {
        cam.frame.shot = i;
        cam.fill(i);
        event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    }
    event(cam.cnt, EVENT_ENDMOTION, &cam.frame, nullptr, nullptr, nullptr, &cam.frame.timestamp_tm);
    set_log_mode(LOG_TO_SYSLOG);
    set_log_level(NTC);

    std::string t = kt::read_file(log);
    auto at = [&](const std::string& s) {
        size_t p = t.find(s);
        EXPECT_NE(p, std::string::npos) << s << "\n" << t;
        return p;
    };
    size_t event_start = at("'true event-start'");
    size_t fps = at("event_new_video FPS 10");
    size_t movie_start = at("'true movie-start 8'");
    size_t picture = at("'true picture 1'");
    size_t event_end = at("'true event-end'");
    size_t movie_end = at("'true movie-end 8'");
    EXPECT_LT(event_start, fps);
    EXPECT_LT(fps, movie_start);
    EXPECT_LT(movie_start, picture);
    EXPECT_LT(event_end, movie_end);
    EXPECT_EQ(t.find("'true picture 8'"), std::string::npos); // no picture command for a movie
    EXPECT_EQ(t.find("'true movie-start 1'"), std::string::npos);
}

} // namespace
