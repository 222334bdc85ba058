// alg_scene: the scene detection, which tells motion from light, weather and the camera
// itself. Switched on by options (all off by default; off, the detection is the plain
// comparison of alg.h, unchanged):
//   scene_light    the comparison predicts the reference under the frame's light: a gain
//                  and an offset fitted per area of 32 x 32 pixels where the area's
//                  pictures agree but for the light, borrowed from the neighbours where
//                  something else changed; a change over most of the picture that this
//                  cannot explain is taken as a new scene (new reference, as a light
//                  switch);
//   scene_noise    a threshold per area from a noise estimate that follows the scene, in
//                  place of the noise level;
//   scene_objects  only changed areas that persist over scene_object_frames processed
//                  frames, move coherently (not to and fro in one place) and hold at
//                  least scene_object_size changed pixels count; the frame's change count
//                  is theirs, the rest of the motion image is cleared; a confirmed object
//                  that stops is held out of the reference for up to scene_hold seconds
//                  (then the reference takes it in as it takes in anything that stays);
//   scene_filter   all three.
// Called by the frame loop's detection steps on processed frames, on the camera thread;
// the state lives in imgs.scene, made at the first use and again when the picture size
// changes, never per frame.
#pragma once

#include "camera/context.h"

// The parts the options switch on, read once a processed frame.
struct scene_parts {
    bool light = false, noise = false, objects = false;
    int object_size = 0;   // changed pixels of the smallest object
    int object_frames = 1; // processed frames an object must be seen in a row
    int hold = 0;          // seconds a stopped object stays out of the reference
};
scene_parts alg_scene_parts(const context* cnt);
inline bool alg_scene_active(const scene_parts& p) { return p.light || p.noise || p.objects; }

// The comparison of the scene detection, in place of alg_diff and alg_diff_standard:
// rewrites imgs.out as they do and raises imgs.smartmask_buffer; the changed pixels.
int alg_scene_diff(context* cnt, const scene_parts& parts, unsigned char* new_img);
// After the light switch, switch filter and despeckle (`despeckled`: the filter has
// rewritten imgs.out since the comparison): takes a change over most of the picture as a
// new scene, and with the object filter keeps only the objects in imgs.out. The frame's
// change count: `diffs`, 0 after a new scene, or the changed pixels of the confirmed
// objects.
int alg_scene_objects(context* cnt, const scene_parts& parts, int diffs, bool despeckled);
// The noise estimate of the whole picture (grey levels of the comparison), or -1 before
// the first estimate (for the tests).
int alg_scene_noise(const context* cnt);
