// The owners of the FFmpeg libraries' records and the lock of codec opens and closes.
#include "base/ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/helpers.h"

kestal_mutex ffmpeg_codec_lock;

// The lock is held until the function returns, so the free runs entirely under it.
void ffmpeg_codec_deleter::operator()(AVCodecContext* c) const
{
    lock_hold lock(ffmpeg_codec_lock);
    avcodec_free_context(&c);
}

void ffmpeg_frame_deleter::operator()(AVFrame* f) const { av_frame_free(&f); }
void ffmpeg_packet_deleter::operator()(AVPacket* p) const { av_packet_free(&p); }
void ffmpeg_input_deleter::operator()(AVFormatContext* fc) const { avformat_close_input(&fc); }
void ffmpeg_sws_deleter::operator()(SwsContext* s) const { sws_freeContext(s); }

AVFrame* my_frame_alloc() { return av_frame_alloc(); }
// The library clears the pointer it is given, which here is only the parameter; the caller's own
// copy keeps the old address and must not be used again.
void my_frame_free(AVFrame* frame) { av_frame_free(&frame); }
