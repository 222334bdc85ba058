// ffmpeg_handles: owners of the FFmpeg libraries' records (codec contexts, frames,
// packets, opened inputs, scalers) for std::unique_ptr, and the one lock of every codec
// open and close in the process: the movies' encoders and the RTSP cameras' decoders
// are opened and closed on camera and capture threads at once, and the libraries' codec
// set-up has not always been thread-safe. Knows no camera; the movie's container, which
// the movie file module closes, has its owner in event/ffmpeg.h.
#pragma once

#include <pthread.h>

#include <memory>

#include "base/thread_safety.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Held around every avcodec_open2 and avcodec_free_context of the process.
extern kestal_mutex ffmpeg_codec_lock;

// The codec context's deleter closes the codec under ffmpeg_codec_lock.
struct ffmpeg_codec_deleter { void operator()(AVCodecContext* c) const; };
struct ffmpeg_frame_deleter { void operator()(AVFrame* f) const; };
struct ffmpeg_packet_deleter { void operator()(AVPacket* p) const; };
// An input opened with avformat_open_input, closed with avformat_close_input.
struct ffmpeg_input_deleter { void operator()(AVFormatContext* fc) const; };
struct ffmpeg_sws_deleter { void operator()(SwsContext* s) const; };
using ffmpeg_codec_ptr = std::unique_ptr<AVCodecContext, ffmpeg_codec_deleter>;
using ffmpeg_frame_ptr = std::unique_ptr<AVFrame, ffmpeg_frame_deleter>;
using ffmpeg_packet_ptr = std::unique_ptr<AVPacket, ffmpeg_packet_deleter>;
using ffmpeg_input_ptr = std::unique_ptr<AVFormatContext, ffmpeg_input_deleter>;
using ffmpeg_sws_ptr = std::unique_ptr<SwsContext, ffmpeg_sws_deleter>;

// Library frame allocation (movies, RTSP cameras); my_frame_free frees what it gave.
AVFrame* my_frame_alloc();
void my_frame_free(AVFrame* frame);
