// The image ring: resizing (postponed during an event, positions kept within the ring),
// the hand-over limits (frames beyond the rate, two per frame), filler frames for
// movies, and the event picture for "first", "best" and "center".
#include <gtest/gtest.h>

#include <string>

#include "loop_fixture.h"

namespace {

const time_t T0 = 1767160800;

int count_pictures(const std::string& dir)
{
    int n = 0;
    for (const std::string& f : kt::list_files(dir))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0)
            n++;
    return n;
}

TEST(RingResize, WaitsForTheEventEndAndTheLastSharedIndex)
{
    kt::LoopFixture f;
    f.cnt.conf.event_gap = 2;
    f.prepare();
    f.frame(T0, 300); // event 1 starts with a ring of one
    ASSERT_EQ(f.cnt.events.event_nr, f.cnt.events.prev_event);
    f.cnt.conf.pre_capture = 3;
    f.frame(T0 + 1, 300);
    EXPECT_EQ(f.cnt.imgs.image_ring_size, 1) << "no resize while an event runs";
    f.frame(T0 + 2, 0);
    f.frame(T0 + 3, 0); // the event ends here
    ASSERT_EQ(f.count("End of event 1"), 1);
    f.frame(T0 + 4, 0);
    EXPECT_EQ(f.cnt.imgs.image_ring_size, 4);
    EXPECT_EQ(f.count("Resizing pre_capture buffer to 4 items"), 1);

    // Shrinking waits until the newest entry is the last one both sizes share.
    f.cnt.conf.pre_capture = 1; // 2 entries
    int resized_at = -1;
    for (int i = 0; i < 6 && resized_at < 0; i++) {
        int before = f.cnt.imgs.image_ring_in;
        f.frame(T0 + 5 + i, 0);
        if (f.cnt.imgs.image_ring_size == 2) {
            resized_at = i;
            EXPECT_EQ(before, 1) << "resized while the newest entry was at " << before;
        }
    }
    ASSERT_GE(resized_at, 0);
    EXPECT_GE(f.cnt.imgs.image_ring_in, 0);
    EXPECT_LT(f.cnt.imgs.image_ring_in, 2);
    EXPECT_GE(f.cnt.imgs.image_ring_out, 0);
    EXPECT_LT(f.cnt.imgs.image_ring_out, 2);
}

TEST(RingResize, PositionsStayWithinTheRing)
{
    kt::LoopFixture f;
    // A shrink with the oldest waiting entry beyond the new size.
    image_ring_destroy(&f.cnt);
    f.cnt.imgs.image_ring_in = 0;
    f.cnt.imgs.image_ring_out = 0;
    image_ring_resize(&f.cnt, 6);
    f.cnt.imgs.image_ring_in = 1;
    f.cnt.imgs.image_ring_out = 4;
    image_ring_resize(&f.cnt, 2);
    ASSERT_EQ(f.cnt.imgs.image_ring_size, 2);
    EXPECT_EQ(f.cnt.imgs.image_ring_in, 1);
    EXPECT_EQ(f.cnt.imgs.image_ring_out, 0);
    EXPECT_EQ(f.cnt.current_image, nullptr);

    // A thread run that ends leaves stale positions; the next run's ring of one starts at 0.
    image_ring_resize(&f.cnt, 2);
    f.cnt.imgs.image_ring_in = 5;
    f.cnt.imgs.image_ring_out = 7;
    image_ring_destroy(&f.cnt);
    image_ring_resize(&f.cnt, 1);
    EXPECT_EQ(f.cnt.imgs.image_ring_in, 0);
    EXPECT_EQ(f.cnt.imgs.image_ring_out, 0);

    // New entries are grey.
    f.cnt.imgs.image_ring_in = 0;
    image_ring_resize(&f.cnt, 3);
    for (int i = 1; i < 3; i++)
        EXPECT_EQ(f.cnt.imgs.image_ring[i].image[0], 128);
}

TEST(RingHandover, FramesBeyondTheRateAreMarkedButNotSaved)
{
    kt::LoopFixture f;
    f.cnt.conf.frame_limit = 2;
    f.cnt.conf.pre_capture = 4;
    f.cnt.conf.output_pictures = (char*)"on";
    f.cnt.conf.event_gap = 60;
    f.prepare();
    f.frame(T0 - 1, 0); // grows the ring to five
    for (int i = 0; i < 5; i++)
        f.frame(T0, 300); // shots 0 to 4 of one second
    f.cnt.events.makemovie = 1;
    f.frame(T0 + 1, 0);
    EXPECT_EQ(f.count("End of event 1"), 1);
    // The waiting frame, the five of the busy second and the last one are all marked as
    // handed on; pictures only for the waiting frame, shots 0 and 1 of the busy second,
    // and shot 0 of the next.
    EXPECT_EQ(f.handed_on.size(), 7u);
    EXPECT_EQ(count_pictures(f.dir.path), 4);
}

TEST(RingHandover, AtMostTwoEntriesPerFrameDuringAnEvent)
{
    kt::LoopFixture f;
    f.cnt.conf.pre_capture = 4;
    f.cnt.conf.event_gap = 60;
    f.prepare();
    for (int i = 0; i < 5; i++)
        f.frame(T0 + i, 0); // five waiting frames, numbers 0 to 4
    f.frame(T0 + 5, 300);   // frame 5 triggers: 1 to 5 join the event
    EXPECT_EQ(f.handed_on, (std::vector<int>{1, 2}));
    f.frame(T0 + 6, 0);
    EXPECT_EQ(f.handed_on, (std::vector<int>{1, 2, 3, 4}));
    f.frame(T0 + 7, 0);
    EXPECT_EQ(f.handed_on, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(RingHandover, FillerFramesKeepTheMovieRate)
{
    kt::LoopFixture f;
    // The frames are stamped when the log level in force is above INF.
    const unsigned int saved = log_level_in_force();
    set_log_level(DBG);
    f.cnt.conf.ffmpeg_duplicate_frames = 1;
    f.cnt.conf.frame_limit = 10;
    f.movie_running();
    f.prepare();
    for (int i = 0; i < 7; i++) {
        f.frame(T0, 300); // shots 0 to 6
        f.cnt.outputs.movie_fps = 10;
    }
    EXPECT_EQ(f.cnt.outputs.movie_last_shot, 6);
    image_data* e = f.frame(T0 + 1, 300);
    EXPECT_EQ(f.count("Added 3 fillerframes into movie"), 1);
    EXPECT_EQ(f.cnt.outputs.movie_last_shot, 0);
    // The stamp is on the frame that was repeated.
    bool stamped = false;
    for (int x = 10; x < 40; x++)
        stamped |= e->image[40 * f.cnt.imgs.width + x] != 60;
    EXPECT_TRUE(stamped);

    // A second with a missing shot gets no filler frames.
    f.frame(T0 + 1, 300); // shot 1
    f.frame(T0 + 2, 300); // shot 0 again: 2 to 9 missing
    EXPECT_EQ(f.count("fillerframes"), 2);
    f.cnt.outputs.movie_last_shot = 3;
    f.frame(T0 + 2, 300); // shot 1 after 3: a gap
    EXPECT_EQ(f.cnt.outputs.movie_last_shot, -1);
    f.frame(T0 + 3, 300);
    EXPECT_EQ(f.count("fillerframes"), 2);
    set_log_level(saved);
}

struct PreviewCase {
    const char* mode;
    std::vector<kt::LoopFixture::Motion> frames;
    int chosen; // frame number of the preview picture
};

class Preview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(Preview, ChoosesTheEventPicture)
{
    const PreviewCase& c = GetParam();
    kt::LoopFixture f;
    f.cnt.conf.output_pictures = (char*)c.mode;
    f.prepare();
    for (size_t i = 0; i < c.frames.size(); i++)
        f.frame(T0 + (time_t)i, c.frames[i].diffs, c.frames[i].x, c.frames[i].y);
    ASSERT_NE(f.cnt.imgs.preview_image.diffs, 0);
    EXPECT_EQ(f.id_of(&f.cnt.imgs.preview_image), c.chosen);
    f.cnt.events.makemovie = 1;
    f.frame(T0 + 100, 0);
    EXPECT_EQ(f.cnt.imgs.preview_image.diffs, 0) << "cleared at the end of the event";
}

INSTANTIATE_TEST_SUITE_P(
    Ring, Preview,
    ::testing::Values(
        PreviewCase{"first", {{300, 5, 5}, {900, 24, 24}, {600, 20, 20}}, 0},
        PreviewCase{"best", {{300, 5, 5}, {900, 5, 5}, {600, 5, 5}}, 1},
        PreviewCase{"center", {{300, 5, 5}, {300, 30, 30}, {300, 25, 23}, {300, 10, 40}}, 2}),
    [](const ::testing::TestParamInfo<PreviewCase>& i) { return std::string(i.param.mode); });

} // namespace

namespace {

// locate_motion_mode "on" draws the box into the event's frames; "preview" leaves them
// clean and draws it into the event picture only.
TEST(RingLocate, BoxOnTheFramesOrOnlyOnThePreview)
{
    for (const char* mode : {"on", "preview"}) {
        SCOPED_TRACE(mode);
        kt::LoopFixture f(96, 96);
        f.cnt.conf.locate_motion_mode = (char*)mode;
        f.cnt.conf.locate_motion_style = (char*)"box";
        f.cnt.conf.output_pictures = (char*)"first";
        f.prepare();
        image_data* e = f.frame(T0, 300, 48, 48);
        bool frame_marked = false, preview_marked = false;
        for (int i = 0; i < 96 * 96; i++) {
            frame_marked |= e->image[i] != 60;
            preview_marked |= f.cnt.imgs.preview_image.image[i] != 60;
        }
        if (std::string(mode) == "on") {
            EXPECT_TRUE(frame_marked);
            EXPECT_TRUE(preview_marked) << "the preview is a copy of the marked frame";
        } else {
            EXPECT_FALSE(frame_marked);
            EXPECT_TRUE(preview_marked);
        }
    }
}

} // namespace
