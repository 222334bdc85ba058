// context: the camera record, the image records and the allocation of a camera's
// buffers. The ground of the daemon above the foundation: it calls nothing above it.
// The process's own state is in process.h.
//
// One `context` is everything one camera thread owns. The main thread creates the
// contexts while the configuration is read (conf.cpp), starts one camera thread per
// camera context (kestal.cpp) and frees them at shutdown or restart. A field with no
// note is its owner's alone: the camera thread's while it runs, else the main
// thread's. What other threads (the signals, the web control and its API, the MQTT
// client) want of a camera they ask through its request queue (`requests`), which the
// owner drains at each turn; they write none of its state. The threads that still
// share a field (the main thread's supervision, the stream's authentication threads,
// the network camera's capture thread, the database's retry thread, the web control's
// option changes) are named at the field, with what guards it: a sync_word or an option
// word (conf_word) is a single atomic access and needs no lock; the others name their
// lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "alg/detection.h"
#include "alg/rotdata.h"
#include "base/logger.h" // the calling thread's camera number
#include "base/sync_word.h"
#include "base/version.h"
#include "camera/camera_requests.h"
#include "conf/config.h"
#include "core/event_state.h"
#include "event/outputs.h"
#include "http/stream_clients.h"
#include "track/trackoptions.h"
#include "video/capture_source.h"

struct alg_scene;
struct jpeg_kept;
// What the frame encoder keeps of a camera (camera/frame_jpeg.cpp), freed with the
// context; a context made as a copy of another starts without.
struct jpeg_kept_slot {
    jpeg_kept* kept = nullptr;
    jpeg_kept_slot() = default;
    jpeg_kept_slot(const jpeg_kept_slot&) {}
    jpeg_kept_slot& operator=(const jpeg_kept_slot&) { return *this; }
    ~jpeg_kept_slot();
};

// Watchdog values of context.watchdog.
enum {
    WATCHDOG_START = 30,      // set at thread start and at every frame loop turn
    WATCHDOG_CANCEL = -60,    // the supervisor cancels the thread
    WATCHDOG_DISABLED = -127, // every value below -126 is not watched
};

// Frame state bits of image_data.flags.
enum {
    FRAME_MOTION = 1,   // more changed pixels than the threshold
    FRAME_TRIGGER = 2,  // the frame triggered motion
    FRAME_SAVE = 4,     // the frame belongs to an event and is to be handed on
    FRAME_SAVED = 8,    // the frame has been handed on
    FRAME_PRECAP = 16,  // a frame that is not part of an event (yet)
    FRAME_POSTCAP = 32, // a frame after the motion, kept while a movie is written
};

// Image formats (the Video4Linux palette numbers).
enum { VIDEO_PALETTE_GREY = 1, VIDEO_PALETTE_YUV420P = 15 };

// Where the motion is: centre, box size and box bounds, in pixels.
struct coord {
    int x = 0, y = 0, width = 0, height = 0;
    int minx = 0, maxx = 0, miny = 0, maxy = 0;
};

// One entry of the image ring.
struct image_data {
    unsigned char* image = nullptr; // the frame (imgs.size bytes), owned by the entry
    int diffs = 0;                  // changed pixels after all filters
    time_t timestamp = 0;           // capture second
    struct tm timestamp_tm = {};    // local time of timestamp
    int64_t timestamp_us = 0;       // capture time, monotonic microseconds (movie timing)
    int shot = 0;                   // index of the frame within its second, from 0
    unsigned long cent_dist = 0;    // squared distance of the motion centre from the image centre
    unsigned int flags = 0;         // FRAME_* bits
    coord location;                 // where the motion is
    int total_labels = 0;           // labels counted by the despeckle filter
};

// Pixels per byte of images.ref_dyn_blocks.
constexpr int REF_BLOCK = 32;

// The buffers of one camera, all sized from the capture size.
struct images {
    image_data* image_ring = nullptr;
    int image_ring_size = 0;
    int image_ring_in = 0;  // index of the newest entry
    int image_ring_out = 0; // index of the oldest entry not yet handed on
    unsigned char* ref = nullptr;          // reference frame
    unsigned char* out = nullptr;          // motion image
    // out's chroma planes are all 128 (grey); the debug overlays, which colour them,
    // clear this, and the next comparison greys them again
    bool out_chroma_grey = false;
    unsigned char* ref_dyn = nullptr;      // per-pixel counters of the reference update (at most 51)
    // motionsize / 32 + 1 bytes, zero-filled, or none: 0 for every 32 pixels whose
    // ref_dyn counters are all 0, so that the update skips reading them (alg); their
    // ref_dyn bytes are then stale and not read
    unsigned char* ref_dyn_blocks = nullptr;
    unsigned char* image_virgin = nullptr; // the last good frame, before any overlay
    image_data preview_image;              // the event picture; owns its own buffer
    unsigned char* mask = nullptr;         // fixed mask from the mask file, or none
    unsigned char* smartmask = nullptr;
    unsigned char* smartmask_final = nullptr;
    unsigned char* common_buffer = nullptr; // width x height x 3 scratch for the writers
    int* smartmask_buffer = nullptr;
    int* labels = nullptr;
    int* labelsize = nullptr;
    int width = 0, height = 0;
    int type = 0;         // VIDEO_PALETTE_YUV420P or VIDEO_PALETTE_GREY
    int picture_type = 0; // 0 JPEG, 1 PPM
    int size = 0;         // bytes of one frame
    int motionsize = 0;   // width x height
    int labelgroup_max = 0, labels_above = 0, labelsize_max = 0, largest_label = 0;
    // the scene detection's state (alg_scene.h), made when the scene options are first
    // used; none while they have never been on
    std::shared_ptr<alg_scene> scene;
};

// Everything one camera thread owns, in the declared order of the design.
struct context {
    char conf_filename[4096] = {};
    int threadnr = 0; // set by the main thread before the camera thread starts; read by all

    // Set by the main thread while loading; then changed by the web control while every
    // thread reads them: each option is a conf_word.
    config conf = {};
    images imgs;
    // The detection stage's state (alg/detection.h).
    detection_state detect;
    // The state of the camera's events (core/event_state.h).
    event_state events;
    // What the outputs keep (event/outputs.h).
    outputs_state outputs;
    // The live stream (http/stream_clients.h); guarded by stream_auth_mutex.
    stream_state stream;
    // The mount's state; the owner makes every move (the web control's through the
    // request queue) under track.lock. Its option fields are words, which the web
    // control's settings change (track auto on or off among them).
    trackoptions track;
    // The capture stage: the camera's source (video/capture_source.h); the camera
    // thread's, a network camera's record shared with its capture thread under
    // netcam->mutex.
    capture_stage capture;
    image_data* current_image = nullptr;
    int process_thisframe = 0;
    // Written by the camera thread's set-up before a capture thread starts; read by the
    // network camera's capture thread.
    rotdata rotate_data;

    // What other threads ask of the camera (camera_requests.h): its owner carries it out.
    camera_requests requests;
    unsigned int snapshot = 0; // a snapshot is to be taken at this turn

    // The supervision words, shared by the camera thread and the main thread, which
    // starts, watches and stops it (and carries out the restarts and quits that others
    // ask for, camera_work.h). finish: written by the main thread (a stop, a restart,
    // the watchdog), cleared by the camera thread on its way out; read by both and the
    // network camera's capture thread. restart: written by both, read by the main thread.
    // running: set by the main thread at the start, cleared by the camera thread at its
    // end; read by the web control and the API too. watchdog: set by the camera thread
    // at every turn, counted down and disabled by the main thread.
    sync_word<unsigned int> finish;
    sync_word<unsigned int> restart;
    sync_word<unsigned int> running;
    sync_word<int> watchdog;
    pthread_t thread_id = {}; // the main thread's (start and supervision)
    // Set while the camera thread's code runs (by the main thread as it starts it);
    // cleared by the camera thread on its way out, also when it is cancelled, so that
    // the supervisor, which reads it, need not probe a detached thread's handle.
    sync_word<unsigned int> thread_alive;

    int shots = 0;
    struct tm* currenttime_tm = nullptr;
    time_t currenttime = 0;
    time_t connectionlosttime = 0;
    unsigned int lastrate = 0;
    // frames per second over the camera's last healthy seconds (none missed), 0 until
    // one was seen: on average (the movies' frame rate, which an outage does not
    // lower), and the highest (the rate that a movie keeping capture times takes)
    unsigned int healthy_rate = 0;
    unsigned int healthy_peak = 0;
    unsigned int startup_frames = 0;
    int missing_frame_counter = 0;
    sync_word<unsigned int> lost_connection; // camera thread; read by the web control
    int video_dev = -1; // the open local device, for the mount moves of the owner
    // The JPEG of the frame encoded last for the picture files or the stream, kept for
    // the other of the two while both take the frames at one quality
    // (camera/frame_jpeg.h); made on first use (camera thread).
    jpeg_kept_slot kept_jpeg;
};

// Sets the picture size and format of a camera, and the frame sizes that follow from
// them: motionsize = width x height, size = motionsize for grey, x 3 / 2 for 4:2:0.
// -1, and nothing changed, for a side below 1 or above CAMERA_MAX_SIDE (sizes from
// outside are checked with camera_size_check first, which says why); else 0.
int images_set_geometry(images* imgs, int width, int height, int type);
// Allocates the camera's frame buffers for its geometry (zeroed; smartmask_final all
// 255, every pixel active): all but the image ring, which image_ring_resize builds,
// and the mask, which the mask file gives. images_free releases them (none again).
void images_alloc(images* imgs);
void images_free(images* imgs);
// Frees a context created by cntlist_create or config_thread.
void context_destroy(context* cnt);
