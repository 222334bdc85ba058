// Event commands run for real through /bin/sh: expanded arguments written to files,
// the order of handlers within a dispatch, what the child inherits, and no zombies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/logger.h"
#include "event/event.h"
#include "event_fixture.h"
#include "test_util.h"

using evt::camera;
using evt::lines_of;
using namespace std::chrono_literals;

namespace {

// Waits until `path` has `n` lines; its lines, sorted (commands run concurrently).
std::vector<std::string> wait_lines(const std::string& path, size_t n)
{
    kt::wait_for([&] { return kt::file_exists(path) && lines_of(path).size() >= n; }, 5s);
    auto l = lines_of(path);
    std::sort(l.begin(), l.end());
    return l;
}

// Zombie children of this process.
int zombie_children()
{
    int count = 0;
    DIR* d = opendir("/proc");
    if (!d)
        return -1;
    std::string me = std::to_string(getpid());
    while (dirent* e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        std::string stat = kt::read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && state == "Z")
            count++;
    }
    closedir(d);
    return count;
}

struct EventCommand : ::testing::Test {
    kt::TempDir dir;
    camera cam{32, 16};
    std::string out = dir.file("out");

    void SetUp() override
    {
        cam.set(cam.cnt->conf.filepath, dir.path.c_str());
        cam.cnt->outputs.new_img = 1;
        cam.cnt->events.event_nr = 3;
    }
    void cmd(conf_word<char*>& option, const std::string& text) { cam.set(option, text.c_str()); }
};

TEST_F(EventCommand, FileEventsRunTheRightCommandWithFileAndType)
{
    cmd(cam.cnt->conf.imagepath, "%v-%q");
    cmd(cam.cnt->conf.on_picture_save, "test -s %f && echo pic %f %n >> " + out);
    cmd(cam.cnt->conf.on_movie_start, "echo start %f %n >> " + out);
    cmd(cam.cnt->conf.on_movie_end, "echo end %f %n >> " + out);
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    char movie[] = "/m/03.mp4";
    char lapse[] = "/m/lapse.mp4";
    char snap[] = "/m/s.jpg";
    event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, movie, (void*)(long)FILETYPE_MOVIE, nullptr);
    event(cam.cnt, EVENT_FILECLOSE, &cam.frame, nullptr, movie, (void*)(long)FILETYPE_MOVIE, nullptr);
    event(cam.cnt, EVENT_FILECREATE, &cam.frame, nullptr, lapse, (void*)(long)FILETYPE_TIMELAPSE, nullptr);
    event(cam.cnt, EVENT_FILECLOSE, &cam.frame, nullptr, lapse, (void*)(long)FILETYPE_TIMELAPSE, nullptr);
    event(cam.cnt, EVENT_FILECLOSE, &cam.frame, nullptr, snap, (void*)(long)FILETYPE_SNAPSHOT, nullptr);
    // A picture is complete before its command starts (test -s), %f is its full path.
    EXPECT_EQ(wait_lines(out, 5), (std::vector<std::string>{
                                      "end /m/03.mp4 8",
                                      "end /m/lapse.mp4 32",
                                      "pic " + dir.file("03-00.jpg") + " 1",
                                      "start /m/03.mp4 8",
                                      "start /m/lapse.mp4 32",
                                  }));
}

TEST_F(EventCommand, EventCommandsAndTheirSpecifiers)
{
    cmd(cam.cnt->conf.on_event_start, "echo start [%f] [%n] %v %fps >> " + out);
    cmd(cam.cnt->conf.on_event_end, "echo end %v >> " + out);
    cmd(cam.cnt->conf.on_motion_detected, "echo motion %D >> " + out);
    cmd(cam.cnt->conf.on_area_detected, "echo area %K,%L >> " + out);
    cmd(cam.cnt->conf.on_camera_lost, "echo lost %t >> " + out);
    cam.frame.diffs = 42;
    cam.frame.location.x = 5;
    cam.frame.location.y = 6;
    // on_event_start runs before event_new_video fixes the new rate.
    cam.cnt->outputs.movie_fps = 99;
    cam.cnt->lastrate = 10;
    event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    EXPECT_EQ(cam.cnt->outputs.movie_fps, 10);
    event(cam.cnt, EVENT_MOTION, &cam.frame, nullptr, nullptr, nullptr, &cam.frame.timestamp_tm);
    event(cam.cnt, EVENT_AREA_DETECTED, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    event(cam.cnt, EVENT_CAMERA_LOST, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    event(cam.cnt, EVENT_ENDMOTION, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(wait_lines(out, 5), (std::vector<std::string>{
                                      "area 5,6", "end 03", "lost 0", "motion 42",
                                      "start [] [] 03 99"}));
}

TEST_F(EventCommand, HandlerOrderWithinADispatch)
{
    std::string log = dir.file("log");
    ASSERT_NE(set_logfile(log.c_str()), nullptr);
    set_log_level(DBG);
    cmd(cam.cnt->conf.on_event_start, "true start");
    cmd(cam.cnt->conf.on_picture_save, "true picture");
    cam.cnt->lastrate = 12;
    event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    set_log_mode(LOG_TO_SYSLOG);
    set_log_level(NTC);

    std::string text = kt::read_file(log);
    size_t start = text.find("Executing external command 'true start'");
    size_t fps = text.find("event_new_video FPS 12");
    size_t picture = text.find("Executing external command 'true picture'");
    size_t saved = text.find("File of type 1 saved to: " + dir.path);
    ASSERT_NE(start, std::string::npos) << text;
    ASSERT_NE(fps, std::string::npos) << text;
    ASSERT_NE(picture, std::string::npos) << text;
    ASSERT_NE(saved, std::string::npos) << text;
    EXPECT_LT(start, fps);
    EXPECT_LT(picture, saved); // the command starts before the log line
}

TEST_F(EventCommand, ChildGetsOnlyStandardDescriptorsAndDefaultSignals)
{
    int fd = open("/dev/null", O_RDONLY); // inherited unless closed in the child
    ASSERT_GE(dup2(fd, 57), 0);
    close(fd);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    // The shell can wait for its own commands and sees their status; it runs in a
    // session of its own.
    cmd(cam.cnt->conf.on_event_start,
        "ls /proc/self/fd > " + dir.file("fds") + "; sh -c 'exit 3'; echo $? > " +
            dir.file("status") + "; cut -d' ' -f6 /proc/$$/stat > " + dir.file("sid") +
            "; grep SigIgn /proc/$$/status > " + out);
    event(cam.cnt, EVENT_FIRSTMOTION, &cam.frame, cam.pixels.data(), nullptr, nullptr, nullptr);
    ASSERT_EQ(wait_lines(out, 1).size(), 1u);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    close(57);

    // ls sees 0, 1, 2 and its own directory descriptor.
    EXPECT_EQ(lines_of(dir.file("fds")), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(lines_of(dir.file("status")), std::vector<std::string>{"3"});
    EXPECT_NE(lines_of(dir.file("sid")), std::vector<std::string>{std::to_string(getsid(0))});
    // Every signal a program may set is back at its default. Signals 32 and 33 belong to
    // the C library (and the sanitizer runtimes), which refuses to change them.
    std::vector<std::string> ign = lines_of(out);
    ASSERT_EQ(ign.size(), 1u);
    ASSERT_EQ(ign[0].rfind("SigIgn:\t", 0), 0u) << ign[0];
    unsigned long long mask = std::stoull(ign[0].substr(8), nullptr, 16);
    mask &= ~((1ULL << 31) | (1ULL << 32));
    EXPECT_EQ(mask, 0ULL) << ign[0];
}

void on_child(int) {}

TEST_F(EventCommand, NoZombiesWhateverSigchldIs)
{
    cmd(cam.cnt->conf.on_motion_detected, "echo x >> " + out);
    struct sigaction nocldwait = {};
    nocldwait.sa_handler = on_child;
    nocldwait.sa_flags = SA_NOCLDWAIT | SA_RESTART;
    sigemptyset(&nocldwait.sa_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;

    size_t total = 0;
    for (const struct sigaction* sa : {&dfl, &ignore, &nocldwait}) {
        sigaction(SIGCHLD, sa, nullptr);
        for (int i = 0; i < 4; i++)
            event(cam.cnt, EVENT_MOTION, &cam.frame, nullptr, nullptr, nullptr, nullptr);
        total += 4;
        EXPECT_EQ(wait_lines(out, total).size(), total);
        // The command processes are gone and none of them is left for us to reap.
        EXPECT_TRUE(kt::wait_for([] { return zombie_children() == 0; }, 3s));
    }
    sigaction(SIGCHLD, &dfl, nullptr);
}

TEST_F(EventCommand, OutsideTextIsQuotedForTheShell)
{
    // A picture name made from a pattern with quotes and blanks, and an event text that
    // looks like a command: both arrive as single arguments, nothing is executed.
    cmd(cam.cnt->conf.imagepath, "it's a $(touch pwned)");
    strcpy(cam.cnt->events.text_event_string, "x; touch pwned2");
    cmd(cam.cnt->conf.on_picture_save,
        "cd " + dir.path + " && printf '[%%s]\\n' %f %C >> " + out);
    event(cam.cnt, EVENT_IMAGE_DETECTED, &cam.frame, cam.pixels.data(), nullptr, nullptr, &cam.frame.timestamp_tm);
    auto l = wait_lines(out, 2);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(lines_of(out)[0], "[" + dir.file("it's a $(touch pwned).jpg") + "]");
    EXPECT_EQ(lines_of(out)[1], "[x; touch pwned2]");
    EXPECT_FALSE(kt::file_exists(dir.file("pwned")));
    EXPECT_FALSE(kt::file_exists(dir.file("pwned2")));
}

// An event text set from outside (the web control can set text_event) reaches the
// command as the data it is, whatever quoting the user's command puts around %C.
TEST_F(EventCommand, OutsideTextStaysDataInEveryQuotingContext)
{
    // Each fragment is one argument of printf '[%s]\n' and should print [<value>]
    // there, with <value> standing where the fragment has %C.
    struct Context {
        const char* fragment;
        const char* shown; // the fragment's output with @ for the value
    };
    const Context contexts[] = {
        {"%C", "@"},                            // bare
        {"\"%C\"", "@"},                        // double quotes
        {"'%C'", "@"},                          // single quotes
        {"\"a %C b\"", "a @ b"},                // inside a longer quoted text
        {"'a %C b'", "a @ b"},
        {"x%Cy", "x@y"},                        // next to other characters of the word
        {"x'%C'\"%C\"%C", "x@@@"},
        {"\"$(printf %%s %C)\"", "@"},          // inside $(...)
        {"\"$(printf %%s \"%C\")\"", "@"},      // quoted inside $(...) inside quotes
        {"\"`printf %%s %C`\"", "@"},           // inside backticks
        {"'$(%C)'", "$(@)"},                    // single quotes keep $( ) as text
    };
    const char* const values[] = {
        "it's",
        "\"$(touch pwned1)\"",
        "`touch pwned2`",
        "; touch pwned3 #",
        "a\nb",
        "back\\slash \\\" \\$x",
        "$HOME ${PATH}",
        "*",
        "  lead and trail  ",
        "'\"'\"'",
        "%Y%%",
        ")",
        "20130504131415", // the default text
        "",
    };
    std::string command = "cd " + dir.path;
    for (const Context& c : contexts)
        command += std::string(" && printf '[%%s]\\n' ") + c.fragment + " >> " + out;
    command += " # %C";
    cmd(cam.cnt->conf.on_camera_lost, command);

    for (const char* value : values) {
        unlink(out.c_str());
        event_state& ev = cam.cnt->events;
        snprintf(ev.text_event_string, sizeof(ev.text_event_string), "%s", value);
        std::string want;
        for (const Context& c : contexts) {
            std::string line = c.shown;
            for (size_t at; (at = line.find('@')) != std::string::npos;)
                line.replace(at, 1, value);
            want += "[" + line + "]\n";
        }
        event(cam.cnt, EVENT_CAMERA_LOST, &cam.frame, nullptr, nullptr, nullptr, nullptr);
        kt::wait_for([&] { return kt::read_file(out).size() >= want.size(); }, 5s);
        EXPECT_EQ(kt::read_file(out), want) << "value: " << value;
    }
    for (const char* f : {"pwned1", "pwned2", "pwned3"})
        EXPECT_FALSE(kt::file_exists(dir.file(f))) << f;

    // In an arithmetic expansion a value is read as an expression: only a number may
    // stand there, any other text keeps the command from running.
    std::string sum = dir.file("sum");
    cmd(cam.cnt->conf.on_camera_lost, "echo $((%C + 1)) > " + sum);
    event_state& ev = cam.cnt->events;
    snprintf(ev.text_event_string, sizeof(ev.text_event_string), "x[$(touch %s)]",
             dir.file("pwned4").c_str());
    event(cam.cnt, EVENT_CAMERA_LOST, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    strcpy(cam.cnt->events.text_event_string, "41");
    event(cam.cnt, EVENT_CAMERA_LOST, &cam.frame, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(wait_lines(sum, 1), std::vector<std::string>{"42"});
    EXPECT_FALSE(kt::file_exists(dir.file("pwned4")));
}

} // namespace
