// The scene detection: the light model, the noise estimate, the object filter and the
// hold, on small synthetic pictures; and the detection steps with the scene options off
// are the steps as they were before the scene detection.
#include <gtest/gtest.h>

#include <random>

#include "alg/alg_scene.h"
#include "alg_fixture.h"
#include "core/camera_loop.h"
#include "core/event_control.h"
#include "scene_clips.h"
#include "scene_direct.h"

namespace {

constexpr int W = 160, H = 120;

unsigned char texture(int x, int y)
{
    return (unsigned char)(70 + (x * 37 + y * 91) % 97 + ((x / 8 + y / 6) % 2) * 25);
}

// A camera of W x H whose reference is the textured scene, running the scene detection's
// steps of one processed frame as the frame loop does (without despeckle).
struct SceneCamera : AlgFrame {
    std::mt19937 rng{5};
    explicit SceneCamera(bool light, bool noise, bool objects) : AlgFrame(W, H)
    {
        config& c = cnt->conf;
        c.scene_light = light;
        c.scene_noise = noise;
        c.scene_objects = objects;
        c.scene_object_size = 40;
        c.scene_object_frames = 3;
        c.scene_hold = 0;
        c.lightswitch_frames = 5;
        cnt->lastrate = 10; // three processed frames a second, updates held for 33
        cnt->detect.noise = 20;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                ref[(size_t)y * W + x] = texture(x, y);
    }
    // The scene under `gain`, with noise of +-`noise` and a dark square of `side` at (x, y).
    std::vector<unsigned char> frame(double gain, int noise, int side = 0, int sx = 0, int sy = 0)
    {
        std::vector<unsigned char> f((size_t)size, 128);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                int v = (int)(texture(x, y) * gain);
                if (x >= sx && x < sx + side && y >= sy && y < sy + side)
                    v = 20 + (x + y) % 7;
                if (noise)
                    v += (int)(rng() % (2 * noise + 1)) - noise;
                f[(size_t)y * W + x] = (unsigned char)std::clamp(v, 0, 255);
            }
        return f;
    }
    // One processed frame; the frame's change count.
    int step(std::vector<unsigned char>& f)
    {
        context* c = cnt.get();
        c->imgs.image_virgin = f.data();
        const scene_parts parts = alg_scene_parts(c);
        int diffs = alg_scene_diff(c, parts, f.data());
        diffs = alg_scene_objects(c, parts, diffs, false);
        alg_update_reference_frame(c, REFERENCE_UPDATE);
        c->imgs.image_virgin = virgin.data();
        return diffs;
    }
    int changed_in(int x0, int y0, int side) const
    {
        int n = 0;
        for (int y = y0; y < y0 + side; y++)
            for (int x = x0; x < x0 + side; x++)
                n += out[(size_t)y * W + x] != 0;
        return n;
    }
};

TEST(SceneLight, ALightChangeIsNoChangeButWhatMovesUnderItIs)
{
    // without the light model every pixel of the brighter scene counts
    SceneCamera plain(false, false, false);
    auto lit = plain.frame(1.4, 2);
    EXPECT_GT(plain.step(lit), W * H / 2);

    SceneCamera cam(true, false, false);
    auto f = cam.frame(1.4, 2);
    EXPECT_LT(cam.step(f), W * H / 100);
    // the reference now shows the scene in the new light
    int off = 0;
    for (int i = 0; i < W * H; i++)
        off += std::abs((int)cam.ref[i] - (int)f[i]) > 8;
    EXPECT_LT(off, W * H / 100);

    // a dark square comes in as the light changes again: it counts, the light does not
    auto g = cam.frame(1.1, 2, 24, 60, 40);
    const int diffs = cam.step(g);
    const int square = cam.changed_in(60, 40, 24);
    EXPECT_GT(square, 24 * 24 * 8 / 10);
    EXPECT_LT(diffs - square, W * H / 100);
}

TEST(SceneLight, AChangeTheLightCannotExplainIsANewScene)
{
    SceneCamera cam(true, false, false);
    cam.cnt->detect.moved = 0;
    std::vector<unsigned char> other((size_t)cam.size, 128);
    for (int i = 0; i < W * H; i++)
        other[i] = (unsigned char)((i * 7919) % 251); // another picture altogether
    EXPECT_EQ(cam.step(other), 0);
    EXPECT_EQ(std::vector<unsigned char>(cam.ref.begin(), cam.ref.begin() + W * H),
              std::vector<unsigned char>(other.begin(), other.begin() + W * H));
    EXPECT_EQ(cam.cnt->detect.moved, 5u); // lightswitch_frames
}

TEST(SceneNoise, ThresholdsFollowTheNoiseOfTheScene)
{
    // a noise level of 20 takes noise of +-24 for changes; the estimate does not
    SceneCamera plain(false, false, false), cam(false, true, false);
    int noisy_plain = 0, noisy_scene = 0;
    for (int k = 0; k < 8; k++) {
        auto f = plain.frame(1.0, 24);
        noisy_plain = plain.step(f);
        auto g = cam.frame(1.0, 24);
        noisy_scene = cam.step(g);
    }
    EXPECT_GT(noisy_plain, W * H / 20);
    EXPECT_LT(noisy_scene, W * H / 200);
    const int loud = alg_scene_noise(cam.cnt.get());
    // back to a quiet scene: the estimate falls again and a faint square shows
    for (int k = 0; k < 20; k++) {
        auto f = cam.frame(1.0, 1);
        cam.step(f);
    }
    EXPECT_LT(alg_scene_noise(cam.cnt.get()), loud / 3);
    std::vector<unsigned char> faint = cam.frame(1.0, 1);
    for (int y = 40; y < 60; y++)
        for (int x = 60; x < 80; x++)
            faint[(size_t)y * W + x] = (unsigned char)(faint[(size_t)y * W + x] + 14);
    cam.step(faint);
    EXPECT_GT(cam.changed_in(60, 40, 20), 20 * 20 * 8 / 10);
}

TEST(SceneObjects, OnlyWhatPersistsAndMovesOnCounts)
{
    struct Case {
        const char* what;
        bool moves_on; // steady steps; otherwise a new place every frame
        int first_counted; // processed frame from which it counts, -1 never
    } cases[] = {
        {"an object walking", true, 2},         // seen, then in three frames in a row
        {"specks here and there", false, -1},  // as rain: never near where one was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneCamera cam(false, true, true);
        const int corners[4][2] = {{10, 10}, {130, 90}, {10, 90}, {130, 10}};
        for (int k = 0; k < 2; k++) { // the empty scene first, as a camera sees it
            auto f = cam.frame(1.0, 2);
            cam.step(f);
        }
        int first = -1;
        for (int k = 0; k < 12; k++) {
            const int x = c.moves_on ? 20 + 5 * k : corners[k % 4][0];
            const int y = c.moves_on ? 50 : corners[k % 4][1];
            auto f = cam.frame(1.0, 2, 14, x, y);
            if (cam.step(f) > 0 && first < 0)
                first = k;
        }
        EXPECT_EQ(first, c.first_counted);
    }
}

TEST(SceneObjects, AnObjectThatStopsIsHeldForTheHoldTime)
{
    // walks in, then stands: without the hold the reference takes it in after its usual
    // 33 updates; with 15 seconds of hold it still counts after 40
    for (int hold : {0, 15}) {
        SCOPED_TRACE(hold);
        SceneCamera cam(false, true, true);
        cam.cnt->conf.scene_hold = hold;
        for (int k = 0; k < 2; k++) {
            auto f = cam.frame(1.0, 2);
            cam.step(f);
        }
        for (int k = 0; k < 6; k++) {
            auto f = cam.frame(1.0, 2, 14, 20 + 6 * k, 50);
            cam.step(f);
        }
        int counted = 0;
        for (int k = 0; k < 40; k++) {
            auto f = cam.frame(1.0, 2, 14, 50, 50);
            counted = cam.step(f);
        }
        if (hold)
            EXPECT_GT(counted, 14 * 14 / 2);
        else
            EXPECT_EQ(counted, 0);
    }
}

// ---- the detection steps with the scene options off ----

// The differencing stretch of the frame loop's detection steps as it was written before
// the scene detection, followed by the rest of the steps (detection_tune).
void detection_steps_before(context* cnt, loop_state* ls)
{
    image_data* e = cnt->current_image;
    config* conf = &cnt->conf;
    if (cnt->process_thisframe) {
        if (cnt->detect.threshold && !cnt->detect.pause) {
            if (cnt->events.detecting_motion || conf->setup_mode)
                e->diffs = alg_diff_standard(cnt, cnt->imgs.image_virgin);
            else
                e->diffs = alg_diff(cnt, cnt->imgs.image_virgin);
            if (conf->lightswitch > 1 && !cnt->lost_connection && alg_lightswitch(cnt, e->diffs)) {
                if (cnt->detect.moved < (unsigned int)conf->lightswitch_frames)
                    cnt->detect.moved = conf->lightswitch_frames;
                e->diffs = 0;
                alg_update_reference_frame(cnt, REFERENCE_RESET);
            }
            if (conf->switchfilter && e->diffs > cnt->detect.threshold) {
                e->diffs = alg_switchfilter(cnt, e->diffs, e->image);
                if (e->diffs <= cnt->detect.threshold)
                    e->diffs = 0;
            }
            e->total_labels = 0;
            cnt->imgs.largest_label = 0;
            if (conf->despeckle_filter && conf->despeckle_filter[0] && e->diffs > 0) {
                ls->olddiffs = e->diffs;
                e->diffs = alg_despeckle(cnt, e->diffs);
            } else {
                ls->olddiffs = 0;
                cnt->imgs.labelsize_max = 0;
            }
        } else if (!conf->setup_mode) {
            e->diffs = 0;
        }
    }
    detection_tune(cnt, ls);
}

TEST(SceneOff, TheDetectionStepsAreTheStepsAsBefore)
{
    // Two cameras of the scene set's size, one through the frame loop's detection steps,
    // one through the steps as they were, fed a person walking in; the light switch
    // filter, despeckle, labelling and noise tuning on.
    const scenes::Clip& clip = *scenes::find_clip("person_slow");
    AlgFrame now(scenes::WIDTH, scenes::HEIGHT), before(scenes::WIDTH, scenes::HEIGHT);
    std::string filter = "EedDl";
    loop_state ls_now, ls_before;
    for (AlgFrame* f : {&now, &before}) {
        context* c = f->cnt.get();
        c->conf.despeckle_filter = filter.data();
        c->conf.lightswitch = 40;
        c->conf.lightswitch_frames = 5;
        c->conf.switchfilter = 0; // it keeps only the pattern of an input switch
        c->conf.noise_tune = 1;
        c->conf.noise = 32;
        c->conf.max_changes = 1500;
        c->lastrate = 10;
    }
    std::vector<unsigned char> yuv, image_now((size_t)now.size), image_before((size_t)now.size);
    now.img.image = image_now.data();
    before.img.image = image_before.data();
    int moving = 0;
    for (int k = 0; k < 150; k++) {
        scenes::render_yuv420(clip, k, yuv);
        for (AlgFrame* f : {&now, &before}) {
            context* c = f->cnt.get();
            std::copy(yuv.begin(), yuv.end(), f->virgin.begin());
            std::copy(yuv.begin(), yuv.end(), f->img.image);
            if (k == 0)
                alg_update_reference_frame(c, REFERENCE_RESET);
            c->process_thisframe = k % 3 == 0;
            c->shots = k % 10;
        }
        detection_steps(now.cnt.get(), &ls_now);
        detection_steps_before(before.cnt.get(), &ls_before);
        SCOPED_TRACE(k);
        ASSERT_EQ(now.img.diffs, before.img.diffs);
        ASSERT_EQ(now.out.vec(), before.out.vec());
        ASSERT_EQ(now.ref.vec(), before.ref.vec());
        ASSERT_EQ(now.cnt->detect.noise, before.cnt->detect.noise);
        ASSERT_EQ(now.cnt->detect.threshold, before.cnt->detect.threshold);
        moving += now.img.diffs > 1500;
    }
    EXPECT_GT(moving, 3); // the fixture shows motion
    EXPECT_EQ(now.cnt->imgs.scene, nullptr); // never made
}

} // namespace
