// A camera context for the movie tests: synthetic frames, the handlers driven as the
// event table would, and movies read back with ffprobe / ffmpeg.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "camera/context.h"
#include "core/camera_init.h"
#include "event/event.h"
#include "event/ffmpeg.h"
#include "event/ffmpeg_events.h"
#include "test_util.h"

namespace mt {

// Frees the old string before storing a heap copy, so literals may be passed and null just clears
// the field. The value must not point into the field's own current string, which is already gone
// when strdup runs.
inline void set_str(conf_word<char*>& field, const char* value)
{
    free(field);
    field = value ? strdup(value) : nullptr;
}

// What ffprobe reports for the first video stream of a movie.
struct probe_info {
    bool ok = false;
    std::string format, codec, rate;
    int width = 0, height = 0, frames = -1;
};

// Has ffprobe print key=value lines and gathers them in a map. With -count_frames the stream is
// decoded to its end, so frames is a real count, not a header value. The path stands in single
// quotes for the shell and must not contain one.
inline probe_info probe(const std::string& path)
{
    probe_info p;
    std::string out;
    int rc = kt::run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames,r_frame_rate:format=format_name "
        "-of default=nw=1 '" + path + "' 2>&1", &out);
    if (rc != 0)
        return p;
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        // A last line without a newline runs to the end of the output; pos then passes the size
        // and the loop stops.
        if (nl == std::string::npos)
            nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl + 1;
    }
    // Tested before the lookups below, because operator[] inserts a missing key and count would
    // then find it.
    p.ok = kv.count("codec_name") > 0;
    p.format = kv["format_name"];
    p.codec = kv["codec_name"];
    p.rate = kv["r_frame_rate"];
    p.width = atoi(kv["width"].c_str());
    p.height = atoi(kv["height"].c_str());
    // -1 marks a count that ffprobe did not report, as distinct from a movie with 0 frames.
    p.frames = kv.count("nb_read_frames") ? atoi(kv["nb_read_frames"].c_str()) : -1;
    return p;
}

// The movie decoded to planar YUV 4:2:0 bytes (all frames one after the other).
inline std::string decode_yuv(const std::string& path)
{
    kt::TempDir tmp;
    std::string raw = tmp.file("out.yuv");
    // Each 4:2:0 frame takes width * height * 3 / 2 bytes, so a 64x48 movie yields 4608 bytes per
    // frame.
    kt::run_command("ffmpeg -nostdin -v error -i '" + path +
                    "' -f rawvideo -pix_fmt yuv420p -y '" + raw + "'");
    return kt::read_file(raw);
}

// A broken-down local time, normalised (weekday filled in).
inline struct tm local_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // Lets mktime work out daylight saving itself. It also carries fields out of range: 30 January
    // with hour 25 becomes 31 January, 01:00.
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so it is only good for
// comparing two calls. -1 means the folder could not be opened.
inline int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

// One camera with movies on, writing into a scratch folder; its log goes to a file.
struct MovieCam {
    kt::TempDir dir;
    context* cnt = nullptr;
    std::vector<unsigned char> frame, motion;
    // The ring entry whose picture the events hand on, or none.
    const image_data* handed = nullptr;
    std::string log_path;

    explicit MovieCam(int w = 64, int h = 48, bool grey = false, const char* codec = "mpeg4")
    {
        log_path = dir.file("kestal.log");
        set_logfile(log_path.c_str());
        set_log_level(DBG);
        ffmpeg_init();
        cnt = new context();
        context_init(cnt);
        images_set_geometry(&cnt->imgs, w, h, grey ? VIDEO_PALETTE_GREY : VIDEO_PALETTE_YUV420P);
        // Sized from imgs.size, so the geometry has to be set first.
        frame.assign(cnt->imgs.size, 128);
        motion.assign(cnt->imgs.size, 128);
        // The context borrows this buffer, so motion must not be resized afterwards.
        cnt->imgs.out = motion.data();
        set_str(cnt->conf.filepath, (dir.path + "/movies").c_str());
        set_str(cnt->conf.ffmpeg_video_codec, codec);
        set_str(cnt->conf.moviepath, "%Y%m%d-%H%M%S");
        cnt->conf.ffmpeg_bps = 400000;
        cnt->conf.ffmpeg_output = 1;
        cnt->outputs.movie_fps = 10;
    }

    // Both movies are ended while the context and its settings still exist; only then are the
    // strings freed and the context deleted.
    ~MovieCam()
    {
        event_ffmpeg_closefile(cnt, EVENT_ENDMOTION, handed, nullptr, nullptr, nullptr, nullptr);
        event_ffmpeg_timelapseend(cnt, EVENT_TIMELAPSEEND, handed, nullptr, nullptr, nullptr, nullptr);
        set_str(cnt->conf.filepath, nullptr);
        set_str(cnt->conf.ffmpeg_video_codec, nullptr);
        set_str(cnt->conf.moviepath, nullptr);
        set_str(cnt->conf.timepath, nullptr);
        set_str(cnt->conf.timelapse_mode, nullptr);
        set_str(cnt->conf.imagepath, nullptr);
        set_str(cnt->conf.snappath, nullptr);
        set_str(cnt->conf.on_movie_start, nullptr);
        delete cnt;
    }

    // Draws picture number n (a moving gradient) into the frame and the motion image.
    void draw(int n)
    {
        int w = cnt->imgs.width, h = cnt->imgs.height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                frame[y * w + x] = (unsigned char)((x + y + 3 * n) & 0xff);
                // Vertical bars 16 pixels wide that move right by one pixel per picture: columns
                // 16 to 31 are white in picture 0, 17 to 32 in picture 1.
                motion[y * w + x] = (unsigned char)(((x - n) & 0x10) ? 255 : 0);
            }
        if (cnt->imgs.type != VIDEO_PALETTE_GREY)
            for (int i = w * h; i < cnt->imgs.size; i++)
                frame[i] = (unsigned char)(100 + (i + n) % 50);
    }

    void first_motion(struct tm t)
    {
        draw(0);
        event_ffmpeg_newfile(cnt, EVENT_FIRSTMOTION, handed, frame.data(), nullptr, nullptr, &t);
    }
    // One frame handed on by the ring (EVENT_IMAGE_DETECTED) or as filler (EVENT_FFMPEG_PUT).
    void put(int n, motion_event type = EVENT_IMAGE_DETECTED)
    {
        draw(n);
        // A fixed time for every frame keeps the result independent of the real clock.
        struct tm t = local_tm(2027, 3, 4, 5, 6, 7);
        event_ffmpeg_put(cnt, type, handed, frame.data(), nullptr, nullptr, &t);
    }
    // The destructor calls the same handler again, so it also runs with no movie open.
    void end_motion()
    {
        event_ffmpeg_closefile(cnt, EVENT_ENDMOTION, handed, nullptr, nullptr, nullptr, nullptr);
    }
    void timelapse(struct tm t, int n)
    {
        draw(n);
        event_ffmpeg_timelapse(cnt, EVENT_TIMELAPSE, handed, frame.data(), nullptr, nullptr, &t);
    }
    // A null time is allowed. At a roll-over this comes before the new period's first frame, which
    // then starts the next file.
    void timelapse_end(struct tm* t)
    {
        event_ffmpeg_timelapseend(cnt, EVENT_TIMELAPSEEND, handed, nullptr, nullptr, nullptr, t);
    }

    // Matches the filepath set in the constructor; a test that changes conf.filepath has to look
    // in its own folder.
    std::string movies() const { return dir.path + "/movies"; }
    std::vector<std::string> files() const { return kt::list_files(movies()); }
    std::string log() const { return kt::read_file(log_path); }
};

} // namespace mt
