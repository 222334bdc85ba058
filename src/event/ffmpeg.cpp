// The movie encoder over libavformat/libavcodec (send/receive API).
#include "event/ffmpeg.h"
#include "event/movie_file.h"
#include "event/nospace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"

namespace {

struct codec_row {
    const char* name;       // value of ffmpeg_video_codec
    const char* format;     // libavformat muxer
    AVCodecID codec;        // AV_CODEC_ID_NONE: the container's default
    const char* extension;
    bool real_time;         // frames keep their capture times (see ffmpeg.real_time)
};

// "tlapse" is the appended time-lapse kind. Its packets are appended byte by byte to
// the file across runs, which only gives a playable movie for an elementary stream,
// and the swf muxer refuses MPEG-2 video: it is written as a raw MPEG-2 video stream.
// The extension stays ".swf" so that existing time-lapse files keep being appended.
// The H.264 and HEVC kinds keep each frame's capture time, so that a movie plays in
// real time whatever rate the camera had when it was opened; the others have a
// constant frame rate by their format or codec.
const codec_row codec_table[] = {
    {"mpeg4", "avi", AV_CODEC_ID_NONE, ".avi", false},
    {"msmpeg4", "avi", AV_CODEC_ID_MSMPEG4V2, ".avi", false},
    {"swf", "swf", AV_CODEC_ID_NONE, ".swf", false},
    {"flv", "flv", AV_CODEC_ID_FLV1, ".flv", false},
    {"ffv1", "avi", AV_CODEC_ID_FFV1, ".avi", false},
    {"mov", "mov", AV_CODEC_ID_NONE, ".mov", false},
    {"ogg", "ogg", AV_CODEC_ID_NONE, ".ogg", false},
    {"mp4", "mp4", AV_CODEC_ID_H264, ".mp4", true},
    {"mkv", "matroska", AV_CODEC_ID_H264, ".mkv", true},
    {"hevc", "mp4", AV_CODEC_ID_HEVC, ".mp4", true},
    {"tlapse", "mpeg2video", AV_CODEC_ID_MPEG2VIDEO, ".swf", false},
};


const codec_row* codec_lookup(const char* name)
{
    for (const codec_row& r : codec_table)
        if (name && strcmp(name, r.name) == 0)
            return &r;
    return nullptr;
}

constexpr int FILENAME_BUFSIZE = 4096;
constexpr int FALLBACK_MAX_RATE = 35;

// The library's error text for a result.
const char* av_text(int err, char* buf, size_t n)
{
    if (av_strerror(err, buf, n) < 0)
        snprintf(buf, n, "error %d", err);
    return buf;
}

// Fixed-quality encoding: ffmpeg_variable_bitrate runs from 1 (worst) to 100 (best)
// and maps onto the codecs' quantiser scale 31 (worst) to 2 (best), in lambda units.
int vbr_lambda(int vbr)
{
    if (vbr < 1)
        vbr = 1;
    if (vbr > 100)
        vbr = 100;
    int qscale = 31 - ((vbr - 1) * 29) / 99;
    return qscale * FF_QP2LAMBDA;
}

// A codec context with the movie's settings, not yet open.
AVCodecContext* movie_codec_context(const AVCodec* codec, const AVOutputFormat* of,
                                    const char* name, int width, int height, int rate,
                                    int bps, int vbr, bool real_time, int threads)
{
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c)
        return nullptr;
    c->codec_id = codec->id;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->width = width;
    c->height = height;
    c->bit_rate = bps;
    c->time_base = AVRational{1, rate};
    c->framerate = AVRational{rate, 1};
    c->gop_size = 12;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->max_b_frames = 0;
    // A daemon runs many cameras on few cores: one thread per movie by default, which
    // spares the CPU that keeping threads in step costs (more than half of the
    // encoder's with the library's choice at 640x480).
    c->thread_count = threads < 0 ? 1 : threads;
    if (strcmp(name, "ffv1") == 0)
        c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (vbr) {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = vbr_lambda(vbr);
    }
    // Containers that carry the codec set-up in their header need it out of band.
    if ((of->flags & AVFMT_GLOBALHEADER) || strcmp(of->name, "mp4") == 0 ||
        strcmp(of->name, "mov") == 0 || strcmp(of->name, "3gp") == 0)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return c;
}

// Opens the codec with ffmpeg_codec_lock held. 0 or the library's error.
int movie_codec_open(AVCodecContext* c, const AVCodec* codec) REQUIRES(ffmpeg_codec_lock)
{
    AVDictionary* opts = nullptr;
    if (codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC) {
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "crf", "18", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
    }
    if (codec->id == AV_CODEC_ID_HEVC) // x265 writes its banner to stderr otherwise
        av_dict_set(&opts, "x265-params", "log-level=error", 0);
    int ret = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    return ret;
}

// Appends a packet to the appended time-lapse file (opened for it and closed again,
// never through a link); 0 or -1.
int timelapse_append(ffmpeg* ff, AVPacket* pkt)
{
    int fd = below_open(ff->top.empty() ? nullptr : ff->top.c_str(), ff->oc->url, BELOW_APPEND);
    if (fd < 0)
        return -1;
    FILE* fh = myfdopen(fd, "ab", 0);
    if (!fh)
        return -1;
    size_t n = fwrite(pkt->data, 1, (size_t)pkt->size, fh);
    int saved = errno;
    int rc = myfclose(fh);
    if (n != (size_t)pkt->size) {
        errno = saved;
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

// Notes how much of the file is whole. Each packet is flushed to the file as it is
// written, and the muxers write a fragment (or, without fragments, a packet) in one
// piece: after a write that met no error the file ends on a whole one.
void note_whole_end(ffmpeg* ff)
{
    if (!ff->file_open || !ff->oc->pb || ff->oc->pb->error < 0)
        return;
    int64_t pos = avio_tell(ff->oc->pb);
    if (pos > ff->whole_end)
        ff->whole_end = pos;
}


// Writes one encoded packet; 0 or -1.
int movie_write_packet(ffmpeg* ff, AVPacket* pkt)
{
    pkt->stream_index = ff->video_st->index;
    if (pkt->duration <= 0)
        pkt->duration = 1;
    av_packet_rescale_ts(pkt, ff->c->time_base, ff->video_st->time_base);
    int ret;
    if (ff->tlapse == TIMELAPSE_APPEND) {
        ret = timelapse_append(ff, pkt);
    } else {
        ret = av_write_frame(ff->oc.get(), pkt);
        if (ret >= 0 && ff->oc->pb && ff->oc->pb->error < 0)
            ret = ff->oc->pb->error;
        if (ret < 0)
            errno = AVUNERROR(ret);
        else
            note_whole_end(ff);
    }
    av_packet_unref(pkt);
    if (ret < 0) {
        ff->write_errno = errno;
        kestal_log(nospace_error(errno) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                   "%s: Error while writing video frame", __func__);
        ff->write_error = 1;
        return -1;
    }
    return 0;
}

// Logs an encoder failure of `func` with FFmpeg's text for `ret`.
static void encode_error(const char* func, int ret)
{
    char eb[AV_ERROR_MAX_STRING_SIZE];
    errno = AVUNERROR(ret);
    kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Error encoding video:%s", func,
               av_text(ret, eb, sizeof(eb)));
}

// Takes every packet the encoder has ready and writes it. 0 when at least one was
// written, -2 when none was ready, -1 on an error.
int movie_drain(ffmpeg* ff)
{
    int written = 0;
    for (;;) {
        int ret = avcodec_receive_packet(ff->c.get(), ff->pkt.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return written ? 0 : -2;
        if (ret < 0) {
            encode_error(__func__, ret);
            return -1;
        }
        if (ff->write_error) { // the file is broken; keep the encoder moving only
            av_packet_unref(ff->pkt.get());
            continue;
        }
        if (movie_write_packet(ff, ff->pkt.get()) < 0)
            return -1;
        written++;
    }
}

// The presentation time of a frame captured at `when_us` (0: unknown), in frames of
// the movie's rate. A real-time movie puts the frame into the slot of its capture time
// from the first frame's (slots with no frame are time the last frame stays on), or the
// next free slot when that is taken; a frame more than a second behind its time is left
// out (-1), so that the movie never falls behind the clock. Otherwise, and for a frame
// without a time, one frame after the last.
int64_t frame_pts(ffmpeg* ff, int64_t when_us)
{
    const int64_t next = ff->last_pts + 1;
    int64_t pts = next;
    if (ff->real_time && when_us > 0) {
        if (ff->first_us == 0) {
            ff->first_us = when_us;
            ff->first_pts = next;
        }
        const int64_t rate = ff->c->time_base.den;
        pts = ff->first_pts + ((when_us - ff->first_us) * rate + 500000) / 1000000;
        if (pts < next) {
            if (next - pts > rate)
                return -1;
            pts = next;
        }
    }
    ff->last_pts = pts;
    return pts;
}

// Sends one frame to the encoder and writes what comes out: 0, -1 or -2 (buffered).
int ffmpeg_put_frame(ffmpeg* ff, AVFrame* frame, int64_t when_us)
{
    if (ff->write_error)
        return -1;
    frame->pts = frame_pts(ff, when_us);
    if (frame->pts < 0) {
        ff->late_frames++;
        return 0; // left out: nothing to write
    }
    int ret = avcodec_send_frame(ff->c.get(), frame);
    if (ret < 0) {
        encode_error(__func__, ret);
        return -1;
    }
    return movie_drain(ff);
}

void ffmpeg_prepare_frame(ffmpeg* ff, AVFrame* frame, unsigned char* y, unsigned char* u,
                          unsigned char* v)
{
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = ff->c->width;
    frame->height = ff->c->height;
    frame->data[0] = y;
    frame->data[1] = u;
    frame->data[2] = v;
    frame->linesize[0] = ff->c->width;
    frame->linesize[1] = ff->c->width / 2;
    frame->linesize[2] = ff->c->width / 2;
    if (ff->vbr)
        frame->quality = vbr_lambda(ff->vbr);
}

// A frame that the encoder still holds buffered comes out later (at the latest when the
// movie is drained at close), so nothing is encoded twice.
int put_result(ffmpeg* ff, int ret)
{
    if (ret == -2) {
        kestal_log(DBG, TYPE_ENC, NO_ERRNO, "%s: Buffered packet", __func__);
        return 0;
    }
    return ret;
}

} // namespace

void ffmpeg_oc_deleter::operator()(AVFormatContext* oc) const
{
    if (movie_file_is_ours(oc))
        movie_file_close(oc);
    else if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE))
        avio_closep(&oc->pb);
    avformat_free_context(oc);
}

void ffmpeg_avcodec_log(void* ptr, int level, const char* fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, vl);
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        buf[--n] = '\0';
    kestal_log(INF, TYPE_ENC, NO_ERRNO, "%s: %s - flag %d", __func__, buf, level);
}

void ffmpeg_init()
{
    kestal_log(NTC, TYPE_ENC, NO_ERRNO, "%s: ffmpeg LIBAVCODEC_BUILD %d LIBAVFORMAT_BUILD %d",
               __func__, LIBAVCODEC_BUILD, LIBAVFORMAT_BUILD);
    // Formats and codecs register themselves in these library versions.
    av_log_set_callback(ffmpeg_avcodec_log);
    av_log_set_level(AV_LOG_ERROR);
}

bool ffmpeg_codec_real_time(const char* codec)
{
    const codec_row* row = codec_lookup(codec);
    return row && row->real_time;
}

int ffmpeg_check_codec(const char* codec, char* reason, size_t n)
{
    std::string accepted;
    const codec_row* row = nullptr;
    for (const codec_row& r : codec_table) {
        if (strcmp(r.name, "tlapse") == 0)
            continue; // internal to the time-lapse movie
        if (!accepted.empty())
            accepted += ", ";
        accepted += r.name;
        if (codec && strcmp(codec, r.name) == 0)
            row = &r;
    }
    if (!row) {
        snprintf(reason, n, "ffmpeg_video_codec %s is not one of the accepted values: %s",
                 codec ? codec : "(none)", accepted.c_str());
        return -1;
    }
    const AVOutputFormat* of = av_guess_format(row->format, nullptr, nullptr);
    AVCodecID id = of ? (row->codec != AV_CODEC_ID_NONE ? row->codec : of->video_codec)
                      : AV_CODEC_ID_NONE;
    if (!of || id == AV_CODEC_ID_NONE || !avcodec_find_encoder(id)) {
        snprintf(reason, n,
                 "ffmpeg_video_codec %s needs an encoder or container that the installed FFmpeg "
                 "libraries lack - choose another of: %s",
                 codec, accepted.c_str());
        return -1;
    }
    return 0;
}

const AVOutputFormat* get_oformat(const char* codec, char* filename, int* codec_id)
{
    const codec_row* row = nullptr;
    for (const codec_row& r : codec_table)
        if (codec && strcmp(codec, r.name) == 0)
            row = &r;
    if (!row) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: ffmpeg_video_codec option value %s is not supported",
                   __func__, codec ? codec : "(none)");
        return nullptr;
    }
    const AVOutputFormat* of = av_guess_format(row->format, nullptr, nullptr);
    if (!of) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Could not guess format for %s", __func__, codec);
        return nullptr;
    }
    size_t len = strlen(filename);
    if (len + strlen(row->extension) >= FILENAME_BUFSIZE) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: File name too long for the extension %s: %.64s...",
                   __func__, row->extension, filename);
        return nullptr;
    }
    memcpy(filename + len, row->extension, strlen(row->extension) + 1);
    *codec_id = row->codec != AV_CODEC_ID_NONE ? row->codec : of->video_codec;
    return of;
}

// The ISO media muxers, whose index can be written in fragments.
static bool is_mp4_family(const AVOutputFormat* of)
{
    return strcmp(of->name, "mp4") == 0 || strcmp(of->name, "mov") == 0;
}

ffmpeg* ffmpeg_open(const char* codec, char* filename, unsigned char* y, unsigned char* u,
                    unsigned char* v, int width, int height, int rate, int bps, int vbr,
                    int tlapse, bool fragmented, const char* top, int threads)
{
    char eb[AV_ERROR_MAX_STRING_SIZE];
    std::unique_ptr<ffmpeg> ff(new ffmpeg());
    ff->vbr = vbr;
    ff->tlapse = tlapse;
    if (top)
        ff->top = top;
    snprintf(ff->codec, sizeof(ff->codec), "%s", codec ? codec : "");

    if (width <= 0 || height <= 0 || (width % 2) || (height % 2)) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Bad picture size %dx%d for a movie", __func__,
                   width, height);
        return nullptr;
    }
    if (rate <= 0)
        rate = 1;

    int codec_id = AV_CODEC_ID_NONE;
    const AVOutputFormat* of =
        get_oformat(tlapse == TIMELAPSE_APPEND ? "tlapse" : codec, filename, &codec_id);
    if (!of)
        return nullptr;
    const codec_row* row = tlapse == TIMELAPSE_NONE ? codec_lookup(codec) : nullptr;
    const bool real_time = row && row->real_time;

    AVFormatContext* raw_oc = nullptr;
    int ret = avformat_alloc_output_context2(&raw_oc, of, nullptr, filename);
    if (ret < 0 || !raw_oc) {
        errno = ret < 0 ? AVUNERROR(ret) : ENOMEM;
        kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Could not allocate output context", __func__);
        return nullptr;
    }
    ff->oc.reset(raw_oc);

    if (codec_id == AV_CODEC_ID_NONE) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Could not get the codec", __func__);
        return nullptr;
    }
    const AVCodec* enc = avcodec_find_encoder((AVCodecID)codec_id);
    if (!enc) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Codec %s not found", __func__, ff->codec);
        return nullptr;
    }
    ff->video_st = avformat_new_stream(ff->oc.get(), nullptr);
    if (!ff->video_st) {
        errno = ENOMEM;
        kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Could not alloc stream", __func__);
        return nullptr;
    }

    {
        lock_hold lock(ffmpeg_codec_lock);
        AVCodecContext* c = movie_codec_context(enc, of, ff->codec, width, height, rate, bps, vbr,
                                                real_time, threads);
        ret = c ? movie_codec_open(c, enc) : AVERROR(ENOMEM);
        if (ret < 0 && c) {
            // The codec refused the settings, most often the frame rate: try the rates
            // it can take, from 1 frame per second up.
            if (enc->supported_framerates)
                for (const AVRational* fr = enc->supported_framerates; fr->num; fr++)
                    kestal_log(INF, TYPE_ENC, NO_ERRNO, "%s Reported FPS Supported %d/%d",
                               __func__, fr->num, fr->den);
            for (int r = 1; r <= FALLBACK_MAX_RATE && ret < 0; r++) {
                avcodec_free_context(&c);
                c = movie_codec_context(enc, of, ff->codec, width, height, r, bps, vbr, real_time,
                                        threads);
                if (!c)
                    break;
                ret = movie_codec_open(c, enc);
                if (ret >= 0)
                    rate = r;
            }
        }
        if (ret < 0) {
            if (c)
                avcodec_free_context(&c);
            errno = AVUNERROR(ret);
            kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Could not open codec %s", __func__,
                       av_text(ret, eb, sizeof(eb)));
            return nullptr;
        }
        ff->c.reset(c); // released under the lock by its deleter
    }
    kestal_log(INF, TYPE_ENC, NO_ERRNO, "%s Selected Output FPS %d", __func__, rate);
    ff->real_time = real_time;

    ret = avcodec_parameters_from_context(ff->video_st->codecpar, ff->c.get());
    if (ret < 0) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: Could not set the stream parameters: %s",
                   __func__, av_text(ret, eb, sizeof(eb)));
        return nullptr;
    }
    ff->video_st->time_base = ff->c->time_base;
    ff->video_st->avg_frame_rate = AVRational{rate, 1};
    ff->video_st->r_frame_rate = AVRational{rate, 1};

    ff->video_outbuf_size = width * 512;
    ff->video_outbuf.reset(new uint8_t[ff->video_outbuf_size]);

    ff->picture.reset(av_frame_alloc());
    ff->other.reset(av_frame_alloc());
    ff->pkt.reset(av_packet_alloc());
    if (!ff->picture || !ff->other || !ff->pkt) {
        kestal_log(ERR, TYPE_ENC, NO_ERRNO, "%s: could not alloc frame", __func__);
        return nullptr;
    }
    ffmpeg_prepare_frame(ff.get(), ff->picture.get(), y, u, v);

    ret = 0;
    if (tlapse == TIMELAPSE_APPEND) {
        // Frames are appended to the file of that name; only a new (empty) one gets the
        // header first.
        int fd = below_open(top, filename, BELOW_APPEND);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            close(fd);
            return ff.release();
        }
        ret = fd >= 0 ? movie_file_attach(ff->oc.get(), fd) : AVERROR(errno);
    } else if (!(of->flags & AVFMT_NOFILE)) {
        ret = movie_file_open(ff->oc.get(), top, filename, FILENAME_BUFSIZE,
                              tlapse == TIMELAPSE_NEW ? MOVIE_FILE_REPLACE : MOVIE_FILE_NEW);
    }
    if (ret < 0) {
        errno = AVUNERROR(ret);
        const int saved = errno;
        if (saved == ELOOP || saved == EEXIST) {
            // a link in the way, or every name taken: logged already
        } else if (saved == EACCES) {
            kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: Permission denied. %s", __func__,
                       filename);
        } else {
            kestal_log(nospace_error(saved) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                       "%s: Error opening file %s", __func__, filename);
        }
        ff.reset();
        errno = saved;
        return nullptr;
    }
    if (ff->oc->pb)
        ff->file_open = 1;

    // Each packet goes to the file at once: a full disk shows at the frame that hit it,
    // and a movie cut short by a crash keeps what was written.
    ff->oc->flush_packets = 1;
    AVDictionary* mux_opts = nullptr;
    if (fragmented && is_mp4_family(of)) {
        // The index of an unfragmented MP4 is only written at the end: a movie cut
        // short has none and no player opens it. Fragments carry their own index.
        movie_file_fragmented(&mux_opts);
    }
    ret = avformat_write_header(ff->oc.get(), &mux_opts);
    av_dict_free(&mux_opts);
    if (ret == 0 && ff->oc->pb && ff->oc->pb->error < 0)
        ret = ff->oc->pb->error;
    if (ret < 0) {
        errno = AVUNERROR(ret);
        const int saved = errno;
        kestal_log(nospace_error(saved) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                   "%s: Could not write the header of %s: %s", __func__, filename,
                   av_text(ret, eb, sizeof(eb)));
        bool created = ff->file_open;
        ff.reset();
        if (created) // no movie without a header: leave no stub behind
            below_unlink(top, filename);
        errno = saved;
        return nullptr;
    }
    if (ff->file_open) {
        avio_flush(ff->oc->pb);
        note_whole_end(ff.get());
    }
    if (tlapse == TIMELAPSE_APPEND) {
        av_write_trailer(ff->oc.get());
        movie_file_close(ff->oc.get());
        ff->file_open = 0;
    }
    return ff.release();
}

int ffmpeg_put_image(ffmpeg* ff, int64_t when_us)
{
    if (!ff)
        return -1;
    return put_result(ff, ffmpeg_put_frame(ff, ff->picture.get(), when_us));
}

int ffmpeg_put_other_image(ffmpeg* ff, unsigned char* y, unsigned char* u, unsigned char* v,
                           int64_t when_us)
{
    if (!ff)
        return -1;
    ffmpeg_prepare_frame(ff, ff->other.get(), y, u, v);
    return put_result(ff, ffmpeg_put_frame(ff, ff->other.get(), when_us));
}

int ffmpeg_close(ffmpeg* ff)
{
    if (!ff)
        return 0;
    // Take out the frames the encoder still holds.
    if (!ff->write_error && avcodec_send_frame(ff->c.get(), nullptr) >= 0)
        movie_drain(ff);
    if (ff->late_frames > 0)
        kestal_log(INF, TYPE_ENC, NO_ERRNO,
                   "%s: %d frames of movie %s came over a second behind their time at %d "
                   "frames a second and were left out",
                   __func__, ff->late_frames, ff->oc->url ? ff->oc->url : "", ff->c->time_base.den);
    int failed = ff->write_error ? ff->write_errno : 0;
    std::string cut;
    if (ff->file_open && ff->write_error && ff->oc->url)
        cut = ff->oc->url;
    // After a failed write the file cannot take a trailer: the output keeps the error.
    if (ff->file_open && !ff->write_error) {
        int ret = av_write_trailer(ff->oc.get());
        if (ret < 0 || ff->oc->pb->error < 0) {
            errno = AVUNERROR(ret < 0 ? ret : ff->oc->pb->error);
            failed = errno;
            kestal_log(nospace_error(errno) ? DBG : ERR, TYPE_ENC, SHOW_ERRNO,
                       "%s: Error finishing movie %s", __func__, ff->oc->url);
        }
    }
    const int64_t whole_end = ff->whole_end;
    ffmpeg_cleanups(ff);
    if (!cut.empty())
        movie_file_cut_back(cut.c_str(), whole_end);
    return failed;
}

void ffmpeg_cleanups(ffmpeg* ff)
{
    if (!ff)
        return;
    // The codec goes first (under ffmpeg_codec_lock), then the file and the container.
    ff->c.reset();
    ff->picture.reset();
    ff->other.reset();
    ff->pkt.reset();
    ff->oc.reset();
    delete ff;
}

void grey2yuv420p(unsigned char* u, unsigned char* v, int width, int height)
{
    memset(u, 128, (size_t)width * height / 4);
    memset(v, 128, (size_t)width * height / 4);
}

int timelapse_exists(const char* fname)
{
    struct stat st;
    return lstat(fname, &st) == 0 && S_ISREG(st.st_mode);
}

int ffmpeg_timelapse_rollover(const char* mode, const struct tm* tm)
{
    if (!mode || !tm)
        return -1;
    if (strcasecmp(mode, "manual") == 0)
        return 0;
    if (strcasecmp(mode, "hourly") == 0)
        return 1;
    if (strcasecmp(mode, "daily") == 0)
        return tm->tm_hour == 0;
    if (strcasecmp(mode, "weekly-sunday") == 0)
        return tm->tm_hour == 0 && tm->tm_wday == 0;
    if (strcasecmp(mode, "weekly-monday") == 0)
        return tm->tm_hour == 0 && tm->tm_wday == 1;
    if (strcasecmp(mode, "monthly") == 0)
        return tm->tm_hour == 0 && tm->tm_mday == 1;
    return -1;
}
