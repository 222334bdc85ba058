// The event cases driven through the frame loop's real steps: synthetic frame sequences
// (one frame a second unless noted) with given change counts and motion centres, and
// what became of them: which frames were handed on, where events started and ended.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loop_fixture.h"
#include "track/track.h"

namespace {

struct Shot {
    int diffs;
    int x = 24, y = 24;
};

// 'M' a frame with motion (300 changed pixels), '.' a quiet frame.
std::vector<Shot> seq(const std::string& s)
{
    std::vector<Shot> v;
    for (char c : s)
        v.push_back({c == 'M' ? 300 : 0});
    return v;
}

struct Case {
    const char* name;
    std::function<void(kt::LoopFixture&)> setup;
    std::vector<Shot> frames;
    std::vector<int> handed_on; // frame numbers handed to the outputs
    std::vector<int> starts;    // frames at which an event started
    std::vector<int> ends;      // frames at which an event ended
    int area_events = 0;
    int makemovie_at = -1; // a request to end the event (SIGUSR1) before this frame
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string dots(int n) { return std::string(n, '.'); }

std::vector<Case> cases()
{
    std::vector<Case> v;
    v.push_back({"min_motion_frames_3_needs_three_in_a_row",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.minimum_motion_frames = 3;
                     f.cnt.conf.event_gap = 2;
                 },
                 seq("MM.MMM..."), {3, 4, 5}, {5}, {7}});
    v.push_back({"pre_capture_2_saves_the_two_frames_before_the_trigger",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.pre_capture = 2;
                     f.cnt.conf.event_gap = 2;
                 },
                 seq("....M...."), {2, 3, 4}, {4}, {6}});
    v.push_back({"post_capture_without_a_movie_marks_nothing",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.post_capture = 5;
                     f.cnt.conf.event_gap = 3;
                 },
                 seq("M........"), {0}, {0}, {3}});
    v.push_back({"post_capture_with_a_movie_keeps_five_frames",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.post_capture = 5;
                     f.cnt.conf.event_gap = 3;
                     f.movie_running();
                 },
                 seq("M.........."), {0, 1, 2, 3, 4, 5}, {0}, {8}});
    v.push_back({"event_gap_60_ends_sixty_seconds_after_the_last_saved_frame",
                 [](kt::LoopFixture& f) { f.cnt.conf.event_gap = 60; },
                 seq("MM" + dots(62) + "M"), {0, 1, 64}, {0, 64}, {61}});
    v.push_back({"event_gap_0_ends_with_the_first_quiet_frame",
                 [](kt::LoopFixture& f) { f.cnt.conf.event_gap = 0; },
                 seq("MM..M."), {0, 1, 4}, {0, 4}, {2, 5}});
    v.push_back({"max_movie_time_10_cuts_continuous_motion",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.max_movie_time = 10;
                     f.cnt.conf.event_gap = 60;
                 },
                 seq(std::string(25, 'M')), {}, {0, 11, 22}, {10, 21}});
    v.push_back({"threshold_0_marks_no_motion",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.max_changes = 0;
                     f.cnt.detect.threshold = 0;
                 },
                 seq("MMMM"), {}, {}, {}});
    v.push_back({"paused_camera_counts_no_changes",
                 [](kt::LoopFixture& f) { f.cnt.detect.pause = 1; }, seq("MMMM"), {}, {}, {}});
    v.push_back({"emulated_motion_triggers_without_changes",
                 [](kt::LoopFixture& f) {
                     f.cnt.conf.emulate_motion = 1;
                     f.cnt.detect.pause = 1;
                 },
                 seq("..."), {0, 1, 2}, {0}, {}});
    v.push_back({"startup_frames_block_the_trigger",
                 [](kt::LoopFixture& f) {
                     f.cnt.startup_frames = 3;
                     f.cnt.conf.event_gap = 2;
                 },
                 seq("MMMM..."), {2, 3}, {2}, {5}});
    v.push_back({"moved_frames_ignore_changes",
                 [](kt::LoopFixture& f) { f.cnt.detect.moved = 2; }, seq("MMM"), {}, {2}, {}});
    {
        // Motion centred in the top right ninth of 48x48 (columns 32-48, rows 0-16).
        std::vector<Shot> fr;
        for (int i = 0; i < 3; i++) fr.push_back({300, 40, 8});
        for (int i = 0; i < 3; i++) fr.push_back({0});
        for (int i = 0; i < 3; i++) fr.push_back({300, 40, 8});
        v.push_back({"area_3_raises_one_area_event_per_event",
                     [](kt::LoopFixture& f) {
                         f.cnt.conf.area_detect = (char*)"x35";
                         f.cnt.conf.event_gap = 2;
                     },
                     fr, {}, {0, 6}, {4}, 2});
    }
    {
        std::vector<Shot> fr = {{300, 32, 8}, {300, 32, 8}, {300, 40, 16}};
        v.push_back({"area_centre_on_a_grid_line_raises_none",
                     [](kt::LoopFixture& f) { f.cnt.conf.area_detect = (char*)"35"; },
                     fr, {}, {0}, {}, 0});
    }
    {
        // A light that dims slowly: counts change by less than a fifteenth, centre still.
        std::vector<Shot> fr;
        for (int i = 0; i < 8; i++) fr.push_back({300 + (i % 2) * 10});
        v.push_back({"micro_lightswitch_takes_slow_light_changes_into_the_reference",
                     [](kt::LoopFixture& f) {
                         f.cnt.conf.lightswitch = 1;
                         f.cnt.conf.minimum_motion_frames = 2;
                     },
                     fr, {}, {}, {}});
    }
    {
        // The same counts with a moving centre are motion.
        std::vector<Shot> fr;
        for (int i = 0; i < 8; i++) fr.push_back({300 + (i % 2) * 10, 10 + 3 * i, 24});
        v.push_back({"moving_centre_is_not_a_light_change",
                     [](kt::LoopFixture& f) {
                         f.cnt.conf.lightswitch = 1;
                         f.cnt.conf.minimum_motion_frames = 2;
                     },
                     fr, {}, {1}, {}});
    }
    {
        Case c{"makemovie_ends_the_event_at_the_next_frame",
               [](kt::LoopFixture& f) { f.cnt.conf.event_gap = 60; },
               seq("MMMMMM"), {0, 1, 2, 3, 4, 5}, {0, 4}, {3}};
        c.makemovie_at = 3;
        v.push_back(c);
    }
    {
        // Without an event the request ends nothing: no end, and the number stays.
        Case c{"makemovie_without_an_event_ends_nothing",
               [](kt::LoopFixture& f) { f.cnt.conf.event_gap = 60; },
               seq("..M"), {2}, {2}, {}};
        c.makemovie_at = 1;
        v.push_back(c);
    }
    return v;
}

class EventCases : public ::testing::TestWithParam<Case> {};

TEST_P(EventCases, Sequence)
{
    const Case& c = GetParam();
    kt::LoopFixture f;
    set_log_level(DBG); // the area lines
    c.setup(f);
    f.prepare();
    std::vector<int> starts, ends;
    const time_t t0 = 1767160800; // a whole minute
    for (size_t i = 0; i < c.frames.size(); i++) {
        int s0 = f.count("starting event"), e0 = f.count("End of event");
        if ((int)i == c.makemovie_at)
            f.cnt.events.makemovie = 1;
        f.frame(t0 + (time_t)i, c.frames[i].diffs, c.frames[i].x, c.frames[i].y);
        if (f.count("starting event") > s0)
            starts.push_back((int)i);
        if (f.count("End of event") > e0)
            ends.push_back((int)i);
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(ends, c.ends);
    if (!c.handed_on.empty()) {
        EXPECT_EQ(f.handed_on, c.handed_on);
    }
    EXPECT_EQ(f.count("detected."), c.area_events);
    // Event numbers count up from 1 across the run.
    for (size_t k = 0; k < c.starts.size(); k++)
        EXPECT_EQ(f.count("starting event " + std::to_string(k + 1)), 1);
    for (size_t k = 0; k < c.ends.size(); k++)
        EXPECT_EQ(f.count("End of event " + std::to_string(k + 1)), 1);
    EXPECT_EQ(f.cnt.events.event_nr, 1 + (int)c.ends.size());
}

// Pictures named by their event number: every one belongs to an event that started,
// also the newest frame when a request ends the event while pre-capture frames wait.
TEST(EventPictures, EveryPictureBelongsToAStartedEvent)
{
    kt::LoopFixture f;
    f.cnt.conf.pre_capture = 2;
    f.cnt.conf.event_gap = 60;
    f.cnt.conf.output_pictures = (char*)"on";
    f.cnt.conf.imagepath = (char*)"%v-%S";
    f.prepare();
    const time_t t0 = 1767160800;
    const std::string frames = "..MMMM...M.";
    for (size_t i = 0; i < frames.size(); i++) {
        if (i == 5 || i == 7)
            f.cnt.events.makemovie = 1; // ends event 1; then a request with no event
        f.frame(t0 + (time_t)i, frames[i] == 'M' ? 300 : 0);
    }
    std::vector<std::string> files = kt::list_files(f.dir.path);
    int pictures = 0;
    for (const std::string& name : files) {
        if (name.find(".jpg") == std::string::npos)
            continue;
        pictures++;
        std::string nr = std::to_string(std::stoi(name.substr(0, name.find('-'))));
        EXPECT_EQ(f.count("starting event " + nr), 1) << name;
    }
    // Frames 0-5 for event 1, 7-9 for event 2 (two waiting frames each).
    EXPECT_EQ(pictures, 9);
    EXPECT_EQ(f.count("End of event"), 1);
}

// Motion too short to start an event saves no motion picture either.
TEST(EventPictures, MotionWithoutAnEventSavesNothing)
{
    kt::LoopFixture f;
    f.cnt.conf.minimum_motion_frames = 3;
    f.cnt.conf.motion_img = 1;
    f.cnt.conf.output_pictures = (char*)"on";
    f.cnt.conf.imagepath = (char*)"%v-%S";
    f.prepare();
    const std::string frames = "M.MM.M..";
    for (size_t i = 0; i < frames.size(); i++)
        f.frame(1767160800 + (time_t)i, frames[i] == 'M' ? 300 : 0);
    EXPECT_EQ(f.count("starting event"), 0);
    for (const std::string& name : kt::list_files(f.dir.path))
        EXPECT_EQ(name.find(".jpg"), std::string::npos) << name;
}

// A mount that follows the motion turns and then waits its frames before the next turn:
// the frames that carry a motion frame's result (detection runs on every third frame at
// 10 frames a second) do not turn it again while it settles.
TEST(EventTracking, AutomaticMoveWaitsItsFramesBeforeTheNext)
{
    kt::LoopFixture f;
    f.cnt.conf.frame_limit = 10;
    f.cnt.track.type = TRACK_TYPE_GENERIC; // moves nothing, returns the frames to wait
    f.cnt.track.active = 1;
    f.cnt.track.move_wait = 10;
    f.prepare();
    const time_t t0 = 1767160800;
    for (int i = 0; i < 10; i++)
        f.frame(t0, 0); // a quiet second gives the frame rate
    std::vector<int> moves;
    for (int i = 0; i < 50; i++) {
        f.frame(t0 + 1 + i / 10, 500, 40, 24);
        if (f.cnt.detect.moved == 10) // set by this frame's move
            moves.push_back(i);
    }
    ASSERT_GE(moves.size(), 3u);
    for (size_t k = 1; k < moves.size(); k++)
        EXPECT_GT(moves[k] - moves[k - 1], 10) << "moves at frames " << moves[k - 1] << " and "
                                               << moves[k];
}

INSTANTIATE_TEST_SUITE_P(Loop, EventCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

} // namespace
