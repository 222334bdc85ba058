// Time-lapse movies: roll-over by mode on a clock the test sets, new files for the
// mpeg4 kind, appending across runs for the swf kind.
#include "movie_fixture.h"

namespace {

TEST(Timelapse, RolloverRuleByMode)
{
    struct tm sat22 = mt::local_tm(2027, 1, 30, 22, 0, 0); // Saturday
    struct tm sun0 = mt::local_tm(2027, 1, 31, 0, 0, 0);
    struct tm sun5 = mt::local_tm(2027, 1, 31, 5, 0, 0);
    struct tm mon0 = mt::local_tm(2027, 2, 1, 0, 0, 0); // Monday, first of the month
    struct tm tue0 = mt::local_tm(2027, 3, 2, 0, 0, 0);
    ASSERT_EQ(sun0.tm_wday, 0);
    ASSERT_EQ(mon0.tm_wday, 1);
    struct row {
        const char* mode;
        int sat22, sun0, sun5, mon0, tue0;
    } rows[] = {
        {"hourly", 1, 1, 1, 1, 1},        {"daily", 0, 1, 0, 1, 1},
        {"weekly-sunday", 0, 1, 0, 0, 0}, {"Weekly-Monday", 0, 0, 0, 1, 0},
        {"monthly", 0, 0, 0, 1, 0},       {"manual", 0, 0, 0, 0, 0},
        {"weekly", -1, -1, -1, -1, -1},   {"", -1, -1, -1, -1, -1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ffmpeg_timelapse_rollover(r.mode, &sat22), r.sat22) << r.mode;
        EXPECT_EQ(ffmpeg_timelapse_rollover(r.mode, &sun0), r.sun0) << r.mode;
        EXPECT_EQ(ffmpeg_timelapse_rollover(r.mode, &sun5), r.sun5) << r.mode;
        EXPECT_EQ(ffmpeg_timelapse_rollover(r.mode, &mon0), r.mon0) << r.mode;
        EXPECT_EQ(ffmpeg_timelapse_rollover(r.mode, &tue0), r.tue0) << r.mode;
    }
    EXPECT_EQ(ffmpeg_timelapse_rollover(nullptr, &sun0), -1);
}

// The frame loop's clock, hour by hour from Saturday 22:00 to Monday 02:00, with one
// time-lapse frame every 20 minutes: the files the modes leave behind, and every frame
// in one of them.
TEST(Timelapse, RolloverByModeOnSetClock)
{
    struct expect {
        const char* mode;
        std::vector<std::string> files;
    } cases[] = {
        {"daily", {"2027013022-tl.avi", "2027013100-tl.avi", "2027020100-tl.avi"}},
        {"weekly-sunday", {"2027013022-tl.avi", "2027013100-tl.avi"}},
        {"monthly", {"2027013022-tl.avi", "2027020100-tl.avi"}},
        {"manual", {"2027013022-tl.avi"}},
    };
    for (const expect& c : cases) {
        mt::MovieCam cam(64, 48, false, "mpeg4");
        mt::set_str(cam.cnt->conf.timepath, "%Y%m%d%H-tl");
        int frames = 0;
        for (int hour = 0; hour < 29; hour++) {
            for (int min = 0; min < 60; min += 20) {
                struct tm t = mt::local_tm(2027, 1, 30, 22 + hour, min, 0);
                if (min == 0 && ffmpeg_timelapse_rollover(c.mode, &t) == 1)
                    cam.timelapse_end(&t);
                cam.timelapse(t, frames++);
            }
        }
        cam.timelapse_end(nullptr);
        ASSERT_EQ(cam.files(), c.files) << c.mode;
        int total = 0;
        for (const std::string& f : c.files) {
            mt::probe_info p = mt::probe(cam.movies() + "/" + f);
            EXPECT_EQ(p.codec, "mpeg4");
            EXPECT_EQ(p.rate, "1/1");
            total += p.frames;
        }
        EXPECT_EQ(total, frames) << c.mode;
        EXPECT_EQ(cam.cnt->finish, 0u);
    }
}

TEST(Timelapse, HourlyMakesOneFilePerHour)
{
    mt::MovieCam cam(64, 48, false, "mp4"); // any codec but swf gives the mpeg4 kind
    mt::set_str(cam.cnt->conf.timepath, "%Y%m%d%H-tl");
    for (int hour = 0; hour < 5; hour++) {
        struct tm t = mt::local_tm(2027, 1, 31, 22 + hour, 0, 0);
        if (ffmpeg_timelapse_rollover("hourly", &t) == 1)
            cam.timelapse_end(&t);
        cam.timelapse(t, hour);
        cam.timelapse(t, hour + 1);
    }
    cam.timelapse_end(nullptr);
    EXPECT_EQ(cam.files().size(), 5u);
    EXPECT_EQ(mt::probe(cam.movies() + "/2027020102-tl.avi").frames, 2);
    EXPECT_NE(cam.log().find("Timelapse using mpeg4 codec."), std::string::npos);
}

// The mpeg4 kind writes a new file each time: one of the same name is replaced.
TEST(Timelapse, Mpeg4KindReplacesFileOfSameName)
{
    mt::MovieCam cam(64, 48, false, "mpeg4");
    struct tm t = mt::local_tm(2027, 1, 31, 10, 0, 0);
    for (int i = 0; i < 5; i++)
        cam.timelapse(t, i);
    cam.timelapse_end(&t);
    for (int i = 0; i < 3; i++)
        cam.timelapse(t, i);
    cam.timelapse_end(&t);
    EXPECT_EQ(mt::probe(cam.movies() + "/20270131-timelapse.avi").frames, 3);
}

// The swf kind across two runs on the same day: the second run appends to the file the
// first one wrote, without a second header, and the movie plays all frames.
TEST(Timelapse, SwfKindAppendsAcrossRuns)
{
    kt::TempDir shared;
    std::string path;
    std::string first_run;
    int frames = 0;
    for (int run = 0; run < 2; run++) {
        mt::MovieCam cam(64, 48, false, "swf");
        mt::set_str(cam.cnt->conf.filepath, shared.path.c_str());
        for (int i = 0; i < 5 + run * 2; i++)
            cam.timelapse(mt::local_tm(2027, 1, 31, 9 + run, i, 0), frames++);
        path = cam.cnt->outputs.timelapsefilename;
        cam.timelapse_end(nullptr);
        EXPECT_EQ(cam.cnt->finish, 0u);
        EXPECT_NE(cam.log().find("Events will be appended to file"), std::string::npos);
        if (run == 0)
            first_run = kt::read_file(path);
    }
    EXPECT_EQ(path, shared.path + "/20270131-timelapse.swf");
    std::string all = kt::read_file(path);
    ASSERT_GT(all.size(), first_run.size());
    EXPECT_EQ(all.compare(0, first_run.size(), first_run), 0);
    mt::probe_info p = mt::probe(path);
    EXPECT_EQ(p.codec, "mpeg2video");
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 48);
    EXPECT_EQ(p.frames, 12);
    EXPECT_EQ(p.rate, "24/1");
}

// A time-lapse movie that cannot be created asks the camera thread to end.
TEST(Timelapse, UncreatableFileFinishesCamera)
{
    mt::MovieCam cam;
    kt::write_file(cam.dir.file("plain"), "x");
    mt::set_str(cam.cnt->conf.filepath, cam.dir.file("plain/sub").c_str());
    int fds = mt::open_fds();
    cam.timelapse(mt::local_tm(2027, 1, 31, 10, 0, 0), 0);
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_timelapse, nullptr);
    EXPECT_EQ(cam.cnt->finish, 1u);
    EXPECT_EQ(mt::open_fds(), fds);
    EXPECT_NE(cam.log().find("ffopen_open error creating (timelapse) file"), std::string::npos);
}

} // namespace
