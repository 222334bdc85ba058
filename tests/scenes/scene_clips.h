// scene_clips: the test set of scenes. Each clip is drawn by code, frame by frame, from a
// small model of a camera looking at a yard: a textured wall and ground lit by daylight,
// a lamp, a drifting cloud shadow or a headlight beam, seen through an exposure, a
// gamma and sensor noise, with weather, a swaying branch or a codec's key-frame pulse on
// top, and a person who walks through it or not. Nothing recorded is needed; the same
// clip name and frame number always give the same picture.
//
// Used by the scene runner (kestal-scenes, which serves the clips to the daemon), the
// daemon test of the set, and the detection tests of tests/alg, which feed a few clips
// to the detection steps directly.
#pragma once

#include <string>
#include <vector>

namespace scenes {

constexpr int WIDTH = 640, HEIGHT = 480, FPS = 10;

// What happens in one frame: the camera, the light, the weather and the person.
struct SceneState {
    double exposure = 1.0;  // camera gain on the scene's light
    double gamma = 0.4545;  // the camera's encoding exponent
    double noise = 2.0;     // sensor noise, grey levels (standard deviation)
    double blotch = 0.0;    // low-frequency noise of a night picture, grey levels
    int hot_pixels = 0;     // bright single pixels per frame
    bool grey = false;      // infrared: no colour, the infrared light and reflectances
    double ambient = 1.0;   // daylight
    double lamp = 0.0;      // the wall lamp, 0 off
    double shadow_x = 0, shadow_y = 0, shadow = 0; // cloud shadow centre and depth (0 none)
    double beam_x = 0, beam_y = 0, beam = 0;       // headlight centre and strength (0 none)
    int rain = 0;           // rain streaks in the frame
    int snow = 0;           // snow flakes in the frame
    bool branch = false;    // the branch in the top right corner
    double branch_angle = 0; // its swing, radians
    int gop = -1;           // frames since the last key frame of a low-rate stream, -1 none
    // the person: feet at (x, y), `height` pixels tall, walking phase in radians
    bool person = false;
    double person_x = 0, person_y = 0, person_height = 0, person_phase = 0;
    bool person_walking = false;
};

struct Clip {
    const char* name;
    const char* what; // a few words for the table
    int frames;       // at FPS frames a second
    bool event;       // an event is expected
    SceneState (*state)(int frame); // also for frames before the clip (negative)
    // Event clips: the first frame in which part of the person is in the picture, the
    // frame in which half of the person is (the entry the event must follow within a
    // second), and the first frame after which no part is (the exit the event must
    // last until). -1 for clips without a person.
    int first_visible = -1, entry = -1, gone = -1;
};

// The clips of the set, in the order of the table.
const std::vector<Clip>& clips();
// The clip of that name, or none.
const Clip* find_clip(const std::string& name);
// The first `frames` frames of a clip as a clip of its own (for the tests): a person
// still in the picture at its end leaves with the end.
Clip trimmed(const Clip& clip, int frames);

// Frame `frame` of `clip` as full-resolution YCbCr, three bytes a pixel, row after row.
// Negative frames come before the clip: its first scene as it goes on (the wind, the
// weather, the noise), what a camera shows while the daemon starts.
void render_ycc(const Clip& clip, int frame, std::vector<unsigned char>& ycc);
// The same frame as planar YUV 4:2:0 (the daemon's picture layout).
void render_yuv420(const Clip& clip, int frame, std::vector<unsigned char>& yuv);
// A rendered frame (render_ycc) as a baseline JPEG with 4:2:0 sampling.
std::string encode_jpeg(const std::vector<unsigned char>& ycc, int quality = 85);

} // namespace scenes
