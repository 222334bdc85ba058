// scene_direct: the scene set played straight into the frame loop's detection and event
// steps in this process, without the network camera, the daemon or a clock: a camera
// context set up as the camera thread sets it up, fed each frame of a clip (encoded to
// JPEG and decoded again, as a network camera's pictures are) in turns of a simulated
// tenth of a second. Faster than the daemon and without its timing noise; the tests of
// tests/alg keep a few clips this way, and kestal-scenes --direct runs the whole set so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scene_clips.h"
#include "scene_report.h"
#include "scene_set.h"

struct context;
struct loop_state;

namespace scenes {

// One camera of the direct run, configured with the option lines `options` on top of the
// set's common ones (scene_set.h); its events in seconds of the clip (frame 0 at 0).
class DirectCamera {
public:
    // `phase`: where the camera's whole seconds fall in the clip's tenths (0 to 1), which
    // decides which frames are processed and which start a second (the noise tuning).
    DirectCamera(const std::string& options, double phase);
    ~DirectCamera();
    DirectCamera(const DirectCamera&) = delete;
    DirectCamera& operator=(const DirectCamera&) = delete;

    // One turn with the YUV 4:2:0 picture `yuv` at `t` seconds of the clip (turns a
    // tenth of a second apart; negative for the frames before the clip).
    void turn(const unsigned char* yuv, double t);
    context* camera() const { return cnt_; }

    std::vector<double> starts, ends;
    // each processed frame: its time, changed pixels after the filters, noise level
    struct Processed {
        double t;
        int diffs, noise;
    };
    std::vector<Processed> diffs;
    // When set, the frame and the motion image of each processed frame between
    // dump_from and dump_to seconds go to this folder as PGM pictures (for looking at).
    std::string dump_dir;
    double dump_from = 0, dump_to = 0;

private:
    struct Loaded;
    std::unique_ptr<Loaded> loaded_;
    context* cnt_ = nullptr;
    std::unique_ptr<loop_state> ls_;
    int64_t phase_us_ = 0;
    bool in_event_ = false;
    int event_nr_ = 0;
};

// Plays `clip` to one camera per column: `lead` seconds of its first scene, the clip,
// then `tail` seconds of its last frame, the cameras' seconds starting at `phase` (as
// DirectCamera). Verdicts in column order; the cameras' change counts in *cameras when
// given. `dump` names a folder for the first camera's pictures (DirectCamera::dump_dir).
// With `jitter`, that share of the turns takes the picture before or after its own, as a
// network camera's pictures arrive late or early (the same turns every run).
std::vector<Verdict> play_direct(const Clip& clip, const std::vector<Column>& columns,
                                 double lead = LEAD, double tail = 12, double phase = 0.45,
                                 std::vector<std::unique_ptr<DirectCamera>>* cameras = nullptr,
                                 const std::string& dump = "", double dump_from = 0,
                                 double dump_to = 0, double jitter = 0);

// The picture as the daemon gets it from a network camera: encoded as JPEG, decoded
// again to YUV 4:2:0.
void camera_picture(const Clip& clip, int frame, std::vector<unsigned char>& yuv);

} // namespace scenes
