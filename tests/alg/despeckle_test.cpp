// Despeckle filters and labelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "alg_fixture.h"

namespace {

// ---- morphology against the plain definition ----

std::vector<unsigned char> rule_morph(const std::vector<unsigned char>& in, int w, int h, char op,
                                      unsigned char border, int* count)
{
    auto at = [&](int x, int y) -> unsigned char {
        // Only rows can fall outside the picture: x runs from 1 to w - 2 below, so x + dx stays
        // within 0 .. w - 1 and needs no check.
        if (y < 0 || y >= h)
            return border;
        return in[(size_t)y * w + x];
    };
    // Results go into a copy while `at` keeps reading the input, so a pixel already written can't
    // influence its neighbours. Kernels that work in place must give the same result.
    std::vector<unsigned char> r(in);
    *count = 0;
    for (int y = 0; y < h; y++) {
        for (int x = 1; x < w - 1; x++) {
            bool nine = op == 'E' || op == 'D';
            unsigned char mn = 255, mx = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    // The 5-pixel operations skip the four diagonals, which leaves a cross.
                    if (!nine && dx && dy)
                        continue;
                    mn = std::min(mn, at(x + dx, y + dy));
                    mx = std::max(mx, at(x + dx, y + dy));
                }
            // Erosion is a yes/no test on the neighbourhood: a pixel with no zero around it keeps
            // its own value, not the minimum. Dilation does take the maximum, so a lone 200
            // spreads as 200.
            unsigned char v = (op == 'E' || op == 'e') ? (mn ? at(x, y) : 0) : mx;
            r[(size_t)y * w + x] = v;
            *count += v != 0;
        }
        // The edge columns take the border value and stay out of the count, even when that value
        // is 255. Inner pixels have already read the original edge values by now.
        r[(size_t)y * w] = border;
        r[(size_t)y * w + w - 1] = border;
    }
    return r;
}

// Runs the kernels through one path while it lives.
struct KernelPath {
    explicit KernelPath(int path) { ok = alg_select_kernels(path) == 0; }
    // The choice of path outlives this object, so it is put back for the tests that follow, also
    // when the chosen path was refused.
    ~KernelPath() { alg_select_kernels(ALG_PATH_BEST); }
    bool ok;
};

class AlgMorphology : public testing::TestWithParam<int> {};

TEST_P(AlgMorphology, EveryOperationGivesThePlainResult)
{
    KernelPath path(GetParam());
    if (!path.ok)
        GTEST_SKIP() << "path not offered by this processor";
    // A fixed seed gives the same pictures on each run and for each path, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    // Width 3 has a single inner column, and height 1 has the border both above and below its row.
    // Widths such as 17 and 100 aren't multiples of 16, so a vector loop has a remainder to deal
    // with.
    for (int w : {3, 8, 17, 40, 64, 100}) {
        for (int h : {1, 2, 5, 48}) {
            for (int density : {10, 50, 90}) {
                std::vector<unsigned char> img((size_t)w * h);
                for (auto& v : img)
                    v = (int)(rng() % 100) < density ? (unsigned char)(1 + rng() % 255) : 0;
                // Scratch space for the in-place kernels, three rows of w bytes.
                std::vector<unsigned char> buf(3 * w);
                for (char op : {'E', 'e', 'D', 'd'}) {
                    for (int border : {0, 255}) {
                        // The dilations take no border argument. With 255 the plain rule would
                        // spread 255 in from the outer rows, which the kernels aren't asked to do.
                        if (border && (op == 'D' || op == 'd'))
                            continue;
                        int want_count;
                        auto want = rule_morph(img, w, h, op, (unsigned char)border, &want_count);
                        auto got = img;
                        int n = op == 'E'   ? erode9(got.data(), w, h, buf.data(), border)
                                : op == 'e' ? erode5(got.data(), w, h, buf.data(), border)
                                : op == 'D' ? dilate9(got.data(), w, h, buf.data())
                                            : dilate5(got.data(), w, h, buf.data());
                        SCOPED_TRACE(testing::Message() << w << "x" << h << " " << op << " border "
                                                        << border << " density " << density);
                        EXPECT_EQ(n, want_count);
                        EXPECT_EQ(got, want);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AlgMorphology,
                         testing::Values(ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2));

TEST(AlgDespeckle, FilterStrings)
{
    struct Case {
        const char* filter;
        std::vector<std::string> shape; // placed at (4, 4)
        // The count handed to alg_despeckle. It comes back unchanged when no letter of the filter
        // runs, as the 42 in the "x" row shows; a filter that runs returns its own count, so a 3x3
        // square eroded once gives 1.
        int olddiffs;
        int want;
        int want_labelsize_max; // -1: not checked
    } cases[] = {
        {"EedDl", {"#"}, 1, 0, 0},                    // a speck: the first erosion ends it
        {"E", {"###", "###", "###"}, 9, 1, 0},        // only the centre survives
        {"e", {"###", "###", "###"}, 9, 1, 0},
        {"D", {"#"}, 1, 9, 0},                        // grows to 3x3
        {"d", {"#"}, 1, 5, 0},                        // grows to a cross
        {"x", {"##"}, 42, 42, 0},                     // no filter letter
        {"lE", {"###", "###", "###"}, 9, 9, 9},       // only the labelling runs
        {"Dl", {"#"}, 1, 9, 9},
        {"E?D", {"###", "###", "###"}, 9, 9, 0},      // unknown letters are skipped
    };
    for (auto& c : cases) {
        AlgFrame f(16, 16);
        f.set_filter(c.filter);
        f.draw_out(c.shape, 4, 4);
        // A leftover from an earlier frame. The rows without labelling expect 0, so alg_despeckle
        // has to clear it itself.
        f.cnt->imgs.labelsize_max = 77;
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(alg_despeckle(f.cnt.get(), c.olddiffs), c.want);
        EXPECT_EQ(f.cnt->imgs.labelsize_max, c.want_labelsize_max);
    }
    // dilation spreads the value itself
    AlgFrame f(16, 16);
    f.set_filter("D");
    f.O(5, 5) = 200;
    alg_despeckle(f.cnt.get(), 1);
    // (4, 4) and (6, 6) touch the source pixel diagonally, so they show the full 3x3 spread; (7,
    // 7) is two steps away and stays 0.
    EXPECT_EQ(f.O(4, 4), 200);
    EXPECT_EQ(f.O(6, 6), 200);
    EXPECT_EQ(f.O(7, 7), 0);
}

TEST(AlgDespeckle, EdgeColumnsAreCleared)
{
    for (const char* filter : {"E", "e", "D", "d"}) {
        AlgFrame f(16, 16);
        f.set_filter(filter);
        for (int y = 0; y < 16; y++)
            f.O(0, y) = f.O(15, y) = 99;
        // Two columns of 16 pixels make the 32 changes passed in.
        alg_despeckle(f.cnt.get(), 32);
        for (int y = 0; y < 16; y++) {
            EXPECT_EQ(f.O(0, y), 0) << filter;
            EXPECT_EQ(f.O(15, y), 0) << filter;
        }
    }
    // labelling leaves the motion image alone
    AlgFrame f(16, 16);
    f.set_filter("l");
    for (int y = 0; y < 16; y++)
        f.O(0, y) = 99;
    alg_despeckle(f.cnt.get(), 16);
    EXPECT_EQ(f.count_out(), 16);
}

// ---- labelling ----

TEST(AlgLabeling, AreasAgainstTheThreshold)
{
    // areas of 900 (30x30) and 700 (35x20) pixels
    struct {
        // `want` is the summed size of the areas above the threshold, or the largest area when
        // none is: 500 gives 900 + 700 = 1600, while 1500 gives 900 with `above` and `group` at 0.
        int threshold, want, above, group;
        bool first_marked, second_marked;
    } cases[] = {
        {1500, 900, 0, 0, false, false},
        {800, 900, 1, 900, true, false},
        {500, 1600, 2, 1600, true, true},
        {900, 900, 0, 0, false, false}, // equal to the threshold is not above
    };
    for (auto& c : cases) {
        AlgFrame f(96, 64);
        for (int y = 2; y < 32; y++)
            for (int x = 2; x < 32; x++)
                f.O(x, y) = 50;
        for (int y = 40; y < 60; y++)
            for (int x = 50; x < 85; x++)
                f.O(x, y) = 60;
        f.cnt->detect.threshold = c.threshold;
        SCOPED_TRACE(c.threshold);
        EXPECT_EQ(alg_labeling(f.cnt.get()), c.want);
        const images& im = f.cnt->imgs;
        EXPECT_EQ(im.labelsize_max, 900);
        // Numbers start at 2 and follow the scan from the top, so the square beginning in row 2
        // gets 2 and the one beginning in row 40 gets 3.
        EXPECT_EQ(im.largest_label, 2);
        EXPECT_EQ(im.labels_above, c.above);
        EXPECT_EQ(im.labelgroup_max, c.group);
        EXPECT_EQ(f.img.total_labels, 2);
        EXPECT_EQ(f.L(10, 10), 2 + (c.first_marked ? LABEL_ABOVE_MARK : 0));
        EXPECT_EQ(f.L(60, 50), 3 + (c.second_marked ? LABEL_ABOVE_MARK : 0));
        // 1 stands for an unchanged pixel the scan has visited; 0 is left where the scan doesn't
        // go.
        EXPECT_EQ(f.L(40, 10), 1);
        EXPECT_EQ(f.L(95, 10), 0); // last column
        EXPECT_EQ(f.L(40, 63), 0); // last row
    }
}

TEST(AlgLabeling, LastRowAndColumn)
{
    AlgFrame f(32, 16);
    // With threshold 0 an area of one pixel is already above it, so each numbered area carries the
    // mark.
    f.cnt->detect.threshold = 0;
    // an area wholly in the last column, one wholly in the last row, and one that
    // reaches both from the inside
    for (int y = 0; y < 6; y++)
        f.O(31, y) = 9;
    for (int x = 0; x < 6; x++)
        f.O(x, 15) = 9;
    for (int y = 10; y < 16; y++)
        for (int x = 25; x < 32; x++)
            f.O(x, y) = 9;
    // a speck that first appears in the last column and continues inward below it
    f.O(31, 7) = 9;
    f.O(31, 8) = 9;
    f.O(30, 8) = 9;
    // The block is 7 x 6 = 42 pixels and the speck 3. The two strips lying wholly in the last
    // column and last row add nothing.
    EXPECT_EQ(alg_labeling(f.cnt.get()), 42 + 3);
    EXPECT_EQ(f.L(31, 0), 0);
    EXPECT_EQ(f.L(0, 15), 0);
    // The speck is found from (30, 8), in row 8, before the block in row 10, so it gets number 2.
    // The fill then reaches back to (31, 7) in the last column.
    EXPECT_EQ(f.L(31, 7), 2 + LABEL_ABOVE_MARK);
    EXPECT_EQ(f.L(30, 8), 2 + LABEL_ABOVE_MARK);
    EXPECT_EQ(f.L(31, 15), 3 + LABEL_ABOVE_MARK);
    EXPECT_EQ(f.L(25, 10), 3 + LABEL_ABOVE_MARK);
    EXPECT_EQ(f.img.total_labels, 2);
    EXPECT_EQ(f.cnt->imgs.labelsize_max, 42);
    EXPECT_EQ(f.cnt->imgs.largest_label, 3);
}

// The labelling as a scan with seed fills: the reference for the fast labelling.
void flood_labeling(AlgFrame& f, int* result, int* total, int* largest, int* size_max)
{
    const int w = f.w, h = f.h, thr = f.cnt->detect.threshold;
    std::fill(f.labels.begin(), f.labels.end(), 0);
    int current = 2, group = 0, under = 0;
    *total = *largest = *size_max = 0;
    // The scan stops short of the last row and column, so no area starts there, but a fill begun
    // further in still spreads into them.
    for (int y = 0; y < h - 1; y++)
        for (int x = 0; x < w - 1; x++) {
            if (!f.O(x, y)) {
                f.labels[(size_t)y * w + x] = 1;
                continue;
            }
            if (f.L(x, y) > 0)
                continue;
            // Turns the connected changed pixels from label 0 into `current` and returns how many
            // there were.
            int size = iflood(x, y, w, h, f.out.data(), f.labels.data(), current, 0);
            if (size > thr) {
                // A second fill over the same area swaps its plain number for the marked one. It
                // returns the size again, which adds the area to the group.
                group += iflood(x, y, w, h, f.out.data(), f.labels.data(),
                                current + LABEL_ABOVE_MARK, current);
            } else {
                under = std::max(under, size);
            }
            // Strictly greater, so among areas of equal size the first one found stays the
            // largest.
            if (size > *size_max) {
                *size_max = size;
                *largest = current;
            }
            // The number moves on for small areas too, so it depends on scan order alone and not
            // on the threshold.
            current++;
            ++*total;
        }
    *result = group ? group : under;
}

TEST(AlgLabeling, SameAsTheSeedFill)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 60; round++) {
        const int w = 16 + 8 * (int)(rng() % 8), h = 8 + 8 * (int)(rng() % 6);
        AlgFrame f(w, h);
        // blobs of random rectangles and noise
        int blobs = 1 + rng() % 12;
        for (int b = 0; b < blobs; b++) {
            int x0 = rng() % w, y0 = rng() % h, bw = 1 + rng() % 12, bh = 1 + rng() % 10;
            for (int y = y0; y < std::min(h, y0 + bh); y++)
                for (int x = x0; x < std::min(w, x0 + bw); x++)
                    f.O(x, y) = (unsigned char)(1 + rng() % 255);
        }
        int speck = rng() % 30;
        for (int i = 0; i < f.ms; i++)
            if ((int)(rng() % 100) < speck)
                f.out[i] = 7;
        f.cnt->detect.threshold = (int)(rng() % 60);

        int want, total, largest, size_max;
        flood_labeling(f, &want, &total, &largest, &size_max);
        // Copied out because the runs below write their labels into the same buffer.
        std::vector<int> want_labels = f.labels.vec();
        // the row scan and the label fill of every path
        for (int p : {ALG_PATH_SCALAR, ALG_PATH_SSE2, ALG_PATH_AVX2}) {
            KernelPath path(p);
            if (!path.ok)
                continue;
            // A value the labelling doesn't produce, so an entry it fails to write shows up,
            // including the zeros due in the last row and column.
            f.labels.assign(f.ms, -5);
            SCOPED_TRACE(testing::Message() << "round " << round << " path " << p);
            EXPECT_EQ(alg_labeling(f.cnt.get()), want);
            EXPECT_EQ(f.img.total_labels, total);
            EXPECT_EQ(f.cnt->imgs.largest_label, largest);
            EXPECT_EQ(f.cnt->imgs.labelsize_max, size_max);
            EXPECT_EQ(f.labels.vec(), want_labels);
        }
    }
}

TEST(AlgLabeling, ManyAreasNeverReachTheMark)
{
    // 512x256 with a changed pixel on every second column and row: 32,768 areas
    AlgFrame f(512, 256);
    // No two of these pixels touch, even diagonally, so each is an area of size 1: above threshold
    // 0, for a sum of 32768, but not above 1, where the largest size, 1, is returned.
    for (int y = 0; y < 256; y += 2)
        for (int x = 0; x < 512; x += 2)
            f.O(x, y) = 1;
    for (int threshold : {0, 1}) {
        f.cnt->detect.threshold = threshold;
        int r = alg_labeling(f.cnt.get());
        EXPECT_EQ(f.img.total_labels, 32768);
        EXPECT_EQ(r, threshold ? 1 : 32768);
        EXPECT_EQ(f.cnt->imgs.labels_above, threshold ? 0 : 32768);
        for (int y = 0; y < 256; y += 2)
            for (int x = 0; x < 512; x += 2) {
                int v = f.L(x, y);
                // A number running into the bit of the mark would make an area look marked in the
                // threshold 1 round.
                ASSERT_EQ(v & LABEL_ABOVE_MARK, threshold ? 0 : LABEL_ABOVE_MARK) << x << "," << y;
                int number = v & ~LABEL_ABOVE_MARK;
                ASSERT_GE(number, 2);
                ASSERT_LE(number, LABEL_MAX_NUMBER);
            }
        // The last area in scan order: 32768 areas numbered from 2 end at 32769, which must be
        // exactly the highest number allowed.
        EXPECT_EQ(f.L(510, 254) & ~LABEL_ABOVE_MARK, LABEL_MAX_NUMBER);
        EXPECT_EQ(f.L(0, 0) & ~LABEL_ABOVE_MARK, 2);
    }
}

TEST(AlgLabeling, OddWidthBeyondTheWorkSpaceIsRefused)
{
    // 15 pixels wide, every second pixel changed: 8 runs a row, more than the work space
    // of motionsize / 2 + 1 entries holds; the labelling gives up without harm
    AlgFrame f(15, 8);
    // Eight rows of 8 runs make 64, against 120 / 2 + 1 = 61 entries. Had the labelling gone
    // through, the seven stripes left of the last column would give 7 x 8 = 56 rather than 0.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 15; x += 2)
            f.O(x, y) = 3;
    f.cnt->detect.threshold = 0;
    EXPECT_EQ(alg_labeling(f.cnt.get()), 0);
    EXPECT_EQ(f.cnt->imgs.labelsize_max, 0);
    EXPECT_EQ(f.img.total_labels, 0);
}

TEST(AlgFlood, FillsOneArea)
{
    AlgFrame f(16, 16);
    f.draw_out({"###.....", "..#.##..", "..####..", "........", ".#......"}, 0, 0);
    // Rows of 3, 3 and 4 pixels make 10. (4, 1) is joined to the start only by way of row 2, so
    // the fill must go down and come back up.
    EXPECT_EQ(iflood(0, 0, 16, 16, f.out.data(), f.labels.data(), 5, 0), 10);
    EXPECT_EQ(f.L(4, 1), 5);
    EXPECT_EQ(f.L(1, 4), 0);
    // A start outside the picture, left of it here and below it next, fills nothing and returns 0.
    EXPECT_EQ(iflood(-1, 0, 16, 16, f.out.data(), f.labels.data(), 5, 0), 0);
    EXPECT_EQ(iflood(0, 16, 16, 16, f.out.data(), f.labels.data(), 5, 0), 0);
}

} // namespace
