// Conversion specifiers: the table of specifiers, widths, the two passes and the
// specifiers that disappear.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "camera/context.h"
#include "camera/mystrftime.h"
#include "core/camera_init.h"

namespace {

struct Mystrftime : ::testing::Test {
    context* cnt = nullptr;
    image_data frame;
    const image_data* cur = nullptr;
    struct tm tm = {};

    void SetUp() override
    {
        cnt = new context();
        context_init(cnt);
        cnt->events.event_nr = 7;
        cnt->detect.noise = 12;
        cnt->detect.threshold = 1500;
        cnt->outputs.movie_fps = 15;
        cnt->imgs.width = 640;
        cnt->imgs.height = 480;
        frame.shot = 3;
        frame.diffs = 42;
        frame.total_labels = 5;
        frame.location.x = 320;
        frame.location.y = 240;
        frame.location.width = 50;
        frame.location.height = 60;
        cur = &frame; // the frame the texts are about
        tm.tm_year = 113;
        tm.tm_mon = 4;
        tm.tm_mday = 4;
        tm.tm_hour = 13;
        tm.tm_min = 14;
        tm.tm_sec = 15;
    }
    void TearDown() override { delete cnt; }

    std::string expand(const char* format, const char* filename = nullptr, int sqltype = 0)
    {
        char buf[4096];
        mystrftime(cnt, cur, buf, sizeof(buf), format, &tm, filename, sqltype);
        return buf;
    }
};

TEST_F(Mystrftime, Table)
{
    strcpy(cnt->events.text_event_string, "20130504131415");
    struct Case {
        const char* format;
        const char* filename;
        int sqltype;
        const char* want;
    };
    const Case cases[] = {
        {"%v-%Y%m%d%H%M%S-%q", nullptr, 0, "07-20130504131415-03"},
        {"%3v", nullptr, 0, "007"},
        {"%5D|", nullptr, 0, "   42|"},
        {"%D %N %o %Q", nullptr, 0, "42 12 1500 5"},
        {"%i %J %K %L", nullptr, 0, "50 60 320 240"},
        {"%w x %h", nullptr, 0, "640 x 480"},
        {"%t", nullptr, 0, "0"},
        {"%3t|", nullptr, 0, "  0|"},
        {"%fps", nullptr, 0, "15"},
        {"%4fps|", nullptr, 0, "  15|"},
        {"%fx", "/tmp/a.jpg", 0, "/tmp/a.jpgx"},
        {"%fp", "/tmp/a.jpg", 0, "/tmp/a.jpgp"},
        {"%12f|", "a.jpg", 0, "       a.jpg|"},
        {"%2f|", "a.jpg", 0, "a.jpg|"}, // never cut to the width
        {"[%n]", nullptr, 0, "[]"},
        {"[%n]", nullptr, 8, "[8]"},
        {"[%f]", nullptr, 0, "[]"},
        {"%C", nullptr, 0, "20130504131415"},
        {"%16C|", nullptr, 0, "  20130504131415|"},
        {"%%v", nullptr, 0, "%v"},
        {"100%", nullptr, 0, "100%"},
        {"100%12", nullptr, 0, "100%"},
        {"%5Y", nullptr, 0, "2013"}, // the width of a strftime conversion is dropped
        {"%T", nullptr, 0, "13:14:15"},
        {"%f", "/a%Yb", 0, "/a2013b"}, // inserted texts are read by the time pass
        {"plain", nullptr, 0, "plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand(c.format, c.filename, c.sqltype), c.want) << c.format;
}

TEST_F(Mystrftime, EmptyEventTextAndFirstShot)
{
    cnt->events.text_event_string[0] = '\0';
    frame.shot = 0;
    EXPECT_EQ(expand("[%C]%q"), "[]00");
}

TEST_F(Mystrftime, NoFrameYet)
{
    cur = nullptr;
    EXPECT_EQ(expand("%q %D %i"), "00 0 0");
}

TEST_F(Mystrftime, ResultThatDoesNotFitAndNoFormat)
{
    char small[8];
    EXPECT_EQ(mystrftime(cnt, cur, small, sizeof(small), "%v-%Y%m%d", &tm, nullptr, 0), 0u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(mystrftime(cnt, cur, small, sizeof(small), "%v", &tm, nullptr, 0), 2u);
    EXPECT_STREQ(small, "07");
    EXPECT_EQ(mystrftime(cnt, cur, small, sizeof(small), nullptr, &tm, nullptr, 0), 0u);
    EXPECT_EQ(small[0], '\0');
}

TEST_F(Mystrftime, IntermediateTextIsCut)
{
    std::string longname(5000, 'a');
    char buf[8192];
    size_t n = mystrftime(cnt, cur, buf, sizeof(buf), "%f", &tm, longname.c_str(), 0);
    EXPECT_EQ(n, 4095u);
}

// What a command's text values become; that the shell then runs them as data is shown
// through /bin/sh in the event command tests.
TEST_F(Mystrftime, ShellCommandsReferToOutsideTextsAndRefuseWhatCannotBeBuilt)
{
    char buf[4096];
    shell_values values;
    strcpy(cnt->events.text_event_string, "it's $(id)");
    long n = mystrftime_shell(cnt, cur, buf, sizeof(buf), "x %C '%C' \"%C\" %f %v", &tm,
                              "/tmp/plain-1.jpg", 0, &values);
    EXPECT_EQ(n, (long)strlen(buf));
    // a plain file name stands as it is, as it always did
    EXPECT_STREQ(buf, "x \"${KESTAL_EVENT_TEXT}\" ''\"${KESTAL_EVENT_TEXT}\"'' "
                      "\"${KESTAL_EVENT_TEXT}\" /tmp/plain-1.jpg 07");
    EXPECT_STREQ(values.entries[0], "KESTAL_FILE=/tmp/plain-1.jpg");
    EXPECT_STREQ(values.entries[1], "KESTAL_EVENT_TEXT=it's $(id)");
    EXPECT_EQ(values.entries[2], nullptr);

    // A "%" of a file name is the file's own, not a time conversion.
    mystrftime_shell(cnt, cur, buf, sizeof(buf), "%f", &tm, "/a/100%Y.jpg", 0, &values);
    EXPECT_STREQ(values.entries[0], "KESTAL_FILE=/a/100%Y.jpg");

    // Inside an arithmetic or parameter expansion only a number may stand.
    EXPECT_EQ(mystrftime_shell(cnt, cur, buf, sizeof(buf), "echo $((%C + 1))", &tm, nullptr, 0,
                               &values),
              MYSTRFTIME_NOT_A_NUMBER);
    EXPECT_EQ(mystrftime_shell(cnt, cur, buf, sizeof(buf), "echo ${x:-\"%f\"}", &tm, "a b", 0,
                               &values),
              MYSTRFTIME_NOT_A_NUMBER);
    strcpy(cnt->events.text_event_string, "41");
    EXPECT_GT(mystrftime_shell(cnt, cur, buf, sizeof(buf), "echo $((%C + 1)) $(echo %f)", &tm,
                               "a b", 0, &values),
              0);
    EXPECT_STREQ(buf, "echo $((41 + 1)) $(echo \"${KESTAL_FILE}\")");

    // A command that would have to be cut is not built at all.
    std::string longname(5000, 'a');
    EXPECT_EQ(mystrftime_shell(cnt, cur, buf, sizeof(buf), "rm %f", &tm, longname.c_str(), 0, &values),
              MYSTRFTIME_TOO_LONG);
    EXPECT_EQ(mystrftime_shell(cnt, cur, buf, sizeof(buf), "rm %f", &tm, std::string(4093, 'a').c_str(),
                               0, &values),
              MYSTRFTIME_TOO_LONG);
}

} // namespace
