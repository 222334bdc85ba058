// Event and debug movies driven by the event steps: first motion to event end, grey
// cameras, filler frames, long events, paths, and faults on the way.
#include <sys/stat.h>

#include <chrono>

#include "movie_fixture.h"

using namespace std::chrono_literals;

namespace {

int count(const std::string& text, const std::string& needle)
{
    return (int)kt::occurrences(text, needle);
}

std::vector<std::string> evt_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = kt::read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

TEST(MovieEvent, EventAndDebugMovieFromFirstMotionToEnd)
{
    mt::MovieCam cam(64, 48, false, "mp4");
    cam.cnt->conf.ffmpeg_output_debug = 1;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr);
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output_debug, nullptr);
    EXPECT_EQ(cam.cnt->outputs.movie_last_shot, -1);
    for (int i = 0; i < 17; i++)
        cam.put(i);
    cam.end_motion();
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output_debug, nullptr);
    EXPECT_EQ(cam.files(), (std::vector<std::string>{"20270304-050607.mp4", "20270304-050607m.mp4"}));
    for (const char* f : {"/20270304-050607.mp4", "/20270304-050607m.mp4"}) {
        mt::probe_info p = mt::probe(cam.movies() + f);
        EXPECT_EQ(p.frames, 17) << f;
        EXPECT_EQ(p.rate, "10/1");
    }
    // The debug movie carries the motion image, not the camera picture.
    std::string yuv = mt::decode_yuv(cam.movies() + "/20270304-050607m.mp4");
    ASSERT_EQ(yuv.size(), 17u * 64 * 48 * 3 / 2);
    EXPECT_GT((unsigned char)yuv[64 * 48 * 3 / 2 + 31], 200); // motion image of frame 1: white
}

TEST(MovieEvent, EndWithoutMovieDoesNothing)
{
    mt::MovieCam cam;
    cam.end_motion();
    cam.put(0);
    EXPECT_EQ(cam.cnt->finish, 0u);
    EXPECT_TRUE(cam.files().empty());

    cam.cnt->conf.ffmpeg_output = 0;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr);
    EXPECT_TRUE(cam.files().empty());
}

// Grey cameras: the movies get constant neutral chroma from their own buffers, also with
// an event movie, a debug movie and a time-lapse movie open at once.
TEST(MovieEvent, GreyCameraHasNeutralChroma)
{
    const int w = 64, h = 48;
    mt::MovieCam cam(w, h, true, "ffv1");
    cam.cnt->conf.ffmpeg_output_debug = 1;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    struct tm t = mt::local_tm(2027, 3, 4, 5, 6, 7);
    cam.timelapse(t, 0);
    for (int i = 0; i < 6; i++)
        cam.put(i);
    cam.timelapse(t, 1);
    cam.end_motion();
    cam.timelapse(t, 2); // the time-lapse movie outlives the event's buffers
    cam.timelapse_end(&t);

    std::string movie = mt::decode_yuv(cam.movies() + "/20270304-050607.avi");
    ASSERT_EQ(movie.size(), 6u * w * h * 3 / 2);
    for (int f = 0; f < 6; f++) {
        const unsigned char* fr = (const unsigned char*)movie.data() + f * w * h * 3 / 2;
        cam.draw(f);
        EXPECT_EQ(memcmp(fr, cam.frame.data(), w * h), 0) << "luma of frame " << f;
        for (int i = w * h; i < w * h * 3 / 2; i++)
            ASSERT_EQ(fr[i], 128) << "frame " << f << " byte " << i;
    }
    std::string debug = mt::decode_yuv(cam.movies() + "/20270304-050607m.avi");
    ASSERT_EQ(debug.size(), 6u * w * h * 3 / 2);
    for (size_t i = w * h; i < (size_t)w * h * 3 / 2; i++)
        ASSERT_EQ((unsigned char)debug[i], 128);

    std::string tl = mt::decode_yuv(cam.movies() + "/20270304-timelapse.avi");
    ASSERT_EQ(tl.size(), 3u * w * h * 3 / 2);
    for (int f = 0; f < 3; f++)
        for (int i = w * h; i < w * h * 3 / 2; i++) {
            int c = (unsigned char)tl[f * w * h * 3 / 2 + i];
            ASSERT_NEAR(c, 128, 2) << "time-lapse frame " << f;
        }
}

// The ring repeats a frame while a second of the movie has fewer than movie_fps frames:
// with movie_fps 10 and frames 0 to 6 of a second handed on, the first frame of the next
// second goes in three extra times.
TEST(MovieEvent, DuplicateFramesFillEachSecond)
{
    mt::MovieCam cam(64, 48, false, "mpeg4");
    cam.cnt->conf.ffmpeg_duplicate_frames = 1;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    int handed = 0, n = 0;
    // shots per second as the ring hands them on
    for (int shots : {7, 10, 4, 8}) {
        for (int shot = 0; shot < shots; shot++) {
            cam.put(n, EVENT_IMAGE_DETECTED);
            handed++;
            if (shot == 0) {
                if (cam.cnt->outputs.movie_last_shot >= 0)
                    while (cam.cnt->outputs.movie_last_shot + 1 < cam.cnt->outputs.movie_fps) {
                        cam.put(n, EVENT_FFMPEG_PUT);
                        cam.cnt->outputs.movie_last_shot++;
                        handed++;
                    }
                cam.cnt->outputs.movie_last_shot = 0;
            } else if (shot == cam.cnt->outputs.movie_last_shot + 1) {
                cam.cnt->outputs.movie_last_shot = shot;
            }
            n++;
        }
    }
    std::string path = cam.cnt->outputs.newfilename;
    cam.end_motion();
    // 7 + (3 + 10) + (0 + 4) + (6 + 8)
    EXPECT_EQ(handed, 38);
    mt::probe_info p = mt::probe(path);
    EXPECT_EQ(p.frames, 38);
    EXPECT_EQ(p.rate, "10/1");
}

// An event cut at max_movie_time: the event steps end it and the next motion frame
// starts a new one, so two files, each with its own frames.
TEST(MovieEvent, MaxMovieTimeGivesTwoFiles)
{
    mt::MovieCam cam(64, 48, false, "mkv");
    cam.cnt->conf.max_movie_time = 3;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    for (int i = 0; i < 30; i++)
        cam.put(i);
    cam.end_motion();
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7 + 3));
    for (int i = 0; i < 12; i++)
        cam.put(i);
    cam.end_motion();
    ASSERT_EQ(cam.files(), (std::vector<std::string>{"20270304-050607.mkv", "20270304-050610.mkv"}));
    EXPECT_EQ(mt::probe(cam.movies() + "/20270304-050607.mkv").frames, 30);
    EXPECT_EQ(mt::probe(cam.movies() + "/20270304-050610.mkv").frames, 12);
}

// Missing day directories are created on first use; a 4092-character name keeps the
// extension within the buffer and fails cleanly.
TEST(MovieEvent, PathsCreatedAndLongNamesBounded)
{
    mt::MovieCam cam;
    mt::set_str(cam.cnt->conf.moviepath, "%Y/%m/%d/%H%M%S");
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    cam.put(1);
    cam.end_motion();
    EXPECT_EQ(cam.files(), std::vector<std::string>{"2027/03/04/050607.avi"});
    EXPECT_EQ(mt::probe(cam.movies() + "/2027/03/04/050607.avi").frames, 1);

    std::string longname(4200, 'x');
    mt::set_str(cam.cnt->conf.moviepath, longname.c_str());
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    std::string name = cam.cnt->outputs.newfilename;
    EXPECT_EQ(name.size(), 4095u);
    EXPECT_EQ(name.substr(name.size() - 4), ".avi");
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr);
    EXPECT_EQ(cam.cnt->finish, 1u);
}

// A movie path whose directory cannot be made: the messages, the thread asked to end,
// nothing left open.
TEST(MovieEvent, UncreatablePathFailsCleanly)
{
    mt::MovieCam cam;
    kt::write_file(cam.dir.file("plain"), "x");
    mt::set_str(cam.cnt->conf.filepath, cam.dir.file("plain/sub").c_str());
    cam.cnt->conf.ffmpeg_output_debug = 1;
    int fds = mt::open_fds();
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr);
    // not tried after the event movie failed
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output_debug, nullptr);
    EXPECT_EQ(cam.cnt->finish, 1u);
    EXPECT_EQ(mt::open_fds(), fds);
    std::string log = cam.log();
    EXPECT_NE(log.find("ffopen_open error creating (new) file [" + cam.dir.path +
                       "/plain/sub/20270304-050607.avi]"),
              std::string::npos)
        << log;
    EXPECT_EQ(count(log, "ffopen_open error creating (motion) file"), 0);
}

// A full disk during an event: the movie is closed with what it holds and reported
// once, the camera goes on, and the next movie is written once there is room.
TEST(MovieEvent, FullDiskClosesTheMovieAndTheNextIsWritten)
{
    mt::MovieCam cam(320, 240, false, "ffv1");
    std::string mnt = cam.movies();
    kt::TmpfsMount fs(mnt, "200k");
    if (!fs.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(fs.error);

    int fds = mt::open_fds();
    cam.cnt->restart = 1;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
    std::string full = cam.cnt->outputs.newfilename;
    unsigned seed = 1;
    int puts = 0;
    while (cam.cnt->outputs.ffmpeg_output && puts < 40) {
        for (unsigned char& b : cam.frame) // noise does not compress
            b = (unsigned char)(rand_r(&seed) >> 7);
        event_ffmpeg_put(cam.cnt, EVENT_IMAGE_DETECTED, nullptr, cam.frame.data(), nullptr, nullptr,
                         nullptr);
        puts++;
    }
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr) << "no write failed";
    EXPECT_EQ(cam.cnt->finish, 0u);
    EXPECT_EQ(cam.cnt->restart, 1u);
    // Further frames of the event and its end change nothing.
    event_ffmpeg_put(cam.cnt, EVENT_IMAGE_DETECTED, nullptr, cam.frame.data(), nullptr, nullptr, nullptr);
    cam.end_motion();
    EXPECT_EQ(mt::open_fds(), fds);
    std::string log = cam.log();
    EXPECT_NE(log.find("[ERR] [EVT]"), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device: movie " + full + " not written"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("[ERR] [ENC]"), std::string::npos) << log;
    EXPECT_EQ(count(log, "[ERR]"), 1) << log;

    // Room again: the next event's movie is complete.
    ASSERT_EQ(unlink(full.c_str()), 0);
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 7, 0));
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
    std::string next = cam.cnt->outputs.newfilename;
    for (int i = 0; i < 5; i++)
        cam.put(i);
    cam.end_motion();
    EXPECT_EQ(mt::probe(next).frames, 5) << cam.log();
    EXPECT_NE(cam.log().find("Writing movies again"), std::string::npos);
}

// The top-level boxes of an ISO media file, in order; "" at the end when the last box
// runs past the end of the file (a fragment cut short).
std::vector<std::string> mp4_boxes(const std::string& path)
{
    std::string b = kt::read_file(path);
    std::vector<std::string> boxes;
    size_t at = 0;
    while (at + 8 <= b.size()) {
        auto byte = [&](size_t i) { return (uint64_t)(unsigned char)b[at + i]; };
        uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = size << 8 | byte(i);
        }
        boxes.push_back(b.substr(at + 4, 4));
        if (size < 8 || at + size > b.size()) {
            boxes.push_back("");
            return boxes;
        }
        at += size;
    }
    if (at != b.size())
        boxes.push_back("");
    return boxes;
}

// A full disk in the middle of a fragmented movie: the movie is cut back to its last
// whole fragment, and once there is room the event goes on in a new file of its own
// (a part number after the event's name, a file event of its own).
TEST(MovieEvent, FullDiskCutsTheMovieToWholeFragmentsAndTheEventGoesOn)
{
    mt::MovieCam cam(320, 240, false, "mp4");
    std::string mnt = cam.movies();
    kt::TmpfsMount fs(mnt, "3m");
    if (!fs.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(fs.error);
    std::string filler = mnt + "/filler", starts = cam.dir.file("starts");
    kt::write_file(filler, std::string(1024 * 1024, 'x'));
    mt::set_str(cam.cnt->conf.on_movie_start, ("echo %f >> " + starts).c_str());

    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
    const std::string first = cam.cnt->outputs.newfilename;
    unsigned seed = 1;
    auto noise = [&] {
        for (unsigned char& b : cam.frame) // noise does not compress: fragments of ~1 MB
            b = (unsigned char)(rand_r(&seed) >> 7);
        event_ffmpeg_put(cam.cnt, EVENT_IMAGE_DETECTED, nullptr, cam.frame.data(), nullptr, nullptr,
                         nullptr);
    };
    for (int i = 0; i < 60 && cam.cnt->outputs.ffmpeg_output; i++)
        noise();
    ASSERT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr) << "no write failed";
    EXPECT_EQ(cam.cnt->finish, 0u);

    // What the file holds is whole: header, then moof + mdat pairs to its very end.
    std::vector<std::string> boxes = mp4_boxes(first);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes.back(), "mdat") << "the last fragment is cut short";
    std::string errors;
    kt::run_command("ffmpeg -nostdin -v error -i '" + first + "' -f null - 2>&1", &errors);
    EXPECT_EQ(errors, "");
    int kept = mt::probe(first).frames;
    EXPECT_GE(kept, 10);

    // Room again within the event: the next frames go into a second file of the event.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(kt::wait_for([&] {
        cam.put(0);
        return cam.cnt->outputs.ffmpeg_output != nullptr;
    }, 5s)) << cam.log();
    const std::string second = mnt + "/20270304-050607-2.mp4";
    EXPECT_EQ(cam.cnt->outputs.newfilename, second);
    for (int i = 1; i <= 5; i++)
        cam.put(i);
    cam.end_motion();
    EXPECT_EQ(mt::probe(second).frames, 6) << cam.log();
    EXPECT_EQ(mt::probe(first).frames, kept) << "the first file is left as it was";
    kt::wait_for([&] { return evt_lines(starts).size() >= 2; }, 5s); // commands run on their own
    EXPECT_EQ(evt_lines(starts), (std::vector<std::string>{first, second}));
    std::string log = cam.log();
    EXPECT_EQ(count(log, "No space left on device: movie"), 1) << log;
    EXPECT_NE(log.find("cut back to its last whole fragment"), std::string::npos) << log;
    EXPECT_NE(log.find("Writing movies again"), std::string::npos) << log;
}

// A full disk stops the time-lapse movie: it keeps what it wrote (no reopening over
// it, even once there is room) until its next period starts a new file.
TEST(MovieEvent, FullDiskStopsTheTimelapseUntilItsNextPeriod)
{
    mt::MovieCam cam(320, 240, false, "mpeg4");
    std::string mnt = cam.movies();
    kt::TmpfsMount fs(mnt, "200k");
    if (!fs.mounted)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(fs.error);
    mt::set_str(cam.cnt->conf.timepath, "%H-tl");
    std::string filler = mnt + "/filler";
    kt::write_file(filler, std::string(100 * 1024, 'x'));

    struct tm t = mt::local_tm(2027, 3, 4, 5, 0, 0);
    unsigned seed = 1;
    auto noise_frame = [&] {
        for (unsigned char& b : cam.frame)
            b = (unsigned char)(rand_r(&seed) >> 7);
        event_ffmpeg_timelapse(cam.cnt, EVENT_TIMELAPSE, nullptr, cam.frame.data(), nullptr, nullptr, &t);
    };
    noise_frame();
    ASSERT_NE(cam.cnt->outputs.ffmpeg_timelapse, nullptr) << cam.log();
    const std::string first = mnt + "/05-tl.avi";
    for (int i = 0; i < 60 && cam.cnt->outputs.ffmpeg_timelapse; i++)
        noise_frame();
    ASSERT_EQ(cam.cnt->outputs.ffmpeg_timelapse, nullptr) << "no write failed";
    EXPECT_EQ(cam.cnt->finish, 0u);
    struct stat kept;
    ASSERT_EQ(stat(first.c_str(), &kept), 0);

    // Room again, but the period is the same: nothing is written over the file.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    noise_frame();
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_timelapse, nullptr);
    struct stat now;
    ASSERT_EQ(stat(first.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, kept.st_size);

    // The next period starts a new file.
    t = mt::local_tm(2027, 3, 4, 6, 0, 0);
    cam.timelapse_end(&t);
    cam.timelapse(t, 1);
    cam.timelapse(t, 2);
    ASSERT_NE(cam.cnt->outputs.ffmpeg_timelapse, nullptr) << cam.log();
    cam.timelapse_end(&t);
    EXPECT_EQ(mt::probe(mnt + "/06-tl.avi").frames, 2) << cam.log();
    EXPECT_NE(cam.log().find("No space left on device: movie " + first), std::string::npos)
        << cam.log();
}

// The teardown raises EVENT_ENDMOTION with no time: the movie is finished and playable.
TEST(MovieEvent, TeardownCloseLeavesPlayableMovie)
{
    mt::MovieCam cam(64, 48, false, "mp4");
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    for (int i = 0; i < 9; i++)
        cam.put(i);
    std::string path = cam.cnt->outputs.newfilename;
    event_ffmpeg_closefile(cam.cnt, EVENT_ENDMOTION, nullptr, nullptr, nullptr, nullptr, nullptr);
    mt::probe_info p = mt::probe(path);
    EXPECT_EQ(p.frames, 9);
    EXPECT_EQ(p.codec, "h264");
}

} // namespace
