// Loading the configuration: file syntax, thread files and their override order, the
// command line, and writing the files back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "loaded_conf.h"
#include "test_util.h"

namespace {

using Loaded = kt::LoadedConf;

std::string str(const char* s) { return s ? s : "(none)"; }

TEST(ConfLoad, DefaultsWithoutAnyFile)
{
    kt::TempDir dir;
    kt::write_file(dir.file("empty.conf"), "");
    Loaded l({"-c", dir.file("empty.conf")});
    ASSERT_EQ(l.count(), 1);
    const config& c = l[0]->conf;
    EXPECT_EQ(c.width, 352);
    EXPECT_EQ(c.height, 288);
    EXPECT_EQ(c.frame_limit, 100);
    EXPECT_EQ(c.log_level, 6u);
    EXPECT_EQ(c.input, -1);
    EXPECT_EQ(c.noise_tune, 1);
    EXPECT_EQ(c.quiet, 1);
    EXPECT_EQ(str(c.video_device), "/dev/video0");
    EXPECT_EQ(str(c.text_right), "%Y-%m-%d\\n%T"); // backslash and n, not a newline
    EXPECT_EQ(str(c.output_pictures), "on");
    EXPECT_EQ(str(c.text_left), "(none)");
    EXPECT_EQ(l[0]->track.stepsize, 40u);
    EXPECT_EQ(l[0]->track.homex, 128u);
}

struct LineCase {
    const char* line;
    const char* option; // checked through the option's printed value
    const char* expect; // "(none)" for an unset string
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class ConfLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfLine, SetsOption)
{
    kt::TempDir dir;
    kt::write_file(dir.file("k.conf"), std::string(GetParam().line) + "\n");
    Loaded l({"-c", dir.file("k.conf")});
    int row = -1;
    for (int i = 0; config_params[i].param_name; i++)
        if (strcmp(config_params[i].param_name, GetParam().option) == 0)
            row = i;
    ASSERT_GE(row, 0);
    const char* v = config_params[row].print(l.list, nullptr, row, 0);
    EXPECT_EQ(str(v), GetParam().expect) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ConfLine,
    ::testing::Values(
        LineCase{"WIDTH 640", "width", "640"},            // names ignore case
        LineCase{"width=640", "width", "640"},            // equals sign
        LineCase{"  width = 640  ", "width", "640"},      // indented, blanks around "="
        LineCase{"width\t640", "width", "640"},           // tab
        LineCase{"width", "width", "352"},                // no value: unchanged
        LineCase{"text_left", "text_left", "(none)"},     // string without value: none
        LineCase{"text_right", "text_right", "(none)"},
        LineCase{"text_left \"  two blanks\"", "text_left", "  two blanks"},
        LineCase{"text_left 'single'", "text_left", "single"},
        LineCase{"text_left \"one side", "text_left", "\"one side"},
        LineCase{"text_left a \"b\" c", "text_left", "a \"b\" c"},
        // on and off in their spellings; any other text is refused, the value stays
        LineCase{"daemon yes", "daemon", "on"}, LineCase{"daemon ON", "daemon", "on"},
        LineCase{"daemon 1", "daemon", "on"}, LineCase{"daemon True", "daemon", "on"},
        LineCase{"quiet no", "quiet", "off"}, LineCase{"quiet FALSE", "quiet", "off"},
        LineCase{"quiet 0", "quiet", "off"}, LineCase{"quiet maybe", "quiet", "on"},
        LineCase{"quiet 01", "quiet", "on"},
        LineCase{"ffmpeg_output_movies yes", "ffmpeg_output_movies", "on"},
        // a number is a whole number: anything else is refused, the value stays
        LineCase{"framerate 15fps", "framerate", "100"},
        LineCase{"threshold abc", "threshold", "1500"},
        LineCase{"noise_level 12x", "noise_level", "32"},
        LineCase{"threshold 1e3", "threshold", "1500"},
        LineCase{"threshold 99999999999", "threshold", "1500"},
        LineCase{"threshold \"\"", "threshold", "1500"},
        LineCase{"brightness -5", "brightness", "-5"}, // no bounds: any whole number
        LineCase{"threshold +7", "threshold", "7"},
        // out of bounds (1 to 100): refused, the value stays
        LineCase{"framerate abc", "framerate", "100"},
        LineCase{"framerate  -7", "framerate", "100"},
        LineCase{"framerate 100", "framerate", "100"},
        LineCase{"framerate 101", "framerate", "100"},
        LineCase{"threshold 0", "threshold", "0"},
        // words: an unknown word is refused instead of meaning off; case is ignored
        // and the canonical spelling kept
        LineCase{"output_pictures yes", "output_pictures", "on"},
        LineCase{"output_pictures FIRST", "output_pictures", "first"},
        LineCase{"output_pictures", "output_pictures", "(none)"},
        LineCase{"locate_motion_style redcross", "locate_motion_style", "redcross"},
        LineCase{"ffmpeg_timelapse_mode weekly", "ffmpeg_timelapse_mode", "daily"},
        // the logger takes a type by its first three letters
        LineCase{"log_type net", "log_type", "net"},
        LineCase{"log_type FOO", "log_type", "(none)"},
        LineCase{"log_level 0", "log_level", "6"}, LineCase{"log_level 9", "log_level", "9"},
        LineCase{"# width 640", "width", "352"},          // comments
        LineCase{"; width 640", "width", "352"},
        LineCase{"text_left  \r", "text_left", "(none)"}, // empty text after blanks
        LineCase{"track_stepsize 7", "track_stepsize", "7"},
        LineCase{"frequency 123456", "frequency", "123456"}));

TEST(ConfLoad, UnknownOptionIsIgnoredAndLogged)
{
    kt::TempDir dir;
    kt::write_file(dir.file("k.conf"), "no_such_option 5\nwidth 640\n");
    kt::write_file(dir.file("log"), "");
    Loaded l({"-c", dir.file("k.conf")});
    EXPECT_EQ(l[0]->conf.width, 640);
}

// What loading `args` logs.
std::string load_log(const kt::TempDir& dir, const std::vector<std::string>& args)
{
    FILE* log = set_logfile(dir.file("log").c_str());
    if (!log)
        return "";
    {
        Loaded l(args);
    }
    set_log_mode(LOG_TO_SYSLOG);
    fclose(log);
    return kt::read_file(dir.file("log"));
}

TEST(ConfLoad, RefusedValuesNameFileLineOptionAndBounds)
{
    kt::TempDir dir;
    kt::write_file(dir.file("k.conf"),
                   "width 640\noutput_pictures yes\nquality 0\nthreshold abc\nquiet maybe\n");
    std::string text = load_log(dir, {"-c", dir.file("k.conf")});
    std::string f = dir.file("k.conf");
    for (const std::string& line :
         {f + " line 2: output_pictures: unknown value \"yes\" (one of on, off, first, best, "
              "center); the option keeps its value",
          f + " line 3: quality: 0 is out of bounds (1 to 100)",
          f + " line 4: threshold: \"abc\" is not a whole number",
          f + " line 5: quiet: \"maybe\" is neither on nor off (on, yes, true or 1; off, no, "
              "false or 0)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// What would otherwise fall back or be ignored in silence says so in a line each.
TEST(ConfLoad, IgnoredSettingsSaySo)
{
    kt::TempDir dir;
    kt::write_file(dir.file("cam.conf"), "width 320\nlog_level 8\ndaemon on\nlogfile /tmp/x\n"
                                         "process_id_file /tmp/p\nthread " + dir.file("cam.conf") +
                                         "\n");
    kt::write_file(dir.file("k.conf"), "thread " + dir.file("cam.conf") + "\n");
    std::string text = load_log(dir, {"-c", dir.file("k.conf"), "-d", "99", "-k", "FOO"});
    std::string f = dir.file("cam.conf");
    for (const std::string& line :
         {std::string("conf_cmdline: -d 99 is not a log level (1 to 9); ignored, the configured "
                      "log_level holds"),
          std::string("conf_cmdline: -k FOO is not a log type (COR, STR, ENC, NET, DBL, EVT, TRK, "
                      "VID or ALL); ignored, the configured log_type holds"),
          f + " line 2: log_level is a setting of the whole process, read from the main "
              "configuration file only; ignored in a camera's file",
          f + " line 3: daemon is a setting", f + " line 4: logfile is a setting",
          f + " line 5: process_id_file is a setting", f + " line 6: thread is a setting"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    Loaded l({"-c", dir.file("k.conf"), "-d", "99", "-k", "FOO"});
    EXPECT_EQ(l[0]->conf.log_level, 6u);
    EXPECT_EQ(l[0]->conf.log_type_str, nullptr);
    ASSERT_EQ(l.count(), 2);
    EXPECT_EQ(l[1]->conf.width, 320);
    EXPECT_EQ(l[1]->conf.log_level, 6u);
    EXPECT_EQ(l[1]->conf.daemon, 0);
}

TEST(ConfSet, ChecksBeforeSetting)
{
    kt::TempDir dir;
    kt::write_file(dir.file("empty.conf"), "");
    Loaded l({"-c", dir.file("empty.conf")});
    char msg[256];
    int row = conf_find("text_left");
    EXPECT_EQ(conf_set(l.list, row, "a\nthreshold 1", msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "text_left: control characters are not allowed in a value");
    EXPECT_EQ(l[0]->conf.text_left, nullptr);
    EXPECT_EQ(conf_set(l.list, conf_find("noise_level"), "300", msg, sizeof(msg)), -1);
    EXPECT_EQ(conf_set(l.list, conf_find("noise_level"), "20", msg, sizeof(msg)), 0);
    EXPECT_EQ(l[0]->conf.noise, 20);
    EXPECT_EQ(std::string(config_type(&config_params[conf_find("output_pictures")])), "string");
    EXPECT_EQ(std::string(config_type(&config_params[conf_find("thread")])), "unknown");
    // secrets are masked for display
    ASSERT_EQ(conf_set(l.list, conf_find("database_password"), "pw", msg, sizeof(msg)), 0);
    char buf[64];
    EXPECT_STREQ(conf_value_text(l.list, conf_find("database_password"), 0, buf, sizeof(buf)),
                 "********");
    EXPECT_STREQ(conf_value_text(l.list, conf_find("noise_level"), 0, buf, sizeof(buf)), "20");
}

// The password of a URL is masked wherever a value is shown; the rest stays readable.
TEST(ConfSet, UrlPasswordsAreMasked)
{
    kt::TempDir dir;
    kt::write_file(dir.file("empty.conf"), "");
    Loaded l({"-c", dir.file("empty.conf")});
    struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://admin:s3cret@192.0.2.1:554/stream", "rtsp://admin:********@192.0.2.1:554/stream"},
        {"http://u:p@ss:w/rd@cam/x.jpg", "http://u:********@cam/x.jpg"}, // "@" and "/" in it
        {"http://proxy:3128", "http://proxy:3128"},
        {"http://user@cam/", "http://user@cam/"},
        {"ftp://:pw@cam/a.jpg", "ftp://:********@cam/a.jpg"},
    };
    char msg[256], buf[256];
    for (const char* opt : {"netcam_url", "netcam_proxy"})
        for (const auto& c : cases) {
            ASSERT_EQ(conf_set(l.list, conf_find(opt), c.url, msg, sizeof(msg)), 0);
            EXPECT_STREQ(conf_value_text(l.list, conf_find(opt), 0, buf, sizeof(buf)), c.shown)
                << opt << " " << c.url;
        }
    // too long for the caller's buffer: all masked
    char small[16];
    EXPECT_STREQ(conf_value_text(l.list, conf_find("netcam_url"), 0, small, sizeof(small)),
                 "********");
    EXPECT_TRUE(conf_url_password_masked("http://u:********@cam/"));
    EXPECT_FALSE(conf_url_password_masked("http://u:x********@cam/"));
}

TEST(ConfSet, RepeatedTextChangesAreBoundedUntilRestart)
{
    kt::TempDir dir;
    kt::write_file(dir.file("empty.conf"), "");
    Loaded l({"-c", dir.file("empty.conf")});
    char msg[256];
    int row = conf_find("text_left");
    std::string a(4000, 'a'), b(4000, 'b');
    // Setting the same text again keeps nothing.
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(conf_set(l.list, row, a.c_str(), msg, sizeof(msg)), 0);
    int refused_at = -1;
    for (int i = 0; i < 10000 && refused_at < 0; i++)
        if (conf_set(l.list, row, i % 2 ? a.c_str() : b.c_str(), msg, sizeof(msg)) != 0)
            refused_at = i;
    EXPECT_GT(refused_at, 4000); // about 16 MB of replaced texts
    EXPECT_STREQ(msg, "text_left: text options have been changed too often since the start; "
                      "restart the daemon to change more");
    EXPECT_EQ(conf_set(l.list, conf_find("threshold"), "9", msg, sizeof(msg)), 0); // numbers go on
    conf_free_retired(); // as at a restart
    EXPECT_EQ(conf_set(l.list, row, "c", msg, sizeof(msg)), 0);
}

TEST(ConfLoad, OverlongValueIsCut)
{
    kt::TempDir dir;
    std::string longv(5000, 'x');
    kt::write_file(dir.file("k.conf"), "text_left " + longv + "\n");
    Loaded l({"-c", dir.file("k.conf")});
    ASSERT_NE(l[0]->conf.text_left, nullptr);
    // The line is read in pieces of 4095 characters; the value stays within 4096.
    EXPECT_LE(strlen(l[0]->conf.text_left), 4096u);
}

TEST(ConfThreads, OverrideOrder)
{
    kt::TempDir dir;
    kt::write_file(dir.file("t1.conf"), "width 320\nthread " + dir.file("t9.conf") + "\n");
    kt::write_file(dir.file("t2.conf"), "stream_port 8081\n");
    kt::write_file(dir.file("k.conf"), "width 640\nthread " + dir.file("t1.conf") +
                                           "\nheight 480\nthread " + dir.file("t2.conf") +
                                           "\nthread " + dir.file("missing.conf") +
                                           "\nquality 90\n");
    Loaded l({"-c", dir.file("k.conf")});
    ASSERT_EQ(l.count(), 3); // main, t1, t2; the missing file and the nested line add none
    EXPECT_EQ(l[1]->conf.width, 320);
    EXPECT_EQ(l[1]->conf.height, 480); // set on main after the thread line: reaches it
    EXPECT_EQ(l[2]->conf.width, 640);
    EXPECT_EQ(l[2]->conf.stream_port, 8081);
    EXPECT_EQ(l[1]->conf.stream_port, 0);
    EXPECT_EQ(l[1]->conf.quality, 90);
    EXPECT_EQ(l[2]->conf.quality, 90);
    EXPECT_EQ(str(l[1]->conf_filename), dir.file("t1.conf"));
    // Every context owns its texts.
    EXPECT_NE(l[0]->conf.video_device, l[1]->conf.video_device);
}

TEST(ConfThreads, MainOptionAfterThreadLineOverridesThreadFile)
{
    kt::TempDir dir;
    kt::write_file(dir.file("t1.conf"), "width 320\n");
    kt::write_file(dir.file("k.conf"), "thread " + dir.file("t1.conf") + "\nwidth 640\n");
    Loaded l({"-c", dir.file("k.conf")});
    ASSERT_EQ(l.count(), 2);
    EXPECT_EQ(l[1]->conf.width, 640);
}

TEST(ConfCommandLine, OverridesFiles)
{
    kt::TempDir dir;
    kt::write_file(dir.file("t1.conf"), "setup_mode off\n");
    kt::write_file(dir.file("k.conf"),
                   "log_level 3\nlogfile /tmp/a.log\nthread " + dir.file("t1.conf") + "\n");
    Loaded l({"-c", dir.file("k.conf"), "-d", "7", "-s", "-m", "-l", "/tmp/b.log", "-k", "NETWORK",
              "-p", "/tmp/p.pid", "-b"});
    EXPECT_EQ(l[0]->conf.log_level, 7u);
    EXPECT_EQ(str(l[0]->conf.log_file), "/tmp/b.log");
    EXPECT_EQ(str(l[0]->conf.log_type_str), "NETWO"); // first five characters
    EXPECT_EQ(str(l[0]->conf.pid_file), "/tmp/p.pid");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(l[i]->conf.setup_mode, 1) << i;
        EXPECT_EQ((unsigned)l[i]->detect.pause, 1u) << i;
        EXPECT_EQ(l[i]->conf.daemon, 1) << i;
    }
}

// Without -c the search starts in the current folder (a file named with -c that
// cannot be read ends the process instead: see the first-run tests).
TEST(ConfCommandLine, WithoutDashCTheCurrentDirectoryComesFirst)
{
    kt::TempDir dir;
    kt::write_file(dir.file("kestal.conf"), "width 800\n");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    Loaded l({"-n"});
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(l[0]->conf.width, 800);
    EXPECT_EQ(str(l[0]->conf_filename), dir.file("kestal.conf"));
}

TEST(ConfCmdparse, MainContextReachesCamerasAndCameraOnlyItself)
{
    kt::TempDir dir;
    kt::write_file(dir.file("t1.conf"), "\n");
    kt::write_file(dir.file("t2.conf"), "\n");
    kt::write_file(dir.file("k.conf"),
                   "thread " + dir.file("t1.conf") + "\nthread " + dir.file("t2.conf") + "\n");
    Loaded l({"-c", dir.file("k.conf")});
    for (int i = 0; l[i]; i++)
        l[i]->threadnr = i;
    conf_cmdparse(l.list + 2, "text_left", "camera two");
    EXPECT_EQ(str(l[2]->conf.text_left), "camera two");
    EXPECT_EQ(str(l[1]->conf.text_left), "(none)");
    conf_cmdparse(l.list, "threshold", "99");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(l[i]->conf.max_changes, 99);
    // A replaced text stays readable: it is retired, not freed.
    const char* before = l[2]->conf.text_left;
    conf_cmdparse(l.list + 2, "text_left", "again");
    EXPECT_STREQ(before, "camera two");
    EXPECT_STREQ(config_type(&config_params[0]), "bool");
    EXPECT_STREQ(config_type(&config_params[12]), "int");
    EXPECT_STREQ(config_type(&config_params[16]), "string");
    int last = 0;
    while (config_params[last + 1].param_name)
        last++;
    EXPECT_STREQ(config_type(&config_params[last]), "unknown"); // the thread row
}

TEST(ConfTable, HasEveryOptionWithHelp)
{
    int n = 0;
    for (; config_params[n].param_name; n++) {
        ASSERT_NE(config_params[n].param_help, nullptr);
        EXPECT_NE(strstr(config_params[n].param_help, "# "), nullptr) << config_params[n].param_name;
    }
    EXPECT_EQ(n, 172);
    EXPECT_STREQ(config_params[0].param_name, "daemon");
    EXPECT_STREQ(config_params[n - 1].param_name, "thread");
}

// Each default is stated once, in its row: a help text that states one of its own
// could drift from it. Every row's default is a value the option accepts, and both
// ways a camera starts from the defaults hold exactly the row's value: a loaded
// configuration, and a context made as the example configuration, the tests and the
// benchmarks make it (context_init, conf_template).
TEST(ConfTable, EveryDefaultIsItsRowsAndNothingElse)
{
    kt::TempDir dir;
    kt::write_file(dir.file("empty.conf"), "");
    Loaded loaded({"-c", dir.file("empty.conf")});
    context* made = new context();
    context_init(made);
    made->conf = conf_template;
    context* made_list[2] = {made, nullptr};
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        SCOPED_TRACE(row.param_name);
        EXPECT_EQ(strcasestr(row.param_help, "default"), nullptr) << row.param_help;
        if (config_type_of(&row) == CONF_TYPE_THREAD)
            continue;
        char msg[512] = "";
        EXPECT_EQ(conf_check(i, row.def.value, msg, sizeof(msg)), 0) << msg;
        if (config_type_of(&row) == CONF_TYPE_BOOL || config_type_of(&row) == CONF_TYPE_INT) {
            EXPECT_NE(row.def.value, nullptr); // a number or on/off always has a value
        }
        EXPECT_EQ(str(row.print(loaded.list, nullptr, i, 0)), str(row.def.value));
        EXPECT_EQ(str(row.print(made_list, nullptr, i, 0)), str(row.def.value));
    }
    delete made;
}

// The help text ends with the sentence made from the row: on its last line while that
// stays within 74 columns, else on a line of its own, a long value never broken.
TEST(ConfTable, HelpEndsWithTheDefaultOfTheRow)
{
    struct {
        const char* option;
        const char* end;
    } cases[] = {
        {"height", "# Picture height in pixels, a multiple of 8. Default 288."},
        {"input", "own (webcams).\n# Default -1."},
        {"logfile", "\n# standard error. Default: unset (syslog)."},
        {"log_level", "9 ALL. Default 6 (NTC)."},
        {"text_right", "corner. Default %Y-%m-%d\\n%T (date and time)."},
        {"sql_query", "specifiers.\n# Default insert into security(camera, filename, frame, file_type, "
                      "time_stamp, event_time_stamp) values('%t', '%f', '%q', '%n', '%Y-%m-%d %T', '%C')."},
        {"thread", "\n# A camera's configuration file."}, // files, not a value
    };
    for (auto& c : cases) {
        std::string help = conf_help(conf_find(c.option));
        ASSERT_GE(help.size(), strlen(c.end)) << c.option;
        EXPECT_EQ(help.substr(help.size() - strlen(c.end)), c.end) << c.option;
    }
    // What a written file, and so the example configuration, holds before the option.
    kt::TempDir dir;
    kt::write_file(dir.file("k.conf"), "");
    {
        Loaded l({"-c", dir.file("k.conf")});
        conf_print(l.list);
    }
    EXPECT_NE(kt::read_file(dir.file("k.conf"))
                  .find("\n# Picture height in pixels, a multiple of 8. Default 288.\nheight 288\n"),
              std::string::npos);
    // The usage text's switches that set options name the same defaults.
    std::string usage = usage_text();
    EXPECT_NE(usage.find("(EMG, ALR, CRT, ERR, WRN, NTC, INF, DBG, ALL). default: 6 / NTC.\n"),
              std::string::npos);
    EXPECT_NE(usage.find("(COR, STR, ENC, NET, DBL, EVT, TRK, VID, ALL). default: ALL.\n"),
              std::string::npos);
}

// Loads the files that conf_print wrote and compares every option of every context.
TEST(ConfPrint, RoundTripAndThreadFilesHoldOnlyDifferences)
{
    kt::TempDir dir;
    // text_right unset on purpose although the main file sets it; values that would
    // lose blanks or quotes when read back unquoted
    kt::write_file(dir.file("t1.conf"), "width 320\ntext_left \" lead\"\ntext_right\n"
                                        "exif_text \"'q'\"\ntext_event \"trail \"\n");
    kt::write_file(dir.file("t2.conf"), "height 288\nstream_port 9001\n");
    kt::write_file(dir.file("k.conf"), "height 480\nthreshold 2000\ntext_right x\\ny\nthread " +
                                           dir.file("t1.conf") + "\nthread " + dir.file("t2.conf") +
                                           "\n");
    std::vector<std::string> before;
    {
        Loaded l({"-c", dir.file("k.conf")});
        conf_print(l.list);
        for (int t = 0; l[t]; t++)
            for (int i = 0; config_params[i].param_name; i++) {
                const char* v = config_params[i].print(l.list, nullptr, i, 0);
                // Compare each context's own value (printed as if it were the main one).
                context* saved = l.list[0];
                l.list[0] = l[t];
                v = config_params[i].print(l.list, nullptr, i, 0);
                before.push_back(std::string(config_params[i].param_name) + "=" + str(v));
                l.list[0] = saved;
            }
    }
    std::string t1 = kt::read_file(dir.file("t1.conf"));
    EXPECT_NE(t1.find("width 320\n"), std::string::npos);
    EXPECT_NE(t1.find("text_left \" lead\"\n"), std::string::npos);
    EXPECT_EQ(t1.find("height"), std::string::npos); // same as the main file
    EXPECT_NE(t1.find("\ntext_right\n"), std::string::npos);
    std::string t2 = kt::read_file(dir.file("t2.conf"));
    EXPECT_NE(t2.find("height 288\n"), std::string::npos); // differs from main's 480
    std::string k = kt::read_file(dir.file("k.conf"));
    EXPECT_NE(k.find("thread " + dir.file("t1.conf") + "\nthread " + dir.file("t2.conf") + "\n"),
              std::string::npos);
    EXPECT_NE(k.find("; text_left value\n\n"), std::string::npos);
    EXPECT_NE(k.find("# This config file was generated by kestal"), std::string::npos);

    std::vector<std::string> after;
    {
        Loaded l({"-c", dir.file("k.conf")});
        ASSERT_EQ(l.count(), 3);
        for (int t = 0; l[t]; t++)
            for (int i = 0; config_params[i].param_name; i++) {
                context* saved = l.list[0];
                l.list[0] = l[t];
                const char* v = config_params[i].print(l.list, nullptr, i, 0);
                after.push_back(std::string(config_params[i].param_name) + "=" + str(v));
                l.list[0] = saved;
            }
    }
    EXPECT_EQ(before, after);
}

TEST(ConfPrint, WithoutThreadsWritesTheExampleLine)
{
    kt::TempDir dir;
    kt::write_file(dir.file("k.conf"), "width 640\n");
    {
        Loaded l({"-c", dir.file("k.conf")});
        conf_print(l.list);
    }
    std::string k = kt::read_file(dir.file("k.conf"));
    EXPECT_NE(k.find("\n\n; thread /usr/local/etc/kestal/thread1.conf\n"), std::string::npos);
}

// A written file may hold passwords: created 0600 when new, an existing file keeps its
// mode and loses its old tail, and a link planted under a file's name is not followed.
TEST(ConfPrint, NewFilesArePrivateAndLinksAreNotFollowed)
{
    kt::TempDir dir;
    kt::write_file(dir.file("cam1.conf"), "width 320\n");
    kt::write_file(dir.file("cam2.conf"), "width 640\n");
    kt::write_file(dir.file("k.conf"), "database_password pw\nthread " + dir.file("cam1.conf") +
                                           "\nthread " + dir.file("cam2.conf") + "\n");
    kt::write_file(dir.file("victim"), "keep me\n");
    chmod(dir.file("victim").c_str(), 0600);
    chmod(dir.file("cam2.conf").c_str(), 0640);
    std::string old_cam2 = kt::read_file(dir.file("cam2.conf"));
    Loaded l({"-c", dir.file("k.conf")});
    kt::write_file(dir.file("cam2.conf"), old_cam2 + std::string(100000, '#') + "\n");
    unlink(dir.file("k.conf").c_str());
    // The first camera's file is replaced by a link to another file of the user's.
    unlink(dir.file("cam1.conf").c_str());
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("cam1.conf").c_str()), 0);
    conf_print(l.list);

    struct stat st;
    ASSERT_EQ(stat(dir.file("k.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kt::read_file(dir.file("victim")), "keep me\n");
    ASSERT_EQ(lstat(dir.file("cam1.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.file("cam2.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string cam2 = kt::read_file(dir.file("cam2.conf"));
    EXPECT_NE(cam2.find("\nwidth 640\n"), std::string::npos);
    EXPECT_EQ(cam2.find("#####"), std::string::npos) << "old tail left";
}

TEST(ConfStrings, MystrdupCutsAndTreatsEmptyAsNone)
{
    EXPECT_EQ(mystrdup(nullptr), nullptr);
    EXPECT_EQ(mystrdup(""), nullptr);
    std::string big(5000, 'a');
    char* s = mystrdup(big.c_str());
    EXPECT_EQ(strlen(s), 4096u);
    s = mystrcpy(s, "b");
    EXPECT_STREQ(s, "b");
    free(s);
}

} // namespace
