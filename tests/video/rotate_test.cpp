// Rotation of a marked frame by 90, 180 and 270 degrees, in 4:2:0 and grey.
#include <gtest/gtest.h>

#include <vector>

#include "alg/rotate.h"
#include "camera/context.h"

namespace {

// One run of the rotation test. degrees is the raw option value, so it may exceed 360, and type
// decides whether the frame has one plane or three.
struct rotate_case {
    int degrees;
    int type;
};

class RotateTest : public ::testing::TestWithParam<rotate_case> {};

// Every pixel of every plane gets a value from its position, so any misplaced byte shows.
unsigned char mark(int plane, int x, int y) { return (unsigned char)(plane * 71 + x * 7 + y * 13); }

TEST_P(RotateTest, EveryPixelLandsWhereTheTurnPutsIt)
{
    const rotate_case c = GetParam();
    const int W = 64, H = 48;
    auto cnt = std::make_unique<context>();
    cnt->conf.rotate_deg = c.degrees;
    cnt->imgs.width = W;
    cnt->imgs.height = H;
    cnt->imgs.type = c.type;
    // The option, size and type must be set before this call. It replaces imgs.width and
    // imgs.height with the rotated size and keeps the captured size in rotate_data, so the rest of
    // the test relies on W and H.
    rotate_init(cnt.get());
    EXPECT_EQ(cnt->rotate_data.cap_width, W);
    EXPECT_EQ(cnt->rotate_data.cap_height, H);
    // 450 % 360 is 90, so that case expects the same mapping as a plain 90. Width and height trade
    // places unless the turn is a multiple of 180.
    const int turn = c.degrees % 360;
    const bool swapped = turn % 180 != 0;
    EXPECT_EQ(cnt->imgs.width, swapped ? H : W);
    EXPECT_EQ(cnt->imgs.height, swapped ? W : H);

    const bool grey = c.type == VIDEO_PALETTE_GREY;
    std::vector<unsigned char> frame(grey ? W * H : W * H * 3 / 2);
    struct plane {
        int off, w, h;
    };
    // With 64 x 48 luma, U starts at 3072 and V at 3840, each 32 x 24.
    std::vector<plane> planes{{0, W, H}};
    if (!grey) {
        planes.push_back({W * H, W / 2, H / 2});
        planes.push_back({W * H + W * H / 4, W / 2, H / 2});
    }
    for (size_t p = 0; p < planes.size(); p++)
        for (int y = 0; y < planes[p].h; y++)
            for (int x = 0; x < planes[p].w; x++)
                frame[planes[p].off + y * planes[p].w + x] = mark((int)p, x, y);

    // The turn is done in place: the same buffer holds the result, so expected values are
    // recomputed from mark().
    ASSERT_EQ(rotate_map(cnt.get(), frame.data()), 0);

    for (size_t p = 0; p < planes.size(); p++) {
        // dw is the row length after the turn, 48 for swapped luma. Plane offsets stay valid
        // because w * h does not change.
        const int w = planes[p].w, h = planes[p].h, dw = swapped ? h : w;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int dx, dy;
                // The source's top left luma pixel lands at (47, 0) for 90, (0, 63) for 270 and
                // (63, 47) for 180. The last branch serves only 180, so a new angle in the list
                // needs its own mapping.
                if (turn == 90) {
                    dx = h - 1 - y, dy = x;
                } else if (turn == 270) {
                    dx = y, dy = w - 1 - x;
                } else {
                    dx = w - 1 - x, dy = h - 1 - y;
                }
                ASSERT_EQ(frame[planes[p].off + dy * dw + dx], mark((int)p, x, y))
                    << "plane " << p << " source (" << x << "," << y << ")";
            }
    }
    rotate_deinit(cnt.get());
    EXPECT_EQ(cnt->rotate_data.temp_buf, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Angles, RotateTest,
                         ::testing::Values(rotate_case{90, VIDEO_PALETTE_YUV420P},
                                           rotate_case{180, VIDEO_PALETTE_YUV420P},
                                           rotate_case{270, VIDEO_PALETTE_YUV420P},
                                           rotate_case{90, VIDEO_PALETTE_GREY},
                                           rotate_case{180, VIDEO_PALETTE_GREY},
                                           rotate_case{450, VIDEO_PALETTE_YUV420P}));

TEST(RotateInit, OptionValuesThatRotateNothing)
{
    // 45 and -45 are reset to 0 in the option itself, 360 and 720 reduce to 0 degrees with the
    // option kept, and -90 stays in both yet allocates no buffer and swaps no sizes.
    struct {
        int option, degrees, option_after;
    } cases[] = {{45, 0, 0}, {-45, 0, 0}, {360, 0, 360}, {720, 0, 720}, {-90, -90, -90}};
    for (auto& c : cases) {
        auto cnt = std::make_unique<context>();
        cnt->conf.rotate_deg = c.option;
        cnt->imgs.width = 640;
        cnt->imgs.height = 480;
        cnt->imgs.type = VIDEO_PALETTE_YUV420P;
        rotate_init(cnt.get());
        EXPECT_EQ(cnt->rotate_data.degrees, c.degrees) << c.option;
        EXPECT_EQ(cnt->conf.rotate_deg, c.option_after) << c.option;
        EXPECT_EQ(cnt->imgs.width, 640) << c.option;
        EXPECT_EQ(cnt->rotate_data.temp_buf, nullptr) << c.option;
        rotate_deinit(cnt.get());
    }
}

TEST(RotateInit, UnsupportedImageTypeDisablesRotation)
{
    auto cnt = std::make_unique<context>();
    // 90 works with the supported types and would give 480 x 640, so unchanged sizes show that the
    // type alone stopped it.
    cnt->conf.rotate_deg = 90;
    cnt->imgs.width = 640;
    cnt->imgs.height = 480;
    cnt->imgs.type = 8;
    rotate_init(cnt.get());
    EXPECT_EQ(cnt->rotate_data.degrees, 0);
    EXPECT_EQ(cnt->imgs.width, 640);
    EXPECT_EQ(cnt->imgs.height, 480);
}

} // namespace
