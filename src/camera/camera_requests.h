// camera_requests: the small queue through which other threads ask a camera for work:
// the web control (pause and resume, a snapshot, the end of the event, a restart, a
// quit, mount moves), the main thread for the signals (snapshots, the end of events) and
// the MQTT client (pause and resume, a snapshot, the end of the event). The askers write
// nothing of the camera; the camera's owner takes the requests and does the work itself
// (core/camera_work.h): the camera thread at the start of each turn of its frame loop,
// the main thread while no camera thread runs. Restart and quit are the supervisor's:
// the main thread carries them out within a tenth of a second, running camera or not.
//
// Bounded, under one lock per camera. A request that is the same however often it is
// made (snapshot, the event's end, pause or resume, restart, quit) is one pending word,
// so that posting it never fails and never grows the queue; a mount move carries values
// and an answer, and takes one of CAMERA_MOUNT_SLOTS slots. An asker that needs the
// result waits for it with a deadline (camera_requests_wait); one that gives up leaves
// its mount move to be dropped unexecuted, or, when the owner has taken it already,
// finished and forgotten.
#pragma once

#include <cstdint>

#include "base/helpers.h"
#include "base/thread_safety.h"

struct context;

// Most mount moves waiting at once for one camera.
constexpr int CAMERA_MOUNT_SLOTS = 4;
// How long an asker waits for the camera to carry out its request, in milliseconds: a
// camera thread drains its queue at every turn, at least twice a second.
constexpr int CAMERA_REQUEST_WAIT_MS = 5000;

// A mount move of the web control.
enum mount_move_kind {
    MOUNT_TURN_PAN = 1,  // turn by x (track_move)
    MOUNT_TURN_TILT,     // turn by y
    MOUNT_TURN_PAN_TILT, // turn by x, then, when it moved, by y
    MOUNT_GOTO,          // to (x, y) from home, or absolute angles (track_center); 1000: stays
};

struct mount_move {
    mount_move_kind kind = MOUNT_TURN_PAN;
    int x = 0, y = 0;
};

// The pending work of one camera, as its owner takes it in one go.
struct camera_work {
    bool snapshot = false;
    bool makemovie = false;
    int pause = -1; // 1 pause, 0 resume, -1 no change
    int mount_count = 0;
    mount_move mounts[CAMERA_MOUNT_SLOTS];
    int mount_slot[CAMERA_MOUNT_SLOTS] = {}; // where each answer goes
    uint64_t upto = 0;                       // the requests taken: all up to this number
};

// The supervisor's pending work of one camera.
struct camera_supervision {
    bool restart = false;
    bool quit = false;
};

// The queue of one camera; part of its record (context.requests). A copy of a record
// starts with an empty queue of its own.
struct camera_requests {
    camera_requests() = default;
    camera_requests(const camera_requests&) : camera_requests() {}
    camera_requests& operator=(const camera_requests&) { return *this; }

    kestal_mutex lock;
    cond_monotonic done_cond; // broadcast when requests have been carried out

    // Every request gets the next number; `done` is the highest whose work is finished.
    uint64_t posted GUARDED_BY(lock) = 0;
    uint64_t done GUARDED_BY(lock) = 0;
    bool snapshot GUARDED_BY(lock) = false;
    bool makemovie GUARDED_BY(lock) = false;
    int pause GUARDED_BY(lock) = -1;
    bool restart GUARDED_BY(lock) = false;
    bool quit GUARDED_BY(lock) = false;
    struct slot {
        enum { FREE, PENDING, TAKEN, ANSWERED, ABANDONED } state = FREE;
        uint64_t number = 0;
        mount_move move;
        unsigned int answer = 0;
    };
    slot slots[CAMERA_MOUNT_SLOTS] GUARDED_BY(lock);
};

// ---- askers (any thread) ----

// The request's number, for camera_requests_wait.
uint64_t camera_request_snapshot(context* cnt);
uint64_t camera_request_makemovie(context* cnt);
// Pause (1) or resume (0) detection.
uint64_t camera_request_pause(context* cnt, int pause);
// The supervisor's requests: restart the camera's thread (it ends its event and starts
// anew), or end it for good.
uint64_t camera_request_restart(context* cnt);
uint64_t camera_request_quit(context* cnt);
// Waits until request `number` has been carried out, at most `ms`; true when it has.
bool camera_requests_wait(context* cnt, uint64_t number, int ms = CAMERA_REQUEST_WAIT_MS);
// Asks for a mount move and waits for it, at most `ms`: the frames the camera treats as
// still while the mount turns (0: nothing moved, or a failure, which is logged). 0 also
// when every slot is taken or the camera did not answer in time; `answered` says which.
unsigned int camera_request_mount(context* cnt, const mount_move& move, bool* answered,
                                  int ms = CAMERA_REQUEST_WAIT_MS);

// ---- the owner (core/camera_work.h) ----

// Takes every pending request of the owner's; false when there is none.
bool camera_requests_take(context* cnt, camera_work* work);
// Hands back the frames of each mount move taken (in the order of work->mounts), and
// marks the requests up to work->upto carried out.
void camera_requests_finish(context* cnt, const camera_work& work, const unsigned int* answers);
// Takes the supervisor's pending requests; false when there is none.
bool camera_requests_take_supervision(context* cnt, camera_supervision* work);
