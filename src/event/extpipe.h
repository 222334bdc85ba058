// extpipe: the external pipe of an event. A user command (an encoder, usually) starts
// at the first motion frame of an event and is fed every saved frame raw on its
// standard input until the event ends. The handlers themselves are declared with the
// other handlers of the event table (event/event.h); the camera loop calls
// extpipe_poll once a turn and extpipe_finish at its end.
//
// The camera thread never waits for the command: frames go into a bounded queue that a
// writer thread of the pipe's own empties into the command; a frame that finds the
// queue full is dropped and counted. The event's end hands the pipe to its writer,
// which gives the command EXTPIPE_END_SECONDS to take what is queued and end, then
// stops it (TERM, and KILL EXTPIPE_STOP_SECONDS later). The pipe's file is announced
// (EVENT_FILECREATE: database row, on_movie_start) once the command is seen running,
// and closed (EVENT_FILECLOSE) once it has ended; a command that could not be started
// gets neither.
#pragma once

struct context;
struct image_data;

enum {
    EXTPIPE_END_SECONDS = 10,  // after the event's end, for the queue and the command's end
    EXTPIPE_STOP_SECONDS = 2,  // from TERM to KILL
    EXTPIPE_START_MS = 1000,   // a command still running this long after its start has started
    EXTPIPE_QUEUE_BYTES = 16 << 20, // frames queued for the command, at most ...
    EXTPIPE_QUEUE_FRAMES = 50,      // ... and at most this many (at least 2)
};

// Once per frame loop turn, on the camera thread: announces the file of a pipe whose
// command has started, and closes the file of each pipe whose command has ended; their
// file events are about `frame`, the frame of the turn (may be none).
void extpipe_poll(context* cnt, const image_data* frame);
// At camera end: closes a pipe still open, waits for the pipes still ending (each at
// most EXTPIPE_END_SECONDS and the stop after it) and closes their files.
void extpipe_finish(context* cnt, const image_data* frame);
// Pipes whose command has not ended yet, open or ending (for the tests and the log).
int extpipe_running(const context* cnt);
