// scene_set: the scene set played to the built daemon. One daemon runs a network camera
// for every clip and configuration, all side by side; the scene peer serves every clip
// to its cameras at the same moments, and the event commands of each camera write the
// times of its event starts and ends, which are judged against the times at which the
// peer sent the clip's frames (scene_report.h). Used by kestal-scenes (`make scenes`)
// and the daemon test of the set.
#pragma once

#include <string>
#include <vector>

#include "scene_clips.h"
#include "scene_report.h"

namespace scenes {

// The options every camera of the set has: ten frames a second, an event ends after ten
// quiet seconds, no pictures or movies.
extern const char* const SET_OPTIONS;
// Seconds the cameras see the first scene of their clip before it starts: past the
// start-up frames, and long enough for what learns the scene (the noise level, a smart
// mask, the restless areas of the scene filter) to settle and for an event begun
// meanwhile to end (an event that runs on into the clip counts as false).
constexpr double LEAD = 25;

// A configuration of the detection: option lines added to each camera's file.
struct Column {
    std::string name;
    std::string options;
};

// defaults, tuned (the best settings found without the scene options), scene.
const std::vector<Column>& builtin_columns();

struct RunRequest {
    std::vector<const Clip*> clips;
    std::vector<Column> columns;
    std::string keep;     // a folder for the configuration, the log and the times; none: a temporary one
    int threads = 0;      // for drawing the clips; 0: up to 6
    double settle = LEAD; // seconds on the first scene before the clips start
};

// Plays the clips to one daemon; verdicts in (*cells)[clip][column]. The daemon's log in
// *log when given. 0, or -1 when the daemon or the cameras did not come up or the
// daemon ended (reported on standard error).
int run_set(const RunRequest& rq, std::vector<std::vector<Verdict>>* cells, std::string* log);

} // namespace scenes
