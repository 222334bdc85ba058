// movie_copy: one movie made of a camera's own packets, as they came, without decoding
// them: the fragmented MP4 of the encoded movies (an empty index up front, a fragment
// at every key frame and at least every second, so that a movie cut short by a crash
// or SIGKILL plays up to its last fragment), made below target_dir without following a
// link (event/movie_file.h). Used by the recording thread (event/recorder) for the
// event movies of movie_packet_copy and for the continuous segments.
//
// What goes in: the video stream when it is H.264, H.265 (tagged hvc1, which browsers
// and Apple players ask for) or MJPEG, and the audio streams that are AAC; other audio
// (G.711, G.726, Opus, ...) is left out, and a movie of any other video is refused.
//
// Timestamps: every stream of a movie starts at its place after the movie's first
// packet (a video key frame, at 0) and only goes forward. Within a connection the
// camera's own timestamps are kept as long as they move forward with the time the
// packets come; where they repeat, go back or leap ahead of it (cameras do all three),
// the stream follows the arrival times from there on.
#pragma once

#include <cstddef>
#include <cstdint>

struct packet_entry;
struct packet_source;
struct AVCodecParameters;

// Whether movies can copy the streams of `src`: 0 when its video and all its audio go
// in; 1 when the video goes in and some audio is left out (`why` says which); -1 when
// the video cannot go in (`why` says why and what would).
int movie_copy_check(const packet_source& src, char* why, size_t n);
// Whether the video codec of `par` is one movies by packet copy take.
bool movie_copy_takes_video(const AVCodecParameters* par);

struct movie_copy;

// Opens a new movie for the source of `first` (a video key frame, which the first
// movie_copy_put then writes): `filename` (a buffer of `size` bytes holding the path
// without its extension) gets ".mp4" and, when the name is taken, "_1" to "_99" before
// it, and is created below `top` (none: the file's own folder). None with errno: a
// full disk, a link in the way (ELOOP) or every name taken (EEXIST) are left to the
// caller to report (the last two are logged already); anything else is logged.
movie_copy* movie_copy_open(const char* top, char* filename, size_t size,
                            const packet_entry& first);
// Writes one packet of the movie's source (one of another connection is refused with
// -1 and EINVAL). 0, or -1 with the reason in movie_copy_errno; the movie then takes no
// more packets.
int movie_copy_put(movie_copy* m, const packet_entry& e);
int movie_copy_errno(const movie_copy* m);
// Video frames written so far.
int64_t movie_copy_frames(const movie_copy* m);
// Finishes the file and releases everything. After a failed write the file is cut back
// to its last whole fragment instead. 0, or the errno of the failed write.
int movie_copy_close(movie_copy* m);
