// outputs: what the outputs of a camera keep between events and frames (the handlers of
// this folder): which pictures an event writes, the movies of the running event and the
// time-lapse movie with their names, the external pipes, the database connection and
// its retry thread, the loopback devices, the cleaner of target_dir, and the output
// skipped for a full disk. The camera record holds it (context.outputs); the camera
// thread alone writes it. The records behind the pointers are the modules' own
// (ffmpeg.h, extpipe.h, dbase.h, storage.h), each with its threads and locks.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

struct dbase_state;
struct extpipe_writer;
struct ffmpeg;
struct index_camera;
struct netcam_record;
struct packet_intake;
struct recorder;
struct st_mysql;
struct storage_cleaner;

struct outputs_state {
    // output_pictures read once a second: 1 on, 2 first, 4 best, 8 center, 0 off
    unsigned int new_img = 0;
    // The video loopback devices of the pictures and of the motion pictures, or -1.
    int pipe = -1;
    int mpipe = -1;
    // The running event's movies and their names (event/ffmpeg_events.cpp), and the
    // movie's frame rate and the shot of the frame it took last (the image ring keeps
    // it at its rate with filler frames).
    ffmpeg* ffmpeg_output = nullptr;
    ffmpeg* ffmpeg_output_debug = nullptr;
    char newfilename[4096] = {};
    char motionfilename[4096] = {};
    int movie_fps = 0;
    int movie_last_shot = 0;
    // The length of the name the event's movies share in newfilename before a part
    // number and the extension, the files made so far, and whether they stopped on a
    // full disk, to go on in a new file of the event once there is room (tried again at
    // movie_resume_ms, monotonic).
    int movie_base_len = 0;
    int movie_parts = 0;
    bool movie_resume = false;
    int64_t movie_resume_ms = 0;
    bool movie_codec_bad = false; // ffmpeg_video_codec refused at camera start: no movies
    ffmpeg* ffmpeg_timelapse = nullptr;
    char timelapsefilename[4096] = {};
    // The external pipe of the running event (its command and writer thread), and the
    // pipes of ended events whose commands are still ending (event/extpipe.h).
    extpipe_writer* extpipe = nullptr;
    int extpipe_open = 0;
    extpipe_writer* extpipe_closing = nullptr;
    char extpipefilename[4096] = {};
    // The file types whose files get a row (sql_log_*), the connection, and its retry
    // thread and the rows kept meanwhile; the state it shares with that thread is
    // guarded by its own mutex (dbase.cpp).
    int sql_mask = 0;
    st_mysql* database = nullptr;
    dbase_state* dbase = nullptr;
    // Movies by packet copy and continuous recording (event/recorder.h), while
    // movie_packet_copy or continuous_movies asks for them: the recorder (it shares its
    // queues with its recording thread under a lock of its own) and the reader of the
    // recording stream of netcam_record_url (netcam/netcam_record.h). The intake is where
    // the sources hand their packets (capture.packets); made at the first start and kept
    // with the camera, since a capture thread that did not end in time may still hand it
    // one.
    recorder* copy_recorder = nullptr;
    std::shared_ptr<packet_intake> copy_intake;
    netcam_record* record_stream = nullptr;
    // the cleaning thread of target_dir while a size or age limit is set
    std::shared_ptr<storage_cleaner> storage;
    // what the event index keeps of the running event (index/index.h)
    std::shared_ptr<index_camera> index;
    // Output skipped for a full disk, per kind (event/nospace.h): when it was last
    // logged and how many were skipped since; and a time-lapse stopped by it, which
    // waits for its next period rather than overwrite what it wrote.
    time_t nospace_logged[3] = {};
    int nospace_skipped[3] = {};
    bool timelapse_nospace = false;
};
