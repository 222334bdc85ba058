// recorder: movies made of a camera's own packets (movie_packet_copy) and continuous
// recording in segments (continuous_movies), for rtsp:// and mjpeg:// cameras.
//
// The camera's reading thread puts its packets into the camera's packet ring through
// the packet sink that recorder_prepare makes (video/capture_source.h: the camera's own
// connection, or the recording stream of netcam_record_url). A new connection number
// starts a new source in the ring, whose codecs are checked before its first packet
// is kept. A recording thread of the camera's own writes them out
// (event/movie_copy), so that no camera loop waits for the disk:
// - the event's movie: from the key frame at or before the event's first pre-captured
//   frame to its last post-capture frame; a stretch of more than a second without
//   frames handed on is left out, the movie going on at the key frame before the next
//   one. A reconnect inside the event closes the file and the event goes on in a new
//   one, "<name>-2.mp4", "-3", ...; so does a write that fails on a full disk.
// - the continuous segments: everything, in files of continuous_movie_time seconds cut
//   at key frames, named by continuous_movie_filename at their first packet's time;
//   a reconnect starts a new segment.
// The camera thread asks for movies through a small queue (the event handlers below)
// and, in recorder_poll once a turn, raises the file events (EVENT_FILECREATE,
// EVENT_FILECLOSE) of what the recording thread made, and names the segments.
#pragma once

#include <time.h>

#include "event/event.h"
#include "video/capture_source.h"

struct context;

// Before the camera's source opens (camera set-up): when movie_packet_copy (with
// ffmpeg_output_movies) or continuous_movies asks for packets and the camera's URL (or
// netcam_record_url) is an rtsp:// or mjpeg:// one, makes the camera's packet ring and
// recording thread and returns the sink that the camera's reader hands its packets to;
// otherwise an empty one (logged when an option asked for it). The sink stays valid
// as long as the camera's record (context.copy_intake): after recorder_stop it drops
// what it is handed.
capture_packet_sink recorder_prepare(context* cnt);
// Camera teardown, after the event's end: the recording thread writes what it was asked
// for, closes its files and ends; their file events are raised. Safe when none runs.
void recorder_stop(context* cnt);
// Once a frame loop turn (camera thread): raises the file events of what the recording
// thread opened and closed, keeps the ring's window at the pre-capture frames' span,
// and names the segment that the recording thread is about to start.
void recorder_poll(context* cnt);
// An event movie by packet copy is being recorded (from the event's first motion frame
// to its end).
bool recorder_movie_running(const context* cnt);

// The event table's rows: the event's movie by packet copy starts (EVENT_FIRSTMOTION,
// before event_ffmpeg_newfile, which then leaves the event movie out), takes each frame
// handed on (EVENT_IMAGE_DETECTED) and ends (EVENT_ENDMOTION).
void event_copy_newfile(context* cnt, motion_event type, const image_data* frame,
                        unsigned char* img, char* filename, void* eventdata, struct tm* tm);
void event_copy_put(context* cnt, motion_event type, const image_data* frame,
                    unsigned char* img, char* filename, void* eventdata, struct tm* tm);
void event_copy_closefile(context* cnt, motion_event type, const image_data* frame,
                          unsigned char* img, char* filename, void* eventdata, struct tm* tm);
