// camera_work: what a camera's owner does for the requests of other threads
// (camera/camera_requests.h), and the supervisor's part of them. The owner is the camera
// thread, which runs camera_work_run at the start of each turn of its frame loop and at
// its set-up, or, while no camera thread runs, the main thread (kestal.cpp), which also
// runs camera_supervise for every camera every tenth of a second.
#pragma once

struct context;

// Carries out the camera's pending requests: a snapshot at this turn, the event's end,
// pause or resume, the mount moves (answered with the frames to treat as still).
// REQUIRES: the caller owns the camera (see above).
void camera_work_run(context* cnt);
// Carries out the supervisor's requests of the camera: a restart (the camera ends its
// event and its thread, and is started again) or a quit (the same, for good). Main
// thread only.
void camera_supervise(context* cnt);
