// Movies by packet copy, below the camera: the packet ring fed with the packets of
// recordings made by ffmpeg, the copy writer fed from the ring, and what ffprobe and
// ffmpeg read of the movies: the camera's own packets, timestamps that start at zero
// and only go forward whatever the camera sent, the codecs refused or left out, the
// ring's bounds, and a movie whose writer is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/logger.h"
#include "copy_fixture.h"
#include "event/movie_copy.h"
#include "event/packet_ring.h"
#include "test_util.h"

namespace {

constexpr int64_t BASE_US = 1000LL * 1000000; // a camera read for a while already

// A ring holding every packet of `file` (its window and bounds large enough), fed at
// the packets' own times; `doctor` may change what the camera sends.
std::shared_ptr<packet_ring> ring_of(const std::string& file,
                                     const std::function<void(AVPacket*, bool, int)>& doctor = nullptr,
                                     int64_t max_bytes = 64 << 20)
{
    auto ring = packet_ring_new(max_bytes);
    packet_ring_set_window(ring.get(), 3600LL * 1000000);
    EXPECT_TRUE(ct::feed(
        ct::recording(file), BASE_US,
        [&](const AVFormatContext* fc, int video) {
            packet_ring_connected(ring.get(), fc, video, false);
        },
        [&](const ct::fed_packet& p) { packet_ring_put(ring.get(), p.pkt, p.arrival_us); }, doctor))
        << file;
    return ring;
}

// Writes the ring's packets from its first into movie `path` (without extension); the
// name used, or "" when the movie could not be opened.
std::string write_all(packet_ring* ring, const std::string& path, uint64_t from = 0,
                      uint64_t to = PACKET_RING_NONE)
{
    char name[4096];
    snprintf(name, sizeof(name), "%s", path.c_str());
    movie_copy* m = nullptr;
    uint64_t seq = from ? from : packet_ring_first(ring);
    for (; seq < packet_ring_end(ring) && seq < to; seq++) {
        packet_entry e;
        if (packet_ring_get(ring, seq, &e) != RING_GOT)
            continue;
        if (!m) {
            m = movie_copy_open(nullptr, name, sizeof(name), e);
            if (!m)
                return "";
        }
        EXPECT_EQ(movie_copy_put(m, e), 0);
    }
    EXPECT_EQ(movie_copy_close(m), 0);
    return name;
}

struct copy_case {
    const char* file;
    const char* codec;
    const char* tag;
    bool audio;
    bool same_bytes; // the source keeps its video as MP4 does (length-prefixed)
};

// The camera's video (and AAC audio) goes into the movie as it came: the same packets
// byte for byte, H.265 tagged hvc1, every frame, and a movie that plays through.
TEST(MovieCopy, CopiesTheCamerasPacketsAsTheyCame)
{
    const copy_case cases[] = {
        {"h264_aac.mkv", "h264", "avc1", true, true},
        {"h264.ts", "h264", "avc1", false, false}, // Annex B, as RTSP cameras send it
        {"h264_bframes.mkv", "h264", "avc1", false, true},
        {"h265.mkv", "hevc", "hvc1", false, true},
        {"h265_aac.mkv", "hevc", "hvc1", true, true},
    };
    kt::TempDir dir;
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.file);
        auto ring = ring_of(c.file);
        std::string movie = write_all(ring.get(), dir.file(c.file));
        ASSERT_FALSE(movie.empty());
        EXPECT_EQ(movie.substr(movie.size() - 4), ".mp4");
        ct::probed in = ct::probe(ct::recording(c.file));
        ct::probed out = ct::probe(movie);
        ASSERT_TRUE(out.ok);
        const int v = out.stream_of("video");
        ASSERT_GE(v, 0);
        EXPECT_EQ(out.codecs[v], c.codec);
        EXPECT_EQ(out.tags[v], c.tag);
        EXPECT_EQ(out.width, 320);
        EXPECT_EQ(out.frames(v), in.frames(in.stream_of("video")));
        EXPECT_EQ(out.stream_of("audio") >= 0, c.audio);
        if (c.audio) { // all but what came before the first key frame
            EXPECT_NEAR(out.frames(out.stream_of("audio")), in.frames(in.stream_of("audio")), 1);
        }
        if (c.same_bytes) {
            EXPECT_EQ(ct::video_hashes(movie), ct::video_hashes(ct::recording(c.file)));
        }
        ct::expect_clean_timestamps(out, c.file);
        EXPECT_EQ(ct::decode_errors(movie), "");
    }
}

struct doctored_case {
    const char* what;
    std::function<void(AVPacket*, bool, int)> doctor;
};

// What cameras send: repeated timestamps, time going back, a leap of an hour, packets
// without any. The movie keeps every frame, starts at zero, only goes forward, and
// lasts about as long as the camera took to send it.
TEST(MovieCopy, TimestampsStartAtZeroAndOnlyGoForward)
{
    auto shift = [](AVPacket* p, int64_t by) {
        if (p->pts != AV_NOPTS_VALUE)
            p->pts += by;
        if (p->dts != AV_NOPTS_VALUE)
            p->dts += by;
    };
    const doctored_case cases[] = {
        {"repeated", [](AVPacket* p, bool video, int i) {
             if (i % 10 == 9) { // as the packet before
                 const int64_t step = video ? 40 : 64;
                 p->pts -= step;
                 p->dts -= step;
             }
         }},
        {"back by ten seconds", [&](AVPacket* p, bool, int i) {
             if (i >= 40)
                 shift(p, -10000);
         }},
        {"an hour ahead", [&](AVPacket* p, bool, int i) {
             if (i >= 40)
                 shift(p, 3600 * 1000);
         }},
        {"far from zero", [&](AVPacket* p, bool, int) { shift(p, 5000LL * 1000 * 1000); }},
        {"missing", [](AVPacket* p, bool, int i) {
             if (i % 7 == 0)
                 p->pts = p->dts = AV_NOPTS_VALUE;
         }},
    };
    kt::TempDir dir;
    const int frames = ct::probe(ct::recording("h264_aac.mkv")).frames(0);
    for (const doctored_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = ring_of("h264_aac.mkv", c.doctor);
        std::string movie = write_all(ring.get(), dir.file("m"));
        ct::probed out = ct::probe(movie);
        ASSERT_TRUE(out.ok);
        const int v = out.stream_of("video");
        EXPECT_EQ(out.frames(v), frames);
        EXPECT_GE(out.stream_of("audio"), 0);
        ct::expect_clean_timestamps(out, c.what);
        ASSERT_FALSE(out.packets.empty());
        double end = 0;
        for (const ct::probed_packet& p : out.packets)
            end = std::max(end, p.pts);
        EXPECT_GT(end, 3.0); // four seconds of camera
        EXPECT_LT(end, 5.0);
        EXPECT_EQ(ct::decode_errors(movie), "");
        unlink(movie.c_str());
    }
}

// A video that MP4 cannot take is refused with its name and what is taken; audio it
// cannot take is left out of a movie of the video alone.
TEST(MovieCopy, RefusesVideoItCannotTakeAndLeavesOutOtherAudio)
{
    char why[256];
    auto refused = ring_of("mpeg4.mkv");
    auto src = packet_ring_source(refused.get());
    ASSERT_TRUE(src);
    EXPECT_EQ(movie_copy_check(*src, why, sizeof(why)), -1);
    EXPECT_NE(std::string(why).find("mpeg4"), std::string::npos) << why;
    EXPECT_NE(std::string(why).find("H.264, H.265 and MJPEG"), std::string::npos) << why;

    auto alaw = ring_of("h264_alaw.mkv");
    src = packet_ring_source(alaw.get());
    EXPECT_EQ(movie_copy_check(*src, why, sizeof(why)), 1);
    EXPECT_NE(std::string(why).find("pcm_alaw"), std::string::npos) << why;
    kt::TempDir dir;
    ct::probed out = ct::probe(write_all(alaw.get(), dir.file("m")));
    EXPECT_EQ(out.types, std::vector<std::string>{"video"});
    EXPECT_EQ(out.frames(0), 100);

    src = packet_ring_source(ring_of("h265_aac.mkv").get());
    EXPECT_EQ(movie_copy_check(*src, why, sizeof(why)), 0);
}

// A writer killed while it writes leaves a movie that plays up to its last fragment.
TEST(MovieCopy, KilledWriterLeavesAPlayableMovie)
{
    auto ring = ring_of("h264_12s.mkv");
    kt::TempDir dir;
    std::string base = dir.file("killed");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char name[4096];
        snprintf(name, sizeof(name), "%s", base.c_str());
        movie_copy* m = nullptr;
        for (uint64_t seq = packet_ring_first(ring.get()); seq < packet_ring_end(ring.get()); seq++) {
            packet_entry e;
            packet_ring_get(ring.get(), seq, &e);
            if (!m && !(m = movie_copy_open(nullptr, name, sizeof(name), e)))
                _exit(2);
            movie_copy_put(m, e);
            if (seq == 212) // eight and a half seconds in, in the middle of a group
                kill(getpid(), SIGKILL);
        }
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ct::probed out = ct::probe(base + ".mp4");
    ASSERT_TRUE(out.ok);
    EXPECT_GE(out.frames(0), 175); // what came before the last second
    EXPECT_LE(out.frames(0), 213);
    ct::expect_clean_timestamps(out, "killed");
    EXPECT_EQ(ct::decode_errors(base + ".mp4"), "");
}

// The ring holds its window and the group of pictures before it, no more, so that a
// movie can start at the key frame at or before its first pre-captured frame; a
// reader's pin keeps what it has still to write.
TEST(PacketRing, HoldsTheWindowAndTheGroupBeforeIt)
{
    auto ring = packet_ring_new(64 << 20);
    packet_ring_set_window(ring.get(), 2000000);
    std::vector<int64_t> keys; // arrival of each key frame
    int64_t newest = 0;
    uint64_t pinned_at = PACKET_RING_NONE;
    ASSERT_TRUE(ct::feed(
        ct::recording("h264_12s.mkv"), BASE_US,
        [&](const AVFormatContext* fc, int video) { packet_ring_connected(ring.get(), fc, video, false); },
        [&](const ct::fed_packet& p) {
            packet_ring_put(ring.get(), p.pkt, p.arrival_us);
            newest = p.arrival_us;
            if (p.video && (p.pkt->flags & AV_PKT_FLAG_KEY))
                keys.push_back(p.arrival_us);
            packet_ring_stats st = packet_ring_stats_of(ring.get());
            if (pinned_at == PACKET_RING_NONE) {
                EXPECT_LE(st.span_us, 2000000 + 1000000 + 40000); // window + a group + a frame
            }
            packet_entry first;
            ASSERT_EQ(packet_ring_get(ring.get(), packet_ring_first(ring.get()), &first), RING_GOT);
            EXPECT_TRUE(first.key);
            if (p.index == 150 && p.video) { // a reader at six seconds keeps its place
                pinned_at = packet_ring_first(ring.get());
                packet_ring_pin(ring.get(), RING_READER_MOVIE, pinned_at);
            }
        }));
    EXPECT_EQ(packet_ring_first(ring.get()), pinned_at);
    packet_ring_pin(ring.get(), RING_READER_MOVIE, PACKET_RING_NONE);
    ASSERT_GE(keys.size(), 12u);

    // The key frame at or before a time, also when a packet is exactly that old; none
    // before the first held: the first after it.
    const int64_t at = BASE_US + 7500000;
    uint64_t k = packet_ring_key(ring.get(), at, 0);
    packet_entry e;
    ASSERT_EQ(packet_ring_get(ring.get(), k, &e), RING_GOT);
    EXPECT_TRUE(e.key);
    EXPECT_EQ(e.arrival_us, keys[7]);
    EXPECT_EQ(packet_ring_key(ring.get(), keys[8], 0), k + 25);
    ASSERT_EQ(packet_ring_get(ring.get(), packet_ring_key(ring.get(), BASE_US, 0), &e), RING_GOT);
    EXPECT_EQ(e.arrival_us, keys[4]); // the oldest held: the reader's pin kept it
    EXPECT_EQ(packet_ring_key(ring.get(), at, packet_ring_end(ring.get())), PACKET_RING_NONE);
}

// A camera whose key frames come further apart than the bounds allow is cut at them,
// with one line in the log; the ring then waits for its next key frame.
TEST(PacketRing, CutsACameraWithRareKeyFramesAtItsBounds)
{
    kt::TempDir dir;
    set_logfile(dir.file("kestal.log").c_str());
    set_log_level(NTC);
    struct bound_case {
        const char* what;
        int64_t max_bytes;
        int64_t stretch; // arrival times stretched this many times
    };
    const bound_case cases[] = {
        {"bytes", 400 * 1024, 1}, // the ten-second group takes 900 KB
        {"time", 64 << 20, 12}, // the ten-second group of pictures takes two minutes
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = packet_ring_new(c.max_bytes);
        int64_t largest = 0;
        int held_after_cut = 0;
        ASSERT_TRUE(ct::feed(
            ct::recording("h264_rare_keys.mkv"), BASE_US,
            [&](const AVFormatContext* fc, int video) { packet_ring_connected(ring.get(), fc, video, false); },
            [&](const ct::fed_packet& p) {
                packet_ring_put(ring.get(), p.pkt, BASE_US + (p.arrival_us - BASE_US) * c.stretch);
                packet_ring_stats st = packet_ring_stats_of(ring.get());
                largest = std::max(largest, st.bytes);
                EXPECT_LE(st.span_us, PACKET_RING_MAX_GOP_US);
                if (st.cuts && p.index < 250)
                    held_after_cut += st.packets > 0;
                packet_entry first;
                if (st.packets) {
                    EXPECT_EQ(packet_ring_get(ring.get(), packet_ring_first(ring.get()), &first), RING_GOT);
                    EXPECT_TRUE(first.key);
                }
            }));
        EXPECT_LE(largest, c.max_bytes);
        EXPECT_GT(packet_ring_stats_of(ring.get()).cuts, 0);
        // after the cut nothing is held until the next key frame (at ten seconds)
        EXPECT_EQ(held_after_cut, 0);
        EXPECT_GT(packet_ring_stats_of(ring.get()).packets, 0); // the next group is held
    }
    std::string log = kt::read_file(dir.file("kestal.log"));
    EXPECT_EQ(kt::occurrences(log, "passed the bound of"), 2u) << log; // once per ring
}

} // namespace
