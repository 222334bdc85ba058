// The movies by packet copy under test: small camera recordings made once by ffmpeg
// (H.264 and H.265, with and without AAC, and a few the movies must refuse or trim),
// their packets read back by libavformat and handed on as a camera's reader hands
// them, at the times they would have come, and the movies read back with ffprobe.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "test_util.h"

namespace ct {

// The recordings, made on first use (a few seconds in all) and kept for the process.
struct Media {
    kt::TempDir dir;
    std::map<std::string, bool> made;
    std::mutex lock;
};

inline Media& media()
{
    static Media m;
    return m;
}

// ffmpeg's inputs and outputs for each recording: 25 frames a second, a key frame
// every second unless the name says otherwise.
inline const char* recipe(const std::string& name)
{
    static const std::map<std::string, std::string> recipes = {
        {"h264_aac.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000 "
         "-t 4 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 32k"},
        {"h264.ts",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -preset ultrafast -g 25 "
         "-bf 0 -pix_fmt yuv420p -f mpegts"},
        {"h264_bframes.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -preset veryfast -g 25 "
         "-bf 2 -pix_fmt yuv420p"},
        {"h265.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx265 -preset ultrafast "
         "-x265-params log-level=error:keyint=25:min-keyint=25:bframes=0 -pix_fmt yuv420p"},
        {"h265_aac.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=16000 "
         "-t 4 -c:v libx265 -preset ultrafast "
         "-x265-params log-level=error:keyint=25:min-keyint=25:bframes=0 -pix_fmt yuv420p "
         "-c:a aac -b:a 32k"},
        {"h264_alaw.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
         "-t 4 -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_alaw"},
        {"mpeg4.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4"},
        {"h264_12s.mkv",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -t 12 -c:v libx264 -preset ultrafast -g 25 "
         "-bf 0 -pix_fmt yuv420p"},
        {"h264_rare_keys.mkv", // one key frame in ten seconds
         "-f lavfi -i testsrc2=size=320x240:rate=25 -t 12 -c:v libx264 -preset ultrafast -g 250 "
         "-keyint_min 250 -sc_threshold 0 -bf 0 -pix_fmt yuv420p"},
    };
    auto it = recipes.find(name);
    return it == recipes.end() ? nullptr : it->second.c_str();
}

// The path of recording `name`, made when missing; empty when ffmpeg could not make it.
inline std::string recording(const std::string& name)
{
    Media& m = media();
    std::lock_guard<std::mutex> g(m.lock);
    std::string path = m.dir.file(name);
    if (!m.made[name]) {
        const char* how = recipe(name);
        if (!how)
            return "";
        std::string out;
        if (kt::run_command("ffmpeg -nostdin -v error -y " + std::string(how) + " '" + path + "' 2>&1",
                            &out) != 0) {
            ADD_FAILURE() << "ffmpeg could not make " << name << ": " << out;
            return "";
        }
        m.made[name] = true;
    }
    return path;
}

// One packet as read, with the time it would have come from a camera.
struct fed_packet {
    AVPacket* pkt;
    int64_t arrival_us;
    bool video;
    int index; // among the packets of its stream, from 0
};

// Reads every packet of `path` and calls `connected` once with the input, then
// `packet` with each, in the order read; each packet's arrival is `base_us` plus its
// own timestamp (as a live camera sends them), taken before `doctor` may change the
// packet's timestamps. False when the file cannot be read.
inline bool feed(const std::string& path, int64_t base_us,
                 const std::function<void(const AVFormatContext*, int video)>& connected,
                 const std::function<void(const fed_packet&)>& packet,
                 const std::function<void(AVPacket*, bool video, int index)>& doctor = nullptr)
{
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> hold(
        fc, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(fc, nullptr) < 0)
        return false;
    int video = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0)
        return false;
    connected(fc, video);
    AVPacket* pkt = av_packet_alloc();
    std::vector<int> counts(fc->nb_streams, 0);
    while (av_read_frame(fc, pkt) >= 0) {
        const AVStream* st = fc->streams[pkt->stream_index];
        int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        int64_t arrival = base_us + (ts == AV_NOPTS_VALUE ? 0
                                                          : av_rescale_q(ts - start, st->time_base,
                                                                         AVRational{1, 1000000}));
        const bool is_video = pkt->stream_index == video;
        const int index = counts[pkt->stream_index]++;
        if (doctor)
            doctor(pkt, is_video, index);
        packet(fed_packet{pkt, arrival, is_video, index});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return true;
}

// A packet of a movie as ffprobe reads it.
struct probed_packet {
    int stream = -1;
    double pts = 0, dts = 0;
    bool key = false;
};

// What ffprobe reads of a movie: its streams' codecs and tags, its packets.
struct probed {
    bool ok = false;
    std::vector<std::string> codecs, tags, types; // by stream
    int width = 0, height = 0;
    std::vector<probed_packet> packets;
    int frames(int stream = 0) const
    {
        int n = 0;
        for (const probed_packet& p : packets)
            n += p.stream == stream;
        return n;
    }
    int stream_of(const std::string& type) const
    {
        for (size_t i = 0; i < types.size(); i++)
            if (types[i] == type)
                return (int)i;
        return -1;
    }
};

inline std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

inline probed probe(const std::string& path)
{
    probed p;
    std::string out;
    if (kt::run_command("ffprobe -v error -show_entries stream=index,codec_name,codec_tag_string,"
                        "codec_type,width,height -of csv=p=0 '" + path + "' 2>/dev/null",
                        &out) != 0)
        return p;
    for (const std::string& line : split(out, '\n')) {
        std::vector<std::string> f = split(line, ',');
        if (f.size() < 4)
            continue;
        p.codecs.push_back(f[1]);
        p.types.push_back(f[2]);
        p.tags.push_back(f[3]);
        if (f[2] == "video" && f.size() >= 6) {
            p.width = atoi(f[4].c_str());
            p.height = atoi(f[5].c_str());
        }
    }
    out.clear();
    if (kt::run_command("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,flags "
                        "-of csv=p=0 '" + path + "' 2>/dev/null",
                        &out) != 0)
        return p;
    for (const std::string& line : split(out, '\n')) {
        std::vector<std::string> f = split(line, ',');
        if (f.size() < 4)
            continue;
        probed_packet pk;
        pk.stream = atoi(f[0].c_str());
        pk.pts = atof(f[1].c_str());
        pk.dts = atof(f[2].c_str());
        pk.key = f[3].find('K') != std::string::npos;
        p.packets.push_back(pk);
    }
    p.ok = !p.codecs.empty();
    return p;
}

// Every stream's dts goes strictly forward and no pts lies before its dts; the video
// starts at 0 with a key frame. Failures name the movie.
inline void expect_clean_timestamps(const probed& p, const std::string& what)
{
    std::map<int, double> last;
    bool first_video = true;
    const int video = p.stream_of("video");
    for (const probed_packet& pk : p.packets) {
        if (pk.stream == video && first_video) {
            EXPECT_TRUE(pk.key) << what << ": the movie starts with a key frame";
            EXPECT_NEAR(pk.pts, 0.0, 1e-6) << what << ": the movie starts at zero";
            first_video = false;
        }
        auto it = last.find(pk.stream);
        if (it != last.end()) {
            EXPECT_GT(pk.dts, it->second) << what << ": stream " << pk.stream << " goes back";
        }
        EXPECT_GE(pk.pts + 1e-9, pk.dts) << what;
        EXPECT_GE(pk.dts, -1e-6) << what << ": nothing before the start";
        last[pk.stream] = pk.dts;
    }
}

// ffmpeg decodes the movie to its end without a complaint.
inline std::string decode_errors(const std::string& path)
{
    std::string out;
    int rc = kt::run_command("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &out);
    if (rc != 0 && out.empty())
        out = "ffmpeg failed";
    return out;
}

// The per-packet hashes of the movie's video stream, as ffmpeg copies it.
inline std::vector<std::string> video_hashes(const std::string& path)
{
    std::string out;
    kt::run_command("ffmpeg -nostdin -v error -i '" + path +
                        "' -map 0:v -c copy -f framemd5 - 2>/dev/null",
                    &out);
    std::vector<std::string> hashes;
    for (const std::string& line : split(out, '\n')) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            hashes.push_back(line.substr(comma + 1));
    }
    return hashes;
}

} // namespace ct
