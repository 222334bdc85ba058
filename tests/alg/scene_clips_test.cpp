// A few clips of the scene set played straight into the detection (scenes::play_direct,
// the same clock and pictures every run): the defaults' numbers stay as they are, and the
// scene options win these clips. The whole set is `make scenes`.
#include <gtest/gtest.h>

#include <thread>

#include "scene_direct.h"

namespace {

const char* const SCENE = "scene_filter on\nthreshold 150\n";

struct Case {
    const char* clip;
    int frames;  // of the clip, from its start
    double lead; // seconds of its first scene before it
    // the defaults and the scene options: at least / at most this many false events, and
    // whether the person's event is late, missed or ended too soon
    int defaults_false_at_least;
    bool defaults_fail;
    bool scene_fail;
    // a share of the pictures late or early (play_direct), and the camera's clock
    double jitter = 0, phase = 0.45;
};

const Case cases[] = {
    // a lamp: a false event with the defaults, none with the light model
    {"light_switch", 200, 10, 1, false, false},
    // a branch in the wind: the restless areas are learnt during the lead
    {"branch", 200, 25, 1, false, false},
    // a small far person: the defaults miss it, the object filter finds it in a second
    {"person_far", 200, 10, 0, true, false},
    // the same with a tenth of the pictures late or early: a repeated picture does not
    // start the object's count of moving frames over
    {"person_far", 200, 25, 0, true, false, 0.1, 0.1},
    // a person standing still for 30 s: the defaults end the event meanwhile, the hold
    // keeps it until the person leaves
    {"person_stand", 580, 10, 0, true, false},
};

TEST(SceneClips, DefaultsStayAndTheSceneOptionsWin)
{
    std::vector<std::vector<scenes::Verdict>> got(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); i++)
        runs.emplace_back([&, i] {
            const scenes::Clip clip = scenes::trimmed(*scenes::find_clip(cases[i].clip), cases[i].frames);
            got[i] = scenes::play_direct(clip, {{"defaults", ""}, {"scene", SCENE}}, cases[i].lead,
                                         12, cases[i].phase, nullptr, "", 0, 0, cases[i].jitter);
        });
    for (std::thread& t : runs)
        t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.clip) + (c.jitter > 0 ? " with late pictures" : ""));
        const scenes::Verdict& d = got[i][0];
        const scenes::Verdict& s = got[i][1];
        EXPECT_GE(d.false_events, c.defaults_false_at_least) << d.cell();
        EXPECT_EQ(d.failed(), c.defaults_fail) << d.cell();
        EXPECT_EQ(s.false_events, 0) << s.cell();
        EXPECT_EQ(s.failed(), c.scene_fail) << s.cell();
        if (s.event_clip && !s.failed()) {
            EXPECT_LE(s.delay, scenes::ENTRY_LIMIT) << s.cell();
        }
    }
}

} // namespace
