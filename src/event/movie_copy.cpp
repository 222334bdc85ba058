// A movie by packet copy: the MP4 muxer over the daemon's own file, the codecs it
// takes, and the clock that keeps each stream's timestamps starting at zero and going
// forward.
#include "event/movie_copy.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "base/file_below.h"
#include "base/logger.h"
#include "event/ffmpeg.h"
#include "event/movie_file.h"
#include "event/nospace.h"
#include "event/packet_ring.h"

namespace {

struct codec_rule {
    AVCodecID codec;
    uint32_t tag; // 0: the muxer's own
};

// The video a movie by packet copy takes. H.265 is tagged hvc1 (parameter sets in the
// sample description), the tag browsers and Apple's players accept.
const codec_rule video_rules[] = {
    {AV_CODEC_ID_H264, 0},
    {AV_CODEC_ID_HEVC, MKTAG('h', 'v', 'c', '1')},
    {AV_CODEC_ID_MJPEG, 0},
};
// The audio it takes.
const codec_rule audio_rules[] = {
    {AV_CODEC_ID_AAC, 0},
};

template <size_t N>
const codec_rule* rule_for(const codec_rule (&rules)[N], AVCodecID id)
{
    for (const codec_rule& r : rules)
        if (r.codec == id)
            return &r;
    return nullptr;
}

const char* codec_name(const AVCodecParameters* par)
{
    const char* n = avcodec_get_name(par->codec_id);
    return n ? n : "unknown";
}

// AAC needs its decoder set-up in the movie's header.
bool audio_goes_in(const AVCodecParameters* par)
{
    return rule_for(audio_rules, par->codec_id) && par->extradata_size > 0 &&
           par->sample_rate > 0;
}

// One stream's timestamps: out = in + offset (in the input's time base), the offset
// moved whenever the camera's timestamps stop following the time the packets come.
struct copy_clock {
    bool started = false;       // a packet with a timestamp came
    int64_t offset = 0;
    int64_t last_in = 0;        // last input dts
    int64_t last_arrival = 0;   // its arrival, microseconds
    int64_t step = 0;           // last regular dts step, input units
    int64_t placed = INT64_MIN; // the last packet's place, input units
    int64_t placed_duration = 0;
    int64_t last_out = INT64_MIN; // last output dts, in the output stream's time base
};

struct out_stream {
    int index = -1; // in the movie; -1: left out
    AVRational in_tb = {1, 90000};
    copy_clock clock;
};

} // namespace

struct movie_copy {
    ffmpeg_oc_ptr oc;
    ffmpeg_packet_ptr pkt;
    std::shared_ptr<const packet_source> source;
    std::vector<out_stream> streams; // by the source's stream
    int64_t first_arrival = 0;       // of the movie's first packet (its time zero)
    int64_t frames = 0;
    int64_t whole_end = 0;
    int64_t retimed = 0; // packets whose camera timestamps were not followed
    int write_error = 0;
    int write_errno = 0;
    std::string top;
    std::string path;
};

bool movie_copy_takes_video(const AVCodecParameters* par)
{
    return par && rule_for(video_rules, par->codec_id) && par->width > 0 && par->height > 0;
}

int movie_copy_check(const packet_source& src, char* why, size_t n)
{
    const AVCodecParameters* video = nullptr;
    std::string left_out;
    for (const packet_stream& s : src.streams) {
        if (s.video) {
            video = s.par;
        } else if (!audio_goes_in(s.par)) {
            if (!left_out.empty())
                left_out += ", ";
            left_out += codec_name(s.par);
        }
    }
    if (!video) {
        snprintf(why, n, "the camera sends no video stream");
        return -1;
    }
    if (rule_for(video_rules, video->codec_id) && (video->width <= 0 || video->height <= 0)) {
        snprintf(why, n,
                 "the camera's %s video came without its size (its stream set-up is missing or "
                 "broken), which a movie by packet copy needs",
                 codec_name(video));
        return -1;
    }
    if (!movie_copy_takes_video(video)) {
        snprintf(why, n,
                 "the camera's video is %s, which a movie by packet copy cannot take (it takes "
                 "H.264, H.265 and MJPEG)",
                 codec_name(video));
        return -1;
    }
    if (!left_out.empty()) {
        snprintf(why, n, "the camera's audio (%s) is left out of the movies: they take AAC audio",
                 left_out.c_str());
        return 1;
    }
    if (n)
        why[0] = '\0';
    return 0;
}

namespace {

// The decoder set-up of H.264 and H.265 video that came without it (a camera that
// gives it only in its stream): taken from the key frame. 0 or a library error.
int extradata_from_key(AVCodecParameters* par, const AVPacket* key)
{
    const AVBitStreamFilter* f = av_bsf_get_by_name("extract_extradata");
    if (!f)
        return AVERROR_BSF_NOT_FOUND;
    AVBSFContext* bsf = nullptr;
    int ret = av_bsf_alloc(f, &bsf);
    if (ret < 0)
        return ret;
    std::unique_ptr<AVBSFContext, void (*)(AVBSFContext*)> hold(bsf, [](AVBSFContext* b) {
        av_bsf_free(&b);
    });
    if ((ret = avcodec_parameters_copy(bsf->par_in, par)) < 0 || (ret = av_bsf_init(bsf)) < 0)
        return ret;
    ffmpeg_packet_ptr in(av_packet_clone(key)), out(av_packet_alloc());
    if (!in || !out)
        return AVERROR(ENOMEM);
    if ((ret = av_bsf_send_packet(bsf, in.get())) < 0 ||
        (ret = av_bsf_receive_packet(bsf, out.get())) < 0)
        return ret;
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(out.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (!data || !size)
        return AVERROR_INVALIDDATA;
    auto* copy = (uint8_t*)av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!copy)
        return AVERROR(ENOMEM);
    memcpy(copy, data, size);
    av_freep(&par->extradata);
    par->extradata = copy;
    par->extradata_size = (int)size;
    return 0;
}

const char* av_text(int err, char* buf, size_t n)
{
    if (av_strerror(err, buf, n) < 0)
        snprintf(buf, n, "error %d", err);
    return buf;
}

// The packet's timestamps for the movie, in the output stream's time base.
void retime(movie_copy* m, out_stream& os, const packet_entry& e, AVPacket* p, AVRational out_tb)
{
    copy_clock& c = os.clock;
    const AVRational us = {1, 1000000};
    const int64_t since_start = av_rescale_q(e.arrival_us - m->first_arrival, us, os.in_tb);
    int64_t in_dts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
    int64_t in_pts = p->pts != AV_NOPTS_VALUE ? p->pts : in_dts;
    // A packet that follows untimed ones goes at least their length after them (the
    // first packets of a connection come in a burst: their arrival says little).
    int64_t after_untimed = since_start;
    if (!c.started && c.placed != INT64_MIN && c.placed + c.placed_duration > after_untimed)
        after_untimed = c.placed + c.placed_duration;
    int64_t out_dts, out_pts;
    if (in_dts == AV_NOPTS_VALUE) {
        // No timestamp at all: the packet's place is its arrival.
        out_dts = out_pts = after_untimed;
    } else {
        if (!c.started) {
            // The stream's first packet takes its place after the movie's first one.
            c.offset = after_untimed - in_dts;
            c.started = true;
        } else {
            const int64_t d_in = in_dts - c.last_in;
            const int64_t d_arrival = av_rescale_q(e.arrival_us - c.last_arrival, us, os.in_tb);
            const int64_t tolerance = av_rescale_q(1, AVRational{1, 1}, os.in_tb);
            if (d_in <= 0 || d_in > d_arrival + tolerance) {
                // A repeated timestamp, time going back, or a leap ahead of the clock:
                // from here the stream goes on by the time the packets came.
                const int64_t step = d_arrival > 0 ? d_arrival : (c.step > 0 ? c.step : 1);
                c.offset = c.last_in + c.offset + step - in_dts;
                m->retimed++;
            } else {
                c.step = d_in;
            }
        }
        c.last_in = in_dts;
        c.last_arrival = e.arrival_us;
        out_dts = in_dts + c.offset;
        out_pts = in_pts + c.offset;
    }
    c.placed = out_dts;
    c.placed_duration = p->duration > 0 ? p->duration : 0;
    out_dts = av_rescale_q(out_dts, os.in_tb, out_tb);
    out_pts = av_rescale_q(out_pts, os.in_tb, out_tb);
    if (out_dts < 0 && c.last_out == INT64_MIN) // nothing goes before the movie's start
        out_dts = 0;
    if (out_dts <= c.last_out)
        out_dts = c.last_out + 1;
    if (out_pts < out_dts)
        out_pts = out_dts;
    c.last_out = out_dts;
    p->dts = out_dts;
    p->pts = out_pts;
    p->duration = p->duration > 0 ? av_rescale_q(p->duration, os.in_tb, out_tb) : 0;
}

void note_whole_end(movie_copy* m)
{
    AVIOContext* pb = m->oc->pb;
    if (!pb || pb->error < 0)
        return;
    int64_t pos = avio_tell(pb);
    if (pos > m->whole_end)
        m->whole_end = pos;
}

} // namespace

movie_copy* movie_copy_open(const char* top, char* filename, size_t size, const packet_entry& first)
{
    char eb[AV_ERROR_MAX_STRING_SIZE];
    if (!first.source || !first.pkt || !first.key) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t len = strlen(filename);
    if (len + 5 > size) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Movie file name too long for .mp4: %.64s...",
                   __func__, filename);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(filename + len, ".mp4", 5);

    std::unique_ptr<movie_copy> m(new movie_copy());
    m->source = first.source;
    m->top = top ? top : "";
    m->first_arrival = first.arrival_us;
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "mp4", filename);
    if (ret < 0 || !raw) {
        errno = ret < 0 ? AVUNERROR(ret) : ENOMEM;
        kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Could not allocate output context", __func__);
        return nullptr;
    }
    m->oc.reset(raw);
    m->pkt.reset(av_packet_alloc());
    if (!m->pkt) {
        errno = ENOMEM;
        return nullptr;
    }

    const packet_source& src = *first.source;
    m->streams.resize(src.streams.size());
    for (size_t i = 0; i < src.streams.size(); i++) {
        const packet_stream& s = src.streams[i];
        const codec_rule* rule =
            s.video ? (movie_copy_takes_video(s.par) ? rule_for(video_rules, s.par->codec_id) : nullptr)
                    : (audio_goes_in(s.par) ? rule_for(audio_rules, s.par->codec_id) : nullptr);
        if (!rule) {
            if (s.video) {
                kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: a movie by packet copy cannot take %s video",
                           __func__, codec_name(s.par));
                errno = EINVAL;
                return nullptr;
            }
            continue;
        }
        AVStream* st = avformat_new_stream(m->oc.get(), nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, s.par) < 0) {
            errno = ENOMEM;
            kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Could not alloc stream", __func__);
            return nullptr;
        }
        st->codecpar->codec_tag = rule->tag;
        if (s.video && st->codecpar->extradata_size == 0 &&
            (s.par->codec_id == AV_CODEC_ID_H264 || s.par->codec_id == AV_CODEC_ID_HEVC) &&
            (ret = extradata_from_key(st->codecpar, first.pkt.get())) < 0) {
            kestal_log(ERR, TYPE_ENC, NO_ERRNO,
                       "%s: the camera's %s key frame holds no parameter sets: %s", __func__,
                       codec_name(s.par), av_text(ret, eb, sizeof(eb)));
            errno = EINVAL;
            return nullptr;
        }
        m->streams[i].index = st->index;
        m->streams[i].in_tb = AVRational{s.num, s.den};
        st->time_base = m->streams[i].in_tb;
    }

    ret = movie_file_open(m->oc.get(), top, filename, size, MOVIE_FILE_NEW);
    if (ret < 0) {
        const int saved = AVUNERROR(ret);
        if (saved != ELOOP && saved != EEXIST && !nospace_error(saved)) {
            errno = saved;
            kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Error opening file %s", __func__, filename);
        }
        errno = saved;
        return nullptr;
    }
    m->path = filename;
    // Each packet goes to the file at once (the muxer writes a fragment in one piece).
    m->oc->flush_packets = 1;
    AVDictionary* opts = nullptr;
    movie_file_fragmented(&opts);
    ret = avformat_write_header(m->oc.get(), &opts);
    av_dict_free(&opts);
    if (ret >= 0 && m->oc->pb->error < 0)
        ret = m->oc->pb->error;
    if (ret < 0) {
        const int saved = AVUNERROR(ret);
        kestal_log(nospace_error(saved) ? DBG : ERR, TYPE_ENC, NO_ERRNO,
                   "%s: Could not write the header of %s: %s", __func__, filename,
                   av_text(ret, eb, sizeof(eb)));
        m->oc.reset();
        below_unlink(top, filename); // no movie without a header
        errno = saved;
        return nullptr;
    }
    avio_flush(m->oc->pb);
    note_whole_end(m.get());
    return m.release();
}

int movie_copy_put(movie_copy* m, const packet_entry& e)
{
    if (!m || m->write_error)
        return -1;
    if (e.source != m->source || e.stream < 0 || (size_t)e.stream >= m->streams.size() || !e.pkt) {
        errno = EINVAL;
        return -1;
    }
    out_stream& os = m->streams[(size_t)e.stream];
    if (os.index < 0)
        return 0; // a stream the movie leaves out
    AVPacket* p = m->pkt.get();
    if (av_packet_ref(p, e.pkt.get()) < 0) {
        m->write_error = 1;
        m->write_errno = ENOMEM;
        errno = ENOMEM;
        return -1;
    }
    p->stream_index = os.index;
    p->pos = -1;
    retime(m, os, e, p, m->oc->streams[os.index]->time_base);
    const bool video = m->source->streams[(size_t)e.stream].video;
    int ret = av_write_frame(m->oc.get(), p);
    av_packet_unref(p);
    if (ret >= 0 && m->oc->pb->error < 0)
        ret = m->oc->pb->error;
    if (ret < 0) {
        m->write_error = 1;
        m->write_errno = AVUNERROR(ret);
        errno = m->write_errno;
        kestal_log(nospace_error(errno) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                   "%s: Error while writing video frame", __func__);
        return -1;
    }
    if (video)
        m->frames++;
    note_whole_end(m);
    return 0;
}

int movie_copy_errno(const movie_copy* m) { return m ? m->write_errno : 0; }

int64_t movie_copy_frames(const movie_copy* m) { return m ? m->frames : 0; }

int movie_copy_close(movie_copy* m)
{
    if (!m)
        return 0;
    std::unique_ptr<movie_copy> hold(m);
    int failed = m->write_error ? m->write_errno : 0;
    if (!m->write_error) {
        int ret = av_write_trailer(m->oc.get());
        if (ret >= 0 && m->oc->pb->error < 0)
            ret = m->oc->pb->error;
        if (ret < 0) {
            failed = AVUNERROR(ret);
            errno = failed;
            kestal_log(nospace_error(failed) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                       "%s: Error finishing movie %s", __func__, m->path.c_str());
        }
    }
    if (m->retimed)
        kestal_log(INF, TYPE_ENC, NO_ERRNO,
                   "%s: %lld packets of movie %s did not follow the camera's timestamps, which "
                   "repeated, went back or leapt ahead",
                   __func__, (long long)m->retimed, m->path.c_str());
    const int64_t whole_end = m->whole_end;
    m->oc.reset(); // closes the file
    if (failed)
        movie_file_cut_back(m->path.c_str(), whole_end);
    return failed;
}
