// RTSP cameras and mjpeg:// URLs: libavformat demultiplexes, libavcodec decodes,
// libswscale converts to YUV 4:2:0 at the configured size when needed.
#include "netcam/netcam_rtsp.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "alg/rotate.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/process.h"
#include "netcam/netcam_context.h"

namespace {

// The largest picture a decoder of the stream may make: a camera's largest.
constexpr int64_t RTSP_MAX_PIXELS = (int64_t)CAMERA_MAX_SIDE * CAMERA_MAX_SIDE;

const char* av_text(int err, char* buf, size_t n)
{
    if (av_strerror(err, buf, n) < 0)
        snprintf(buf, n, "error %d", err);
    return buf;
}

// Repeated complaints are logged the first three times, then at the 10th, 100th, ...
// occurrence, each of those saying how many there were.
bool worth_logging(int count)
{
    if (count <= 3)
        return true;
    while (count % 10 == 0)
        count /= 10;
    return count == 1;
}

bool accepted_format(int fmt) { return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P; }

double seconds_since(const struct timespec& t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t.tv_sec) + (now.tv_nsec - t.tv_nsec) / 1e9;
}

// Percent-encodes the characters that would end the user or password part of a URL.
std::string url_escape(const char* s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = (const unsigned char*)s; *p; p++) {
        if (isalnum(*p) || strchr("-._~!$&'()*+,;=", *p)) {
            out += (char)*p;
        }
        else {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        }
    }
    return out;
}

// Arms the read time-out for a read that starts now.
void rtsp_arm(rtsp_context* r)
{
    clock_gettime(CLOCK_MONOTONIC, &r->startreadtime);
    r->interrupted = 0;
    r->readingframe = 1;
}

bool rtsp_finishing(const rtsp_context* r)
{
    return finish || (r->netcam && netcam_finishing(r->netcam));
}

} // namespace


void netcam_rtsp_path(const url_t* url, const char* host, int port, const char* userpass,
                      std::string* path, std::string* path_log)
{
    // netcam_userpass is plain text and is escaped; the URL's own is in URL form already.
    const bool escape = userpass != nullptr;
    const char* credentials = userpass ? userpass : url->userpass;
    std::string user, pass;
    bool both = false;
    if (credentials) {
        const char* colon = strchr(credentials, ':');
        if (colon) {
            user.assign(credentials, (size_t)(colon - credentials));
            pass = colon + 1;
            both = true;
        }
    }
    const char* service = url->service ? url->service : "";
    char tail[4096];
    snprintf(tail, sizeof(tail), "%s:%d%s", host ? host : "", port, url->path ? url->path : "");
    *path_log = std::string(service) + "://" + tail;
    if (both) {
        std::string u = escape ? url_escape(user.c_str()) : user;
        std::string p = escape ? url_escape(pass.c_str()) : pass;
        *path = std::string(service) + "://" + u + ":" + p + "@" + tail;
        std::fill(pass.begin(), pass.end(), '\0');
        std::fill(p.begin(), p.end(), '\0');
    }
    else {
        *path = *path_log;
    }
}

const AVInputFormat* netcam_rtsp_input(const std::string& path, bool use_tcp, AVDictionary** opts)
{
    if (strncmp(path.c_str(), "http", 4) == 0)
        return av_find_input_format("mjpeg");
    if (use_tcp) {
        av_dict_set(opts, "rtsp_transport", "tcp", 0);
    }
    else {
        av_dict_set(opts, "rtsp_transport", "udp", 0);
        av_dict_set(opts, "max_delay", "500000", 0);
    }
    return nullptr;
}

// The library polls this while it waits for the camera: 1 ends the wait.
static int netcam_interrupt_rtsp(void* ctx)
{
    rtsp_context* r = (rtsp_context*)ctx;
    if (r->interrupted)
        return 1;
    if (rtsp_finishing(r)) {
        r->interrupted = 1;
        return 1;
    }
    if (r->readingframe && seconds_since(r->startreadtime) > RTSP_READ_TIMEOUT) {
        r->interrupted = 1;
        if (worth_logging(++r->timeouts))
            kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: Reading picture timed out for %s", __func__,
                       r->path_log.c_str());
        return 1;
    }
    return 0;
}

// Releases the demuxer, the decoder and the frame (capture side only: the scaler
// belongs to the camera thread).
static void netcam_rtsp_close_context(rtsp_context* r)
{
    r->frame.reset();
    r->packet.reset();
    r->codec_context.reset();
    r->format_context.reset();
    r->video_stream_index = -1;
    r->readingframe = 0;
}

// A packet the decoder refused: logged the first times, then only counted.
static void rtsp_decode_error(rtsp_context* r, int ret)
{
    int n = ++r->decode_errors;
    if (n <= 3) {
        char err[128];
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error decoding video packet", "netcam_read_rtsp_image");
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: %s", "netcam_read_rtsp_image",
                   av_text(ret, err, sizeof(err)));
    }
    else if (worth_logging(n)) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: %d video packets could not be decoded so far",
                   "netcam_read_rtsp_image", n);
    }
}

// Hands a packet just read to the camera's packet sink.
static void rtsp_hand_packet(netcam_context* netcam, rtsp_context* r, const AVPacket* pkt)
{
    const AVStream* st = r->format_context->streams[pkt->stream_index];
    capture_packet p;
    p.packet = pkt;
    p.codecpar = st->codecpar;
    p.input = r->format_context.get();
    p.time_base_num = st->time_base.num;
    p.time_base_den = st->time_base.den;
    p.decoded = pkt->stream_index == r->video_stream_index;
    p.connection = r->connections;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    p.received_us = (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
    const capture_packet_sink& sink = netcam->src.packets;
    sink.packet(sink.opaque, &p);
}

int netcam_read_rtsp_image(netcam_context* netcam)
{
    rtsp_context* r = rtsp_of(netcam);
    netcam_buff_ptr buff = netcam->receiving;
    // What `receiving` held goes back to the decoder's pool before the next picture is
    // decoded.
    buff->used = 0;
    if (buff->picture)
        av_frame_unref(buff->picture);
    if (!r->format_context || !r->codec_context)
        return -1;
    if (!buff->picture && !(buff->picture = av_frame_alloc()))
        return -1;
    rtsp_arm(r);
    struct timeval started;
    gettimeofday(&started, nullptr);

    AVCodecContext* cc = r->codec_context.get();
    AVFrame* frame = r->frame.get();
    AVPacket* pkt = r->packet.get();
    for (;;) {
        int ret = avcodec_receive_frame(cc, frame);
        if (ret == 0) {
            int w = frame->width, h = frame->height, fmt = frame->format;
            int size = (w > 0 && h > 0 && fmt >= 0) ? av_image_get_buffer_size((AVPixelFormat)fmt, w, h, 1) : 0;
            if (size <= 0) {
                av_frame_unref(frame);
                continue; // nothing to show: keep reading
            }
            char why[160];
            if (camera_size_check(w, h, why, sizeof(why)) < 0) {
                // A stream that turns to a size no camera may have is refused, and the
                // capture thread reconnects with its pause.
                av_frame_unref(frame);
                netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                                   "%s: The camera's picture of %dx%d is refused: %s - the "
                                   "camera is tried again meanwhile",
                                   __func__, w, h, why);
                r->readingframe = 0;
                netcam_rtsp_close_context(r);
                return -1;
            }
            // A picture of a size within the bounds may still come in a format of many
            // bytes a pixel: a faulty camera must not make the capture thread allocate
            // without bound.
            if (size > CAMERA_MAX_PICTURE_BYTES) {
                av_frame_unref(frame);
                if (worth_logging(++r->decode_errors))
                    kestal_log(ERR, TYPE_NET, NO_ERRNO,
                               "%s: Picture of %dx%d is too large - dropped", __func__, w, h);
                continue;
            }
            // The picture is handed over by reference, in the decoder's own buffers,
            // which it never writes again once it has given them out: nothing is
            // copied on the way to the camera thread.
            av_frame_move_ref(buff->picture, frame);
            buff->used = (size_t)size;
            r->receiving_pic = rtsp_picture{w, h, fmt};
            break;
        }
        if (ret == AVERROR_EOF) {
            r->readingframe = 0;
            netcam_rtsp_close_context(r);
            return -1;
        }
        if (ret != AVERROR(EAGAIN))
            rtsp_decode_error(r, ret);

        // The decoder wants more input.
        ret = av_read_frame(r->format_context.get(), pkt);
        if (ret < 0) {
            r->readingframe = 0;
            netcam_rtsp_close_context(r);
            return -1;
        }
        if (netcam->src.packets.packet)
            rtsp_hand_packet(netcam, r, pkt);
        if (pkt->stream_index == r->video_stream_index) {
            ret = avcodec_send_packet(cc, pkt);
            if (ret < 0 && ret != AVERROR(EAGAIN))
                rtsp_decode_error(r, ret);
        }
        av_packet_unref(pkt);
    }
    r->readingframe = 0;
    if (r->interrupted) {
        // Cut off: the demuxer may still hand out what it had queued, but the stream
        // itself has stopped.
        buff->used = 0;
        av_frame_unref(buff->picture);
        netcam_rtsp_close_context(r);
        return -1;
    }

    // The picture's time is when its read began; there is no frame-time average.
    buff->image_time = started;
    netcam->last_image = started;
    netcam_hand_over(netcam);
    return 0;
}

// Opens the input, finds the video stream and opens its decoder, then reads a first
// frame. (q) messages only while the camera has never been connected.
static int netcam_rtsp_open_context(netcam_context* netcam)
{
    rtsp_context* r = rtsp_of(netcam);
    bool loud = r->status == RTSP_NOTCONNECTED;
    char err[128];
    if (r->path.empty()) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Null path passed to connect (%s)", __func__,
                       r->path_log.c_str());
        return -1;
    }

    AVFormatContext* fc = avformat_alloc_context();
    if (!fc)
        return -1;
    fc->interrupt_callback.callback = netcam_interrupt_rtsp;
    fc->interrupt_callback.opaque = r;

    AVDictionary* opts = nullptr;
    const AVInputFormat* fmt = netcam_rtsp_input(r->path, r->use_tcp, &opts);
    if (!fmt && loud)
        kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: Using %s transport", __func__,
                   r->use_tcp ? "tcp" : "udp");

    rtsp_arm(r);
    int ret = avformat_open_input(&fc, r->path.c_str(), fmt, &opts); // frees fc on failure
    av_dict_free(&opts);
    if (ret < 0) {
        r->readingframe = 0;
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: unable to open input(%s): %s", __func__,
                       r->path_log.c_str(), av_text(ret, err, sizeof(err)));
        return ret;
    }
    r->format_context.reset(fc);
    r->connections++;

    // The stream's pictures are probed by decoding some: no larger than a camera's
    // picture may be, so that a stream claiming a huge size takes no memory for it.
    std::vector<AVDictionary*> probe(fc->nb_streams, nullptr);
    for (AVDictionary*& d : probe)
        av_dict_set_int(&d, "max_pixels", RTSP_MAX_PIXELS, 0);
    rtsp_arm(r);
    ret = avformat_find_stream_info(fc, probe.empty() ? nullptr : probe.data());
    for (AVDictionary*& d : probe)
        av_dict_free(&d);
    r->readingframe = 0;
    if (ret < 0) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: unable to find stream info: %s", __func__,
                       av_text(ret, err, sizeof(err)));
        netcam_rtsp_close_context(r);
        return -1;
    }

    ret = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = nullptr;
    if (ret < 0) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Could not find stream in input!: %s", __func__,
                   av_text(ret, err, sizeof(err)));
    }
    else {
        r->video_stream_index = ret;
        AVStream* st = fc->streams[ret];
        codec = avcodec_find_decoder(st->codecpar->codec_id);
        char why[160];
        if (st->codecpar->width > 0 && st->codecpar->height > 0 &&
            camera_size_check(st->codecpar->width, st->codecpar->height, why, sizeof(why)) < 0) {
            // Refused like any picture of that size; the reconnects are paced.
            netcam_log_limited(netcam->log, ERR, NO_ERRNO,
                               "%s: The camera's stream of %dx%d is refused: %s - the camera "
                               "is tried again meanwhile",
                               __func__, st->codecpar->width, st->codecpar->height, why);
            netcam_rtsp_close_context(r);
            return -1;
        }
        if (!codec) {
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Failed to find codec!", __func__);
            ret = AVERROR_DECODER_NOT_FOUND;
        }
        else {
            r->codec_context.reset(avcodec_alloc_context3(codec));
            if (!r->codec_context)
                ret = AVERROR(ENOMEM);
            else
                ret = avcodec_parameters_to_context(r->codec_context.get(), st->codecpar);
            if (ret >= 0) {
                // No picture beyond a camera's bounds is ever decoded, whatever sizes
                // the stream goes on to claim.
                r->codec_context->max_pixels = RTSP_MAX_PIXELS;
                // One thread decodes even a 2160p camera in real time at a fraction of
                // a core, and waking helper threads for every slice or frame costs more
                // CPU than it saves: netcam_decoder_threads, 1 by default. More threads
                // (0: the library's choice) decode frames in parallel, at the price of
                // a few frames of delay.
                r->codec_context->thread_count = r->decoder_threads;
                if (r->decoder_threads != 1)
                    r->codec_context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
                lock_hold lock(ffmpeg_codec_lock);
                ret = avcodec_open2(r->codec_context.get(), codec, nullptr);
            }
            if (ret < 0)
                kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Failed to open codec!: %s", __func__,
                           av_text(ret, err, sizeof(err)));
        }
    }
    if (ret < 0) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: unable to open codec context: %s", __func__,
                       av_text(ret, err, sizeof(err)));
        netcam_rtsp_close_context(r);
        return -1;
    }

    r->frame.reset(my_frame_alloc());
    r->packet.reset(av_packet_alloc());
    if (!r->frame || !r->packet) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO,
                       "%s: unable to allocate frame.  Fatal error.  Check FFmpeg/Libav "
                       "configuration",
                       __func__);
        netcam_rtsp_close_context(r);
        return -1;
    }
    r->decode_errors = 0;

    if (netcam_read_rtsp_image(netcam) < 0) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Failed to read first image", __func__);
        netcam_rtsp_close_context(r);
        return -1;
    }
    return 0;
}

// Fixes the camera's frame size from the options and checks that the decoded pictures
// can be converted to it. The scaler itself is built on the camera thread.
static int netcam_rtsp_open_sws(netcam_context* netcam)
{
    rtsp_context* r = rtsp_of(netcam);
    bool loud = r->status == RTSP_NOTCONNECTED;
    // The frame size is fixed when the camera starts (on the camera thread); a
    // reconnect keeps it, as the camera's buffers were built for it.
    if (netcam->cnt && r->status == RTSP_NOTCONNECTED) {
        netcam->width = (unsigned)(netcam->cnt->conf.width / 8 * 8);
        netcam->height = (unsigned)(netcam->cnt->conf.height / 8 * 8);
    }
    const rtsp_picture& in = r->receiving_pic;
    bool can = netcam->width >= 8 && netcam->height >= 8 &&
               sws_isSupportedInput((AVPixelFormat)in.pix_fmt) > 0;
    if (!can) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO,
                       "%s: unable to allocate scaling context.  Fatal error.  Check "
                       "FFmpeg/Libav configuration",
                       __func__);
        netcam_rtsp_close_context(r);
        return -1;
    }
    int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, (int)netcam->width,
                                        (int)netcam->height, 1);
    if (size <= 0) {
        if (loud)
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error determining size of frame out",
                       __func__);
        netcam_rtsp_close_context(r);
        return -1;
    }
    r->swsframe_size = size;
    return 0;
}

// The notice that the camera's pictures are converted on every frame. Always 0.
static int netcam_rtsp_resize_ntc(netcam_context* netcam)
{
    const rtsp_picture& in = rtsp_of(netcam)->receiving_pic;
    int cw = (int)netcam->width, ch = (int)netcam->height;
    bool size_differs = in.width != cw || in.height != ch;
    bool format_differs = !accepted_format(in.pix_fmt);
    if (!size_differs && !format_differs)
        return 0;
    // the notice, line by line: what differs, and what would spare the conversion
    static const char* const both[] = {
        "size than specified in the config and also a ",
        "different picture format.  The picture is being",
        "transcoded to YUV420P and into the size requested",
        "in the config file.  If possible change netcam to",
        "be in YUV420P format and the size requested in the",
        "config to possibly lower CPU usage."};
    static const char* const size_only[] = {
        "size than specified in the configuration file.",
        "The picture is being transcoded into the size ",
        "requested in the configuration.  If possible change",
        "netcam or configuration to indicate the same size",
        "to possibly lower CPU usage."};
    static const char* const format_only[] = {
        "format than YUV420P.  The image sent is being ",
        "trancoded to YUV420P.  If possible change netcam ",
        "picture format to YUV420P to possibly lower CPU usage."};
    using text = std::span<const char* const>;
    const text lines = size_differs && format_differs ? text(both)
                       : size_differs                 ? text(size_only)
                                                      : text(format_only);
    const char* f = __func__;
    const char* rule = "****************************************************************";
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: ", f);
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: %s", f, rule);
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: The network camera is sending pictures in a different", f);
    for (const char* line : lines)
        kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: %s", f, line);
    if (size_differs)
        kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: Netcam: %d x %d => Config: %d x %d", f, in.width,
                   in.height, cw, ch);
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: %s", f, rule);
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: ", f);
    return 0;
}

int netcam_connect_rtsp(netcam_context* netcam)
{
    if (netcam_rtsp_open_context(netcam) < 0)
        return -1;
    if (netcam_rtsp_open_sws(netcam) < 0)
        return -1;
    rtsp_context* r = rtsp_of(netcam);
    // The size notice once per camera start, not at every reconnect.
    if (r->status == RTSP_NOTCONNECTED)
        netcam_rtsp_resize_ntc(netcam);
    r->status = RTSP_CONNECTED;
    r->timeouts = 0;
    kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: Camera connected", __func__);
    return 0;
}

int netcam_setup_rtsp(capture_ctx* c, context*)
{
    netcam_context* netcam = c->netcam;
    const url_t* url = c->url;
    rtsp_context* r = rtsp_of(netcam);
    r->netcam = netcam;
    if (netcam->cnt) {
        r->use_tcp = netcam->cnt->conf.rtsp_uses_tcp != 0;
        r->decoder_threads = std::max(0, (int)netcam->cnt->conf.netcam_decoder_threads);
    }

    if (netcam->connect_port > 65536)
        netcam->connect_port = 65536;
    else if (netcam->connect_port < 0)
        netcam->connect_port = 0;

    // Credentials: netcam_userpass, else the URL's own (already in URL form).
    const char* userpass = nullptr;
    if (netcam->cnt && netcam->cnt->conf.netcam_userpass && *netcam->cnt->conf.netcam_userpass)
        userpass = netcam->cnt->conf.netcam_userpass;
    const char* credentials = userpass ? userpass : url->userpass;
    if (credentials) {
        const char* colon = strchr(credentials, ':');
        if (colon) {
            r->user = mystrdup(std::string(credentials, (size_t)(colon - credentials)).c_str());
            r->pass = mystrdup(colon + 1);
        }
        else {
            r->user = mystrdup(credentials);
        }
    }
    netcam_rtsp_path(url, netcam->connect_host, netcam->connect_port, userpass, &r->path,
                     &r->path_log);

    r->readingframe = 0;
    r->status = RTSP_NOTCONNECTED;

    if (netcam->cnt) {
        config* conf = &netcam->cnt->conf;
        if (conf->width % 8) {
            kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: Image width (%d) requested is not modulo 8.",
                       __func__, (int)conf->width);
            conf->width = conf->width - (conf->width % 8) + 8;
            kestal_log(CRT, TYPE_NET, NO_ERRNO,
                       "%s: Adjusting width to next higher multiple of 8 (%d).", __func__,
                       (int)conf->width);
        }
        if (conf->height % 8) {
            kestal_log(CRT, TYPE_NET, NO_ERRNO,
                       "%s: Image height (%d) requested is not modulo 8.", __func__,
                       (int)conf->height);
            conf->height = conf->height - (conf->height % 8) + 8;
            kestal_log(CRT, TYPE_NET, NO_ERRNO,
                       "%s: Adjusting height to next higher multiple of 8 (%d).", __func__,
                       (int)conf->height);
        }
    }

    // Formats and codecs register themselves in these library versions; the network
    // layer is set up once, under the lock that serialises library set-up.
    {
        lock_hold lock(ffmpeg_codec_lock);
        static bool network_ready = false;
        if (!network_ready)
            avformat_network_init();
        network_ready = true;
    }

    return netcam_connect_rtsp(netcam) < 0 ? -1 : 0;
}

static bool rtsp_torn_down(const netcam_context* netcam) { return netcam->finish; }

// Waits `seconds` unless the camera finishes first.
static void netcam_rtsp_pause(netcam_context* netcam, int seconds)
{
    netcam_sleep_until(netcam, seconds * 1000, rtsp_torn_down);
}

int netcam_rtsp_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    rtsp_context* r = rtsp_of(netcam);
    if (netcam->starting) {
        // The first picture, on the camera thread: when it fails the camera counts as
        // never connected.
        const int ret = netcam_read_rtsp_image(netcam);
        if (ret != 0)
            r->status = RTSP_NOTCONNECTED;
        return ret;
    }
    if (finish) {
        // The daemon is stopping and every read is cut off at once: wait for the
        // teardown instead of reconnecting.
        netcam_rtsp_pause(netcam, 1);
        return -1;
    }
    bool bad_image = false;
    if (r->format_context) {
        // A conversion failure on the camera thread: the stream is reopened here,
        // where nothing reads it.
        if (r->reconnect.exchange(0))
            netcam_rtsp_close_context(r);
        else if (netcam_read_rtsp_image(netcam) >= 0)
            return 0;
        else
            bad_image = true;
    }
    r->reconnect = 0;

    if (netcam->finish || finish)
        return -1;
    if (bad_image)
        netcam_count_error(netcam);
    if (r->status == RTSP_CONNECTED) {
        kestal_log(ERR, TYPE_NET, NO_ERRNO,
                   bad_image ? "%s: Bad image.  Reconnecting with camera...."
                             : "%s: Reconnecting with camera....",
                   "netcam_handler_loop");
        r->status = RTSP_RECONNECTING;
        r->reconnect_failures = 0;
    }
    if (r->status == RTSP_RECONNECTING)
        metrics_camera(netcam->cam_threadnr)->reconnects.fetch_add(1, std::memory_order_relaxed);
    if (netcam_connect_rtsp(netcam) == 0) {
        if (r->reconnect_failures)
            kestal_log(NTC, TYPE_NET, NO_ERRNO,
                       "%s: Camera back after %d failed reconnect attempts",
                       "netcam_rtsp_handler_pass", r->reconnect_failures);
        r->reconnect_failures = 0;
        return 0; // connecting read a frame and handed it over
    }
    r->reconnect_failures++;
    netcam_count_error(netcam);
    if (worth_logging(r->reconnect_failures))
        kestal_log(WRN, TYPE_NET, NO_ERRNO,
                   "%s: Reconnect failed (%d attempts so far), trying again in %d seconds",
                   "netcam_rtsp_handler_pass", r->reconnect_failures, RTSP_RECONNECT_PAUSE);
    netcam_rtsp_pause(netcam, RTSP_RECONNECT_PAUSE);
    return -1;
}

// Scales or reformats the picture `in` (the one in jpegbuf) into image. 0 or -1.
static int netcam_rtsp_resize(netcam_context* netcam, const AVFrame* in, unsigned char* image)
{
    rtsp_context* r = rtsp_of(netcam);
    int w = (int)netcam->width, h = (int)netcam->height;
    bool loud = r->status == RTSP_NOTCONNECTED || r->status == RTSP_CONNECTED;
    char err[128];
    SwsContext* s = sws_getCachedContext(r->swsctx.release(), in->width, in->height,
                                         (AVPixelFormat)in->format, w, h, AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
    r->swsctx.reset(s);
    if (!s) {
        if (loud && worth_logging(++r->convert_errors))
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error resizing/reformatting: %s", __func__,
                       "no scaling context");
        return -1;
    }
    uint8_t* dst[4];
    int dst_ls[4];
    int ret = av_image_fill_arrays(dst, dst_ls, image, AV_PIX_FMT_YUV420P, w, h, 1);
    if (ret < 0) {
        if (loud && worth_logging(++r->convert_errors))
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error allocating picture out: %s", __func__,
                       av_text(ret, err, sizeof(err)));
        return -1;
    }
    ret = sws_scale(s, in->data, in->linesize, 0, in->height, dst, dst_ls);
    if (ret <= 0) {
        if (loud && worth_logging(++r->convert_errors))
            kestal_log(ERR, TYPE_NET, NO_ERRNO, "%s: Error resizing/reformatting: %s", __func__,
                       av_text(ret < 0 ? ret : AVERROR_UNKNOWN, err, sizeof(err)));
        return -1;
    }
    return 0;
}

// Copies the planes of a decoded 4:2:0 picture of w x h into the camera's frame and,
// in the same pass, into its clean copy. Of the two only the clean copy is read again
// at once (by the detection): the frame, which goes into the image ring, is written with
// streaming stores, which spare reading its lines in before they are overwritten.
static void netcam_rtsp_copy_twice(const AVFrame* in, unsigned char* frame, unsigned char* clean,
                                   int w, int h)
{
    size_t offset = 0;
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; y++, offset += (size_t)pw) {
            const unsigned char* src = in->data[p] + (size_t)y * in->linesize[p];
            unsigned char* f = frame + offset;
            unsigned char* c = clean + offset;
            int x = 0;
#if defined(__SSE2__)
            for (; x + 16 <= pw && ((uintptr_t)(f + x) & 15); x++) {
                f[x] = src[x];
                c[x] = src[x];
            }
            for (; x + 16 <= pw; x += 16) {
                const __m128i v = _mm_loadu_si128((const __m128i*)(src + x));
                _mm_stream_si128((__m128i*)(f + x), v);
                _mm_storeu_si128((__m128i*)(c + x), v);
            }
#endif
            memcpy(f + x, src + x, (size_t)(pw - x));
            memcpy(c + x, src + x, (size_t)(pw - x));
        }
    }
#if defined(__SSE2__)
    _mm_sfence(); // the streaming stores are seen by everything that comes after
#endif
}

// Next, and with `clean` the same frame into it too.
static int netcam_rtsp_next_frame(capture_ctx* c, unsigned char* image, unsigned char* clean)
{
    netcam_context* netcam = c->netcam;
    rtsp_context* r = rtsp_of(netcam);
    if (!r || r->status == RTSP_RECONNECTING)
        return NETCAM_NO_NEW_PICTURE;

    // Take the newest picture, if there is one; otherwise the one taken before is
    // shown again.
    netcam_take_newest(netcam, 0);
    const AVFrame* in = netcam->jpegbuf->picture;
    if (netcam->jpegbuf->used == 0 || !in || !in->data[0]) {
        kestal_log(WRN, TYPE_NET, NO_ERRNO, "%s: called with no data in buffer", "netcam_next");
        return NETCAM_NO_NEW_PICTURE;
    }

    context* cnt = netcam->cnt;
    const bool rotate = cnt && cnt->rotate_data.degrees > 0;
    const int w = (int)netcam->width, h = (int)netcam->height;
    if (in->width == w && in->height == h && accepted_format(in->format)) {
        // The one copy of the frame: from the decoder's picture into the camera's (and
        // its clean copy).
        if (clean && !rotate) {
            netcam_rtsp_copy_twice(in, image, clean, w, h);
            return 0;
        }
        uint8_t* dst[4];
        int dst_ls[4];
        av_image_fill_arrays(dst, dst_ls, image, AV_PIX_FMT_YUV420P, w, h, 1);
        av_image_copy(dst, dst_ls, (const uint8_t**)in->data, in->linesize, AV_PIX_FMT_YUV420P,
                      w, h);
    }
    else if (netcam_rtsp_resize(netcam, in, image) < 0) {
        // The capture thread reopens the stream; the demuxer is its own.
        r->reconnect = 1;
        return NETCAM_BAD_PICTURE;
    }

    if (rotate)
        rotate_map(cnt, image);
    if (clean)
        memcpy(clean, image, (size_t)w * h * 3 / 2);
    return 0;
}

int netcam_next_rtsp(capture_ctx* c, context*, unsigned char* image)
{
    return netcam_rtsp_next_frame(c, image, nullptr);
}

int netcam_next_rtsp_and_copy(capture_ctx* c, context*, unsigned char* image, unsigned char* clean)
{
    return netcam_rtsp_next_frame(c, image, clean);
}

void netcam_rtsp_close(capture_ctx* c)
{
    rtsp_context* r = capture_priv<rtsp_context>(c);
    if (r->status == RTSP_CONNECTED)
        kestal_log(NTC, TYPE_NET, NO_ERRNO, "%s: netcam shut down", "netcam_shutdown_rtsp");
    netcam_rtsp_close_context(r);
    r->swsctx.reset();
}

void netcam_rtsp_priv_free(void* priv)
{
    rtsp_context* r = static_cast<rtsp_context*>(priv);
    netcam_rtsp_close_context(r);
    r->swsctx.reset();
    if (r->pass)
        memset(r->pass, 0, strlen(r->pass));
    free(r->user);
    free(r->pass);
    std::fill(r->path.begin(), r->path.end(), '\0');
    r->~rtsp_context();
}

static int rtsp_open(capture_ctx* c, context* cnt)
{
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_rtsp()", "netcam_start");
    return netcam_setup_rtsp(c, cnt);
}

const capture_source netcam_rtsp_source = {
    .name = "RTSP",
    .scheme = "rtsp",
    .flags = CAPTURE_PACKETS,
    .priv_data_size = sizeof(rtsp_context),
    .priv_init = capture_priv_init<rtsp_context>,
    .priv_free = netcam_rtsp_priv_free,
    .open = rtsp_open,
    .read = netcam_rtsp_read,
    .next = netcam_next_rtsp,
    .next_and_copy = netcam_next_rtsp_and_copy,
    .close = netcam_rtsp_close,
};
