// movie_file: the file a movie is written into. The daemon opens it itself below
// target_dir (core/file_below.h: no link is followed, a new movie never replaces a file)
// and gives libavformat an I/O context over the descriptor, so that the library never
// opens a path of its own. Used by the movie encoder (ffmpeg.cpp) for event, debug and
// time-lapse movies alike, fragmented MP4 included.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVDictionary;
struct AVFormatContext;

enum movie_file_how {
    MOVIE_FILE_NEW,     // a new file; a taken name gets "_1" to "_99" before the extension
    MOVIE_FILE_REPLACE, // a new file in place of the regular file of that name
};

// Opens `filename` (a buffer of `size` bytes, which then holds the name used) below
// `top` (may be none: see file_below.h) as `how`, and makes it the output of `oc`
// (oc->pb, and oc->url the name used). 0, or a negative library error with errno set
// (ELOOP: a link in the way, EEXIST: every name taken; both logged already).
int movie_file_open(AVFormatContext* oc, const char* top, char* filename, size_t size,
                    movie_file_how how);
// Makes the open descriptor `fd` the output of `oc`; it is closed with the output.
// 0 or a negative library error (fd is closed then).
int movie_file_attach(AVFormatContext* oc, int fd);
// The output was set by movie_file_open or movie_file_attach.
bool movie_file_is_ours(const AVFormatContext* oc);
// Flushes and closes that output and clears oc->pb; 0 or the library error of a write
// or close that failed.
int movie_file_close(AVFormatContext* oc);
// Cuts the movie `path`, whose write failed, back to its first `whole_end` bytes: its
// header and the fragments that reached the file whole (the part of a fragment written
// before the failure cannot be read). Logged.
void movie_file_cut_back(const char* path, int64_t whole_end);
// The muxer options of a fragmented MP4 or MOV movie into *opts: an empty index up
// front, then a fragment at every key frame and at least every second, so that a movie
// cut short by a crash or a power cut plays up to its last fragment.
void movie_file_fragmented(AVDictionary** opts);
