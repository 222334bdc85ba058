// Every row of the codec table writes the container and codec it names, with the frames
// handed in at the event's frame rate; wrong names write nothing.
#include "movie_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps a few blocks of every encoder it opens until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

namespace {

struct codec_case {
    const char* option;
    const char* extension;
    const char* format; // part of ffprobe's format_name
    const char* codec;  // ffprobe's codec_name
};

const codec_case codec_cases[] = {
    {"mpeg4", ".avi", "avi", "mpeg4"},
    {"msmpeg4", ".avi", "avi", "msmpeg4v2"},
    {"swf", ".swf", "swf", "flv1"},
    {"flv", ".flv", "flv", "flv1"},
    {"ffv1", ".avi", "avi", "ffv1"},
    {"mov", ".mov", "mov", "h264"}, // the mov muxer's default with libx264 present
    {"ogg", ".ogg", "ogg", "theora"},
    {"mp4", ".mp4", "mp4", "h264"},
    {"mkv", ".mkv", "matroska", "h264"},
    {"hevc", ".mp4", "mp4", "hevc"},
};

void PrintTo(const codec_case& c, std::ostream* os) { *os << c.option; }

class CodecRow : public ::testing::TestWithParam<codec_case> {};

TEST_P(CodecRow, WritesContainerCodecSizeFramesAndRate)
{
    const codec_case& row = GetParam();
    mt::MovieCam cam(160, 120, false, row.option);
    cam.cnt->outputs.movie_fps = 12;
    cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
    ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
    std::string expected = cam.movies() + "/20270304-050607" + row.extension;
    EXPECT_EQ(std::string(cam.cnt->outputs.newfilename), expected);
    for (int i = 0; i < 30; i++)
        cam.put(i);
    cam.end_motion();
    EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr);
    EXPECT_EQ(cam.cnt->finish, 0u);

    mt::probe_info p = mt::probe(expected);
    ASSERT_TRUE(p.ok) << expected;
    EXPECT_NE(p.format.find(row.format), std::string::npos) << p.format;
    EXPECT_EQ(p.codec, row.codec);
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_EQ(p.frames, 30);
    EXPECT_EQ(p.rate, "12/1");
}

INSTANTIATE_TEST_SUITE_P(Table, CodecRow, ::testing::ValuesIn(codec_cases),
                         [](const auto& info) { return std::string(info.param.option); });

// Names are compared exactly: capitals and near misses are refused, nothing is written
// and the camera thread is asked to end.
TEST(MovieCodec, UnknownOrCapitalisedNameWritesNothing)
{
    for (const char* name : {"MKV", "Mpeg4", "h264", "mpeg4 ", "tlapse2"}) {
        mt::MovieCam cam(64, 48, false, name);
        cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
        EXPECT_EQ(cam.cnt->outputs.ffmpeg_output, nullptr);
        EXPECT_EQ(cam.cnt->finish, 1u);
        cam.put(1); // no movie: nothing happens
        cam.end_motion();
        EXPECT_TRUE(cam.files().empty()) << name;
        std::string log = cam.log();
        EXPECT_NE(log.find(std::string("ffmpeg_video_codec option value ") + name +
                           " is not supported"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("ffopen_open error creating (new) file"), std::string::npos);
    }
}

// MPEG-2 video takes only the rates its frame-rate codes can express (7 is not one): a
// rate it refuses goes through the fallback, which takes the first rate from 1 up that
// the codec opens with.
TEST(MovieCodec, RefusedFrameRateFallsBack)
{
    mt::MovieCam cam(64, 48);
    std::vector<unsigned char> img(64 * 48 * 3 / 2, 128);
    char name[4096];
    snprintf(name, sizeof(name), "%s/fallback", cam.dir.path.c_str());
    ffmpeg* ff = ffmpeg_open("swf", name, img.data(), img.data() + 64 * 48,
                             img.data() + 64 * 48 * 5 / 4, 64, 48, 7, 400000, 0,
                             TIMELAPSE_APPEND);
    ASSERT_NE(ff, nullptr) << cam.log();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ffmpeg_put_image(ff), 0);
    ffmpeg_close(ff);
    std::string log = cam.log();
    EXPECT_NE(log.find("Reported FPS Supported 24/1"), std::string::npos) << log;
    EXPECT_NE(log.find("Selected Output FPS 1\n"), std::string::npos) << log;
    mt::probe_info p = mt::probe(std::string(name));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.codec, "mpeg2video");
    EXPECT_EQ(p.frames, 5);
    EXPECT_EQ(p.rate, "1/1");
}

// Fixed quality: a higher ffmpeg_variable_bitrate gives a larger (better) movie.
TEST(MovieCodec, VariableBitrateSetsQuality)
{
    long sizes[2];
    int vbr[2] = {1, 100};
    for (int k = 0; k < 2; k++) {
        mt::MovieCam cam(160, 120);
        cam.cnt->conf.ffmpeg_vbr = vbr[k];
        cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
        for (int i = 0; i < 10; i++)
            cam.put(i);
        std::string path = cam.cnt->outputs.newfilename;
        cam.end_motion();
        sizes[k] = (long)kt::read_file(path).size();
        EXPECT_EQ(mt::probe(path).frames, 10);
    }
    EXPECT_LT(sizes[0] * 2, sizes[1]);
}

// Frames with capture times: a movie that keeps them (mp4, mkv) lasts as long as its
// frames took, through a pause and through frames coming faster than its rate (shown a
// little late, and left out beyond a second behind); a constant-rate kind (avi) plays
// them one after another at its rate.
TEST(MovieCodec, CaptureTimesSetTheTimingOfRealTimeKinds)
{
    // (seconds from the first frame) of each frame: 10 a second for 2 s, a pause of 3 s,
    // then 30 a second for 3 s
    std::vector<double> times;
    for (int i = 0; i < 20; i++)
        times.push_back(i * 0.1);
    for (int i = 0; i < 90; i++)
        times.push_back(5 + i / 30.0);
    // the frames took 8 s; those too fast for the rate of 10 end at most 1 s late
    const struct {
        const char* codec;
        const char* ext;
        double shortest, longest;
    } cases[] = {{"mp4", ".mp4", 8.0, 9.2}, {"mkv", ".mkv", 8.0, 9.2},
                 {"mpeg4", ".avi", 11.0, 11.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        mt::MovieCam cam(64, 48, false, c.codec);
        cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
        ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
        image_data e;
        e.image = cam.frame.data();
        cam.handed = &e; // the ring entry being handed on
        for (size_t i = 0; i < times.size(); i++) {
            e.timestamp_us = 1000000000LL + (int64_t)(times[i] * 1e6);
            cam.put((int)i);
        }
        cam.handed = nullptr;
        std::string path = cam.movies() + "/20270304-050607" + c.ext;
        cam.end_motion();
        std::string out;
        ASSERT_EQ(kt::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                      path + "'", &out), 0);
        const double duration = atof(out.c_str());
        EXPECT_GE(duration, c.shortest - 0.05) << cam.log();
        EXPECT_LE(duration, c.longest + 0.05) << cam.log();
        std::string errors;
        kt::run_command("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &errors);
        EXPECT_EQ(errors, "");
    }
}

// Threads of this process.
int process_threads()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    for (dirent* e; d && (e = readdir(d));)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

// movie_encoder_threads reaches the encoder: one thread (the option's default)
// encodes on the camera thread itself, more start threads of the encoder's own; the
// movie is whole either way.
TEST(MovieCodec, EncoderThreadsFollowTheOption)
{
    struct Case {
        int threads;
        bool adds_threads;
    };
    for (const Case c : {Case{1, false}, Case{3, true}}) {
        SCOPED_TRACE(c.threads);
        mt::MovieCam cam(320, 240, false, "mp4");
        cam.cnt->conf.movie_encoder_threads = c.threads;
        const int before = process_threads();
        cam.first_motion(mt::local_tm(2027, 3, 4, 5, 6, 7));
        ASSERT_NE(cam.cnt->outputs.ffmpeg_output, nullptr) << cam.log();
        for (int i = 0; i < 10; i++)
            cam.put(i);
        EXPECT_EQ(process_threads() > before, c.adds_threads);
        std::string path = cam.cnt->outputs.newfilename;
        cam.end_motion();
        EXPECT_EQ(mt::probe(path).frames, 10);
    }
}

} // namespace
