// The built daemon with the scene options on two short clips of the scene set, served by
// the scene peer: a lamp switched on starts no event, a person walking in as the lamp
// goes on starts one while still in the picture. About 45 seconds.
#include <gtest/gtest.h>

#include "scene_set.h"

namespace {

TEST(ScenesDaemon, TheLampIsNoEventThePersonUnderItIs)
{
    const scenes::Clip lamp = scenes::trimmed(*scenes::find_clip("light_switch"), 180);
    const scenes::Clip person = scenes::trimmed(*scenes::find_clip("person_light"), 150);
    scenes::RunRequest rq;
    rq.clips = {&lamp, &person};
    rq.columns = {{"scene", "scene_filter on\nthreshold 150\n"}};
    rq.settle = 8;
    std::vector<std::vector<scenes::Verdict>> cells;
    std::string log;
    ASSERT_EQ(scenes::run_set(rq, &cells, &log), 0) << log;
    const scenes::Verdict& l = cells[0][0];
    const scenes::Verdict& p = cells[1][0];
    EXPECT_EQ(l.false_events, 0) << l.cell() << "\n" << log;
    EXPECT_EQ(p.false_events, 0) << p.cell() << "\n" << log;
    // Within a second on a quiet machine (make scenes); a busy one may add to that.
    EXPECT_NE(p.status, scenes::Verdict::MISSED) << p.cell() << "\n" << log;
    EXPECT_NE(p.status, scenes::Verdict::ENDED_EARLY) << p.cell() << "\n" << log;
    EXPECT_LE(p.delay, 2.0) << p.cell();
}

} // namespace
