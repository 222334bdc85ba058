// segments: the files of continuous recording (continuous_movies): when a segment ends
// and what it is called. The recording thread (event/recorder) cuts a segment at the
// first key frame after continuous_movie_time and starts the next there, so that the
// segments follow one another without a gap; the camera thread names each one after its
// first packet's time by continuous_movie_filename, whose default keeps the date and
// time in an order that sorts by time.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

struct context;

// The default of continuous_movie_filename.
constexpr const char* SEGMENT_DEFAULT_NAME = "continuous/%Y%m%d/%H%M%S";

// Whether a segment whose first packet came at `start_us` is due to end at a key frame
// that came at `now_us`, for segments of `length_us`.
inline bool segment_due(int64_t start_us, int64_t now_us, int64_t length_us)
{
    return now_us - start_us >= length_us;
}

// The path of a segment that starts at `tm`, without extension: target_dir, then
// continuous_movie_filename expanded at `tm`, then the camera's own name when another
// camera writes into the same folder and the name does not hold %t. Camera thread.
void segment_path(const context* cnt, char* out, size_t n, const struct tm* tm);
