// The built daemon with movies by packet copy from GStreamer's RTSP server: H.264 with
// AAC audio and H.265, a recording stream beside a smaller detection stream that stalls
// and comes back, a reconnect inside an event and a SIGKILL, continuous segments over
// a run and under the target_dir bound, and a codec a movie cannot take. The movies
// are read back with ffprobe and ffmpeg, and played in Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../event/copy_fixture.h"
#include "netcam_peer.h"
#include "rtsp_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

std::string mp4s_in(const std::string& dir, const std::string& sub = "")
{
    std::vector<std::string> all = kt::list_files(dir + sub);
    std::string out;
    for (const std::string& f : all)
        if (f.size() > 4 && f.substr(f.size() - 4) == ".mp4")
            out += f + "\n";
    return out;
}

std::vector<std::string> movies(const std::string& dir)
{
    std::vector<std::string> out;
    for (const std::string& f : kt::list_files(dir))
        if (f.size() > 4 && f.substr(f.size() - 4) == ".mp4")
            out.push_back(dir + "/" + f);
    return out;
}

// A camera's configuration: detection off (a threshold no picture reaches) until the
// web control turns emulate_motion on, one pre-captured second and one of
// post-capture at ten frames a second, movies by packet copy.
std::string config(const std::string& url, const std::string& out, int control,
                   const std::string& more = "")
{
    return "netcam_url " + url + "\nwidth 640\nheight 480\nframerate 10\nthreshold 2000000\n"
           "pre_capture 10\npost_capture 10\nevent_gap 1\noutput_pictures off\n"
           "ffmpeg_output_movies on\nmovie_packet_copy on\nffmpeg_video_codec mp4\n"
           "webcontrol_port " + std::to_string(control) + "\nwebcontrol_localhost on\n"
           "log_level 7\ntarget_dir " + out + "\n" + more;
}

bool set_option(int control, const std::string& name, const std::string& value)
{
    std::string page;
    kt::run_command("curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(control) +
                        "/0/config/set?" + name + "=" + value + "'",
                    &page);
    return page.find("Done") != std::string::npos;
}

double metric(int control, const std::string& name)
{
    return nt::metric(nt::metrics_page(control), name);
}

void stop(kt::Daemon& d, const std::string& log)
{
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(20s), 0) << kt::read_file(log) << d.stderr_text();
}

// Chromium plays the movie to its end (tests/tools/chromium_play.py, over its
// DevTools pipe); its last frame is left in `shot` to be looked at.
void plays_in_chromium(const std::string& movie, const std::string& shot)
{
    if (kt::run_command("command -v chromium > /dev/null") != 0)
        return;
    std::string seen;
    kt::run_command("timeout 90 /usr/bin/python3 " + kt::source_dir() + "/tests/tools/chromium_play.py '" +
                        movie + "' '" + shot + "' 60 2>&1",
                    &seen);
    EXPECT_EQ(seen.substr(0, 14), "ENDED 640x480 ") << seen;
    EXPECT_TRUE(kt::file_exists(shot));
}

// An event's movie from an H.264 camera with AAC audio: the camera's own packets (no
// encoder opened), from the key frame before the first pre-captured frame to the last
// post-capture frame, the audio with it, timestamps from zero and only forward; it
// plays through in ffmpeg and in Chromium. About 15 seconds.
TEST(CopyDaemon, EventMovieOfH264AndAacIsTheCamerasOwn)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), out = dir.file("out");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--codec h264 --audio aac --rate 10"));
    const int control = kt::free_port();
    kt::write_file(dir.file("kestal.conf"),
                   config(srv.url(), out, control,
                          "output_pictures on\npicture_filename %v-%Y%m%d%H%M%S-%q\n"));
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    // the pre-captured second and the group of pictures before it are at hand
    ASSERT_TRUE(kt::wait_for([&] { return metric(control, "kestal_frames_captured_total") >= 30; }, 20s))
        << kt::read_file(log);
    ASSERT_TRUE(set_option(control, "emulate_motion", "on"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 10s)) << kt::read_file(log);
    const double at = metric(control, "kestal_frames_captured_total");
    ASSERT_TRUE(kt::wait_for([&] { return metric(control, "kestal_frames_captured_total") >= at + 20; }, 10s));
    ASSERT_TRUE(set_option(control, "emulate_motion", "off"));
    ASSERT_TRUE(kt::wait_for([&] { return metric(control, "kestal_movies_written_total") >= 1; }, 15s))
        << kt::read_file(log);
    stop(d, log);

    std::vector<std::string> files = movies(out);
    ASSERT_EQ(files.size(), 1u) << mp4s_in(out);
    ct::probed p = ct::probe(files[0]);
    ASSERT_TRUE(p.ok);
    const int v = p.stream_of("video"), a = p.stream_of("audio");
    ASSERT_GE(v, 0);
    EXPECT_EQ(p.codecs[v], "h264");
    EXPECT_EQ(p.tags[v], "avc1");
    EXPECT_EQ(p.width, 640);
    ASSERT_GE(a, 0);
    EXPECT_EQ(p.codecs[a], "aac");
    EXPECT_GT(p.frames(a), 20);
    ct::expect_clean_timestamps(p, files[0]);
    EXPECT_EQ(ct::decode_errors(files[0]), "");
    // Every frame handed on (each saved as a picture) is in it, and before them no more
    // than the group of pictures up to the first (ten frames), give or take the frame
    // that was being decoded when the camera took one.
    const int pictures = (int)kt::count_files(out, ".jpg");
    EXPECT_GE(pictures, 30); // a second before, two of motion, a second after
    EXPECT_GE(p.frames(v), pictures - 2);
    EXPECT_LE(p.frames(v), pictures + 10 + 2);
    std::string text = kt::read_file(log);
    EXPECT_EQ(text.find("Selected Output FPS"), std::string::npos) << "no encoder is opened";
    EXPECT_NE(text.find("File of type 8 saved to: " + files[0]), std::string::npos) << text;
    const char* build = getenv("KESTAL_BUILD_DIR");
    plays_in_chromium(files[0], std::string(build ? build : dir.path.c_str()) + "/copy-movie-h264.png");
}

// H.265 is copied and tagged hvc1, the tag browsers and Apple's players take; a
// video that a movie cannot take (VP8) is refused at camera start with its name, and
// that camera's movies are encoded. About 10 seconds each, side by side.
TEST(CopyDaemon, H265IsTaggedHvc1AndVp8IsEncodedInstead)
{
    struct codec_case {
        const char* codec;
        const char* movie_codec;
        const char* tag;
        bool copied;
    };
    const codec_case cases[] = {
        {"h265", "hevc", "hvc1", true},
        {"vp8", "h264", "avc1", false},
    };
    kt::TempDir dir;
    std::vector<std::unique_ptr<rt::RtspServer>> servers;
    std::vector<std::unique_ptr<kt::Daemon>> daemons;
    for (const codec_case& c : cases) {
        servers.push_back(std::make_unique<rt::RtspServer>());
        ASSERT_TRUE(servers.back()->start(std::string("--codec ") + c.codec + " --rate 10"));
        const std::string sub = dir.file(c.codec);
        mkdir(sub.c_str(), 0700);
        kt::write_file(sub + "/kestal.conf",
                       config(servers.back()->url(), sub + "/out", kt::free_port(),
                              "emulate_motion on\n"));
        daemons.push_back(std::make_unique<kt::Daemon>());
        ASSERT_TRUE(daemons.back()->start(sub, {"-n", "-c", sub + "/kestal.conf", "-l", sub + "/kestal.log"}));
    }
    for (size_t i = 0; i < daemons.size(); i++) {
        const std::string sub = dir.file(cases[i].codec), log = sub + "/kestal.log";
        ASSERT_TRUE(kt::wait_for_text(log, "File of type 8 saved to", 20s)) << kt::read_file(log);
        ASSERT_TRUE(kt::wait_for([&] { return kt::count_files(sub + "/out", ".mp4") > 0; }, 5s));
        sleep(3);
        stop(*daemons[i], log);
        std::vector<std::string> files = movies(sub + "/out");
        ASSERT_EQ(files.size(), 1u);
        ct::probed p = ct::probe(files[0]);
        ASSERT_TRUE(p.ok) << cases[i].codec;
        EXPECT_EQ(p.codecs[0], cases[i].movie_codec);
        EXPECT_EQ(p.tags[0], cases[i].tag);
        ct::expect_clean_timestamps(p, files[0]);
        EXPECT_EQ(ct::decode_errors(files[0]), "");
        std::string text = kt::read_file(log);
        const char* refused = "movie_packet_copy: the camera's video is vp8, which a movie by "
                              "packet copy cannot take (it takes H.264, H.265 and MJPEG) - this "
                              "camera's movies are encoded from its frames instead";
        EXPECT_EQ(text.find(refused) != std::string::npos, !cases[i].copied) << text;
        EXPECT_EQ(text.find("Selected Output FPS") == std::string::npos, cases[i].copied) << text;
    }
}

// A camera of two streams: the small one decoded for detection, the large one's
// packets copied into the movie. The recording stream stalls: its read is cut off, it
// is shown lost in the metrics and reconnects on its own, while the camera goes on
// detecting; its password never reaches the log. About 30 seconds.
TEST(CopyDaemon, RecordingStreamBesideTheDetectionStream)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), out = dir.file("out");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--size 320x240 --second-size 640x480 --rate 10"));
    rt::StallingRelay relay(srv.port);
    const std::string second = "rtsp://cam:Pw0rd@127.0.0.1:" + std::to_string(relay.port()) + "/second";
    const int control = kt::free_port();
    std::string conf = config(srv.url(), out, control, "netcam_record_url " + second + "\n");
    conf.replace(conf.find("width 640\nheight 480"), 20, "width 320\nheight 240");
    kt::write_file(dir.file("kestal.conf"), conf);
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    auto value = [&](const char* name) { return metric(control, name); };
    ASSERT_TRUE(kt::wait_for([&] { return value("kestal_recording_stream_up") == 1; }, 20s)) << kt::read_file(log);
    ASSERT_TRUE(kt::wait_for([&] { return value("kestal_frames_captured_total") >= 30; }, 20s));

    // An event: its movie is of the recording stream.
    ASSERT_TRUE(set_option(control, "emulate_motion", "on"));
    ASSERT_TRUE(kt::wait_for_text(log, "starting event 1", 10s)) << kt::read_file(log);
    sleep(2);
    ASSERT_TRUE(set_option(control, "emulate_motion", "off"));
    ASSERT_TRUE(kt::wait_for([&] { return value("kestal_movies_written_total") >= 1; }, 15s)) << kt::read_file(log);
    std::vector<std::string> files = movies(out);
    ASSERT_EQ(files.size(), 1u);
    ct::probed p = ct::probe(files[0]);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_GE(p.frames(0), 30);
    ct::expect_clean_timestamps(p, files[0]);

    // The recording stream stalls: the camera keeps detecting.
    relay.stall = true;
    const double frames = value("kestal_frames_captured_total");
    ASSERT_TRUE(kt::wait_for_text(log, "Recording stream lost", 20s)) << kt::read_file(log);
    EXPECT_GE(value("kestal_frames_captured_total"), frames + 50); // ten seconds of the stall
    ASSERT_TRUE(kt::wait_for([&] { return value("kestal_recording_stream_reconnects_total") >= 1; }, 10s));
    ASSERT_TRUE(kt::wait_for([&] { return value("kestal_recording_stream_up") == 1; }, 20s)) << kt::read_file(log);
    EXPECT_EQ(value("kestal_camera_reconnects_total"), 0); // the detection stream was never lost
    stop(d, log);
    std::string text = kt::read_file(log);
    EXPECT_NE(text.find("Reading the recording stream timed out for rtsp://127.0.0.1:" +
                        std::to_string(relay.port()) + "/second"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Recording stream lost"), std::string::npos);
    EXPECT_EQ(kt::occurrences(text, "Recording stream connected"), 2u);
    EXPECT_EQ(text.find("Pw0rd"), std::string::npos);
}

// A camera that reconnects inside an event: the movie ends cleanly and the event goes
// on in "<name>-2.mp4"; a SIGKILL while the event's movie and a continuous segment are
// being written leaves both playable up to their last fragment. About 25 seconds.
TEST(CopyDaemon, ReconnectInAnEventAndSigkillLeavePlayableFiles)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), out = dir.file("out");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--rate 10"));
    const int port = srv.port;
    kt::write_file(dir.file("kestal.conf"),
                   config(srv.url(), out, kt::free_port(),
                          "emulate_motion on\nmovie_filename ev%v\ncontinuous_movies on\n"));
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "File of type 8 saved to: " + out + "/ev01.mp4", 20s)) << kt::read_file(log);
    sleep(2);
    srv.stop();
    ASSERT_TRUE(srv.start("--rate 10", port));
    ASSERT_TRUE(kt::wait_for_text(log, "File of type 8 saved to: " + out + "/ev01-2.mp4", 30s))
        << kt::read_file(log);
    sleep(3);
    d.signal(SIGKILL);
    d.wait_exit(10s);

    std::vector<std::string> files = movies(out);
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 4u) << mp4s_in(out); // two parts, and two segments at least
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        ct::probed p = ct::probe(f);
        ASSERT_TRUE(p.ok);
        EXPECT_GT(p.frames(0), 0);
        ct::expect_clean_timestamps(p, f);
        EXPECT_EQ(ct::decode_errors(f), "");
    }
    EXPECT_TRUE(kt::file_exists(out + "/ev01.mp4"));
    EXPECT_TRUE(kt::file_exists(out + "/ev01-2.mp4"));
    EXPECT_GE(kt::count_files(out + "/continuous", ".mp4"), 2u);
    // the file events of every file made, the closed ones too
    std::string text = kt::read_file(log);
    EXPECT_EQ(kt::occurrences(text, "File of type 8 saved to"), 2u) << text;
}

// Continuous recording over a run: segments of ten seconds cut at key frames, named so
// that they sort by time, one after another without a gap longer than a group of
// pictures (ten frames): together they hold every frame the camera sent from its
// first key frame to the end. About 25 seconds.
TEST(CopyDaemon, ContinuousSegmentsCoverTheRun)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), out = dir.file("out");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--rate 10"));
    kt::write_file(dir.file("kestal.conf"),
                   config(srv.url(), out, kt::free_port(),
                          "ffmpeg_output_movies off\ncontinuous_movies on\n"
                          "continuous_movie_time 10\n"));
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Camera connected", 20s)) << kt::read_file(log);
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(kt::wait_for([&] { return kt::occurrences(kt::read_file(log), "File of type 64 saved") >= 3; }, 40s))
        << kt::read_file(log);
    sleep(2);
    d.signal(SIGTERM);
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    EXPECT_EQ(d.wait_exit(20s), 0);

    std::vector<std::string> files = movies(out + "/continuous");
    ASSERT_GE(files.size(), 3u) << mp4s_in(out);
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files, sorted); // the names sort as the segments were made
    int frames = 0;
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i]);
        ct::probed p = ct::probe(files[i]);
        ASSERT_TRUE(p.ok);
        ct::expect_clean_timestamps(p, files[i]);
        if (i + 1 < files.size()) { // the first also holds what came at the connection
            EXPECT_GE(p.frames(0), 100);
            EXPECT_LE(p.frames(0), i == 0 ? 150 : 115);
        }
        frames += p.frames(0);
    }
    // what the camera sent from its connection to the end, less its first group (the
    // server may fall a little behind its rate on a busy machine)
    EXPECT_GE(frames, (int)(9 * run) - 15);
    EXPECT_LE(frames, (int)(10 * run) + 30); // the frames buffered at the connection
    std::string text = kt::read_file(log);
    EXPECT_EQ(text.find("packets were lost"), std::string::npos) << text;
    EXPECT_EQ(kt::occurrences(text, "File of type 64 saved"), files.size());
}

// The segments are files of the target_dir bound: as soon as they pass it the oldest
// go, never the one being written. About 15 seconds.
TEST(CopyDaemon, ContinuousSegmentsKeepWithinTheTargetDirBound)
{
    kt::TempDir dir;
    std::string log = dir.file("kestal.log"), out = dir.file("out");
    rt::RtspServer srv;
    ASSERT_TRUE(srv.start("--rate 10 --pattern snow --bitrate 3000")); // 3.7 MB a segment
    kt::write_file(dir.file("kestal.conf"),
                   config(srv.url(), out, kt::free_port(),
                          "ffmpeg_output_movies off\ncontinuous_movies on\n"
                          "continuous_movie_time 10\ntarget_dir_max_mb 3\n"));
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
    ASSERT_TRUE(kt::wait_for([&] { return kt::occurrences(kt::read_file(log), "File of type 64 saved") >= 2; }, 40s))
        << kt::read_file(log);
    std::string text = kt::read_file(log);
    const std::string mark = "File of type 64 saved to: ";
    const size_t at = text.find(mark) + mark.size();
    const std::string first = text.substr(at, text.find('\n', at) - at);
    ASSERT_TRUE(kt::wait_for_text(log, "Removed " + first, 10s)) << kt::read_file(log);
    EXPECT_FALSE(kt::file_exists(first));
    EXPECT_EQ(kt::count_files(out, ".mp4"), 1u); // the one being written
    stop(d, log);
}

} // namespace
