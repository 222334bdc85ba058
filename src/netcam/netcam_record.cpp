// The recording stream's reader: open, read packets into the sink, reconnect.
#include "netcam/netcam_record.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_limits.h"
#include "camera/context.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "netcam/netcam_context.h"
#include "netcam/netcam_retry.h"
#include "netcam/netcam_rtsp.h"

struct netcam_record {
    capture_packet_sink sink;
    unsigned connections = 0; // opened so far (capture_packet.connection)
    std::string path;     // with the credentials, for the library
    std::string path_log; // without them
    bool use_tcp = true;
    int threadnr = 0;
    camera_metrics* metrics = nullptr;

    pthread_t thread = {};
    bool started = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    cond_monotonic wake;
    std::atomic<bool> stop{false};

    // The read under way, for the interrupt callback (the reading thread's), and whether
    // the callback has cut the connection off.
    int reading = 0;
    int interrupted = 0;
    struct timespec read_start = {};
    netcam_log_limit log;

    ~netcam_record()
    {
        std::fill(path.begin(), path.end(), '\0');
        pthread_mutex_destroy(&lock);
    }
};

namespace {

// A read that took this long waited for the camera.
constexpr int64_t READ_WAITED_US = 2000;
// How long the packets then gather before the reader goes on.
constexpr long long GATHER_MS = 40;

int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void arm(netcam_record* rec)
{
    clock_gettime(CLOCK_MONOTONIC, &rec->read_start);
    rec->reading = 1;
}

// A new connection: nothing cut off yet.
void disarm(netcam_record* rec)
{
    rec->reading = 0;
    rec->interrupted = 0;
}

int interrupt(void* arg)
{
    auto* rec = (netcam_record*)arg;
    if (rec->interrupted || rec->stop || finish) {
        rec->interrupted = 1;
        return 1;
    }
    if (!rec->reading)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - rec->read_start.tv_sec > RTSP_READ_TIMEOUT) {
        netcam_log_limited(&rec->log, WRN, NO_ERRNO, "%s: Reading the recording stream timed out for %s",
                           "netcam_record", rec->path_log.c_str());
        rec->interrupted = 1;
        return 1;
    }
    return 0;
}

const char* av_text(int err, char* buf, size_t n)
{
    if (av_strerror(err, buf, n) < 0)
        snprintf(buf, n, "error %d", err);
    return buf;
}

struct input_closer {
    void operator()(AVFormatContext* fc) const { avformat_close_input(&fc); }
};
using input_ptr = std::unique_ptr<AVFormatContext, input_closer>;

// Opens the stream and tells the sink of it; none when it cannot be opened (logged).
input_ptr open_stream(netcam_record* rec)
{
    char err[128];
    disarm(rec);
    AVFormatContext* fc = avformat_alloc_context();
    if (!fc)
        return nullptr;
    fc->interrupt_callback.callback = interrupt;
    fc->interrupt_callback.opaque = rec;
    AVDictionary* opts = nullptr;
    const AVInputFormat* fmt = netcam_rtsp_input(rec->path, rec->use_tcp, &opts);
    arm(rec);
    int ret = avformat_open_input(&fc, rec->path.c_str(), fmt, &opts); // frees fc on failure
    av_dict_free(&opts);
    rec->reading = 0;
    if (ret < 0) {
        netcam_log_limited(&rec->log, ERR, NO_ERRNO, "%s: unable to open the recording stream %s: %s",
                           "netcam_record", rec->path_log.c_str(), av_text(ret, err, sizeof(err)));
        return nullptr;
    }
    input_ptr in(fc);
    // Its pictures are probed by decoding a few: no larger than a camera's may be.
    std::vector<AVDictionary*> probe(fc->nb_streams, nullptr);
    for (AVDictionary*& d : probe)
        av_dict_set_int(&d, "max_pixels", (int64_t)CAMERA_MAX_SIDE * CAMERA_MAX_SIDE, 0);
    arm(rec);
    ret = avformat_find_stream_info(fc, probe.empty() ? nullptr : probe.data());
    rec->reading = 0;
    for (AVDictionary*& d : probe)
        av_dict_free(&d);
    if (ret < 0) {
        netcam_log_limited(&rec->log, ERR, NO_ERRNO, "%s: unable to find the recording stream's info: %s",
                           "netcam_record", av_text(ret, err, sizeof(err)));
        return nullptr;
    }
    int video = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        netcam_log_limited(&rec->log, ERR, NO_ERRNO, "%s: the recording stream %s holds no video",
                           "netcam_record", rec->path_log.c_str());
        return nullptr;
    }
    rec->connections++;
    return in;
}

// Waits `ms` unless the reader is stopped first.
void pause_ms(netcam_record* rec, long long ms)
{
    mutex_hold hold(&rec->lock);
    rec->wake.wait_for_ms(&rec->lock, ms, [&] { return rec->stop.load() || finish; });
}

// Hands a packet just read to the sink.
void hand_packet(netcam_record* rec, const AVFormatContext* fc, const AVPacket* pkt)
{
    const AVStream* st = fc->streams[pkt->stream_index];
    capture_packet p;
    p.packet = pkt;
    p.codecpar = st->codecpar;
    p.input = fc;
    p.time_base_num = st->time_base.num;
    p.time_base_den = st->time_base.den;
    p.connection = rec->connections;
    p.received_us = mono_us();
    rec->sink.packet(rec->sink.opaque, &p);
}

// Reads packets into the sink until the stream fails or the reader is stopped.
void read_stream(netcam_record* rec, AVFormatContext* fc)
{
    ffmpeg_packet_ptr pkt(av_packet_alloc());
    while (pkt && !rec->stop) {
        arm(rec);
        const int64_t asked = mono_us();
        int ret = av_read_frame(fc, pkt.get());
        rec->reading = 0;
        // Cut off, the demuxer may still hand out what it had queued: the stream itself
        // has stopped.
        if (ret < 0 || rec->interrupted)
            break;
        hand_packet(rec, fc, pkt.get());
        av_packet_unref(pkt.get());
        // A read that had to wait for the camera has emptied what the connection had
        // brought: the reader lets the next packets gather before it reads on, so that
        // it wakes a few times a second rather than at every piece the camera sends
        // (most of what reading a stream costs). Nobody waits for these packets.
        if (mono_us() - asked >= READ_WAITED_US)
            pause_ms(rec, GATHER_MS);
    }
}

void* record_main(void* arg)
{
    auto* rec = (netcam_record*)arg;
    kestal_set_threadnr(rec->threadnr);
    bool first = true;
    while (!rec->stop && !finish) {
        if (!first)
            rec->metrics->record_reconnects.fetch_add(1, std::memory_order_relaxed);
        first = false;
        const long long opened_ms = netcam_now_ms();
        input_ptr in = open_stream(rec);
        if (in) {
            rec->metrics->record_stream_up.store(1, std::memory_order_relaxed);
            netcam_log_limited(&rec->log, NTC, NO_ERRNO, "%s: Recording stream connected (%s)",
                               "netcam_record", rec->path_log.c_str());
            read_stream(rec, in.get());
            in.reset();
            rec->metrics->record_stream_up.store(0, std::memory_order_relaxed);
            if (rec->stop || finish)
                break;
            netcam_log_limited(&rec->log, ERR, NO_ERRNO,
                               "%s: Recording stream lost (%s) - reconnecting; the camera goes "
                               "on detecting meanwhile",
                               "netcam_record", rec->path_log.c_str());
        }
        // At once after a connection that lasted; every few seconds while it fails.
        pause_ms(rec, netcam_now_ms() - opened_ms >= NETCAM_RETRY_QUIET_MS
                          ? NETCAM_RETRY_FIRST_MS
                          : RTSP_RECONNECT_PAUSE * 1000LL);
    }
    netcam_log_flush(&rec->log);
    return nullptr;
}

} // namespace

netcam_record* netcam_record_start(context* cnt, capture_packet_sink sink)
{
    const char* text = cnt->conf.netcam_record_url;
    char safe[4096];
    netcam_url_for_log(text, safe, sizeof(safe));
    url_t url;
    netcam_url_parse(&url, text);
    const char* service = url.service ? url.service : "";
    const bool mjpeg = strcmp(service, "mjpeg") == 0;
    if ((!mjpeg && strcmp(service, "rtsp") != 0) || !url.host || url.port > 65535) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO,
                   "%s: netcam_record_url (%s) cannot work: it must be an rtsp:// or mjpeg:// URL "
                   "with a host - the movies are made without it",
                   __func__, safe);
        netcam_url_free(&url);
        return nullptr;
    }
    if (mjpeg) {
        free(url.service);
        url.service = mystrdup("http");
        if (url.port == 0)
            url.port = 80;
    }
    std::unique_ptr<netcam_record> rec(new netcam_record());
    rec->sink = sink;
    rec->use_tcp = cnt->conf.rtsp_uses_tcp != 0;
    rec->threadnr = cnt->threadnr;
    rec->metrics = metrics_camera(cnt->threadnr);
    const char* userpass = url.userpass ? nullptr : (const char*)cnt->conf.netcam_userpass;
    netcam_rtsp_path(&url, url.host, url.port, is_set(userpass) ? userpass : nullptr, &rec->path,
                     &rec->path_log);
    netcam_url_free(&url);

    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&rec->thread, nullptr, record_main, rec.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        kestal_log(ERR, TYPE_NET, SHOW_ERRNO, "%s: could not start the recording stream's reader",
                   __func__);
        return nullptr;
    }
    rec->started = true;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: reading the recording stream %s", __func__,
               rec->path_log.c_str());
    return rec.release();
}

void netcam_record_stop(netcam_record* rec)
{
    if (!rec)
        return;
    {
        mutex_hold hold(&rec->lock);
        rec->stop = true;
        rec->wake.broadcast();
    }
    if (rec->started)
        pthread_join(rec->thread, nullptr);
    rec->metrics->record_stream_up.store(0, std::memory_order_relaxed);
    delete rec;
}
