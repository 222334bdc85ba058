// The process driven as users drive it: the command line, camera threads from thread
// files, daemon mode with its pid file, SIGHUP restart and SIGTERM shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string.h>

#include <string>

#include "test_util.h"

using namespace std::chrono_literals;

namespace {

TEST(Process, HelpPrintsUsageAndExitsOne)
{
    kt::TempDir dir;
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-h"}));
    EXPECT_EQ(d.wait_exit(5s), 1);
    std::string out = d.stdout_text();
    EXPECT_EQ(out.rfind("kestal Version ", 0), 0u);
    EXPECT_NE(out.find("\nusage:\tkestal [options]\n\nPossible options:\n\n-b\t\t\tRun in background"),
              std::string::npos);
    EXPECT_NE(out.find("-h\t\t\tShow this screen.\n"), std::string::npos);
    EXPECT_NE(out.find("~/.kestal or /usr/local/etc/kestal.\n\n\n"), std::string::npos);
}

TEST(Process, BadSwitchPrintsUsage)
{
    kt::TempDir dir;
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-x"}));
    EXPECT_EQ(d.wait_exit(5s), 1);
    EXPECT_NE(d.stdout_text().find("Possible options:"), std::string::npos);
}

TEST(Process, TwoThreadFilesStartTwoCamerasAndSigtermStops)
{
    kt::TempDir dir;
    kt::write_file(dir.file("cam1.conf"), "framerate 5\n");
    kt::write_file(dir.file("cam2.conf"), "framerate 5\ninput 2\n");
    kt::write_file(dir.file("kestal.conf"), "videodevice " + dir.file("no-such-video") +
                                                "\nthread " + dir.file("cam1.conf") +
                                                "\nthread " + dir.file("cam2.conf") + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads to finish", 10s));
    ASSERT_TRUE(kt::wait_for_text(log, "[2] [NTC] [ALL]", 10s));
    std::string t = kt::read_file(log);
    EXPECT_NE(t.find("Thread 1 is from " + dir.file("cam1.conf")), std::string::npos);
    EXPECT_NE(t.find("Thread 2 is device: " + dir.file("no-such-video") + " input 2"),
              std::string::npos);
    EXPECT_NE(t.find("[1] [NTC] [ALL]"), std::string::npos);
    EXPECT_EQ(t.find("Thread 3"), std::string::npos);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    t = kt::read_file(log);
    EXPECT_NE(t.find("Threads finished"), std::string::npos);
    EXPECT_NE(t.find("Kestal terminating"), std::string::npos);
}

TEST(Process, DaemonModeWritesAndRemovesPidFile)
{
    kt::TempDir dir;
    kt::write_file(dir.file("kestal.conf"), "framerate 5\nvideodevice " + dir.file("none") + "\n");
    std::string pidfile = dir.file("kestal.pid");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-b", "-c", dir.file("kestal.conf"), "-p", pidfile, "-l", log}));
    EXPECT_EQ(d.wait_exit(5s), 0); // the parent leaves at once
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(pidfile); }, 5s));
    ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads", 10s));
    pid_t pid = std::stoi(kt::read_file(pidfile));
    ASSERT_GT(pid, 1);
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(kt::wait_for([&] { return kill(pid, 0) != 0; }, 15s));
    EXPECT_FALSE(kt::file_exists(pidfile));
    std::string t = kt::read_file(log);
    EXPECT_NE(t.find("Created process id file " + pidfile), std::string::npos);
    EXPECT_NE(t.find("Removed process id file (pid file)."), std::string::npos);
}

// Daemons leave the test's process group: each is ended by its own id, also when the
// test fails half-way.
struct DaemonReaper {
    std::vector<pid_t> pids;
    void gone(pid_t pid) { pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end()); }
    ~DaemonReaper()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
    }
};

// Two daemons on one process id file: the second is refused, with the reason and a
// failing status, while the first runs on; the file of a daemon that was killed is taken
// over by the next one.
TEST(Process, SecondDaemonOnAPidFileIsRefusedAndAStaleOneTakenOver)
{
    kt::TempDir dir;
    std::string conf = dir.file("kestal.conf");
    kt::write_file(conf, "framerate 5\nvideodevice " + dir.file("none") + "\n");
    std::string pidfile = dir.file("kestal.pid");
    DaemonReaper reaper;
    auto start = [&](const std::string& name) {
        kt::Daemon d;
        EXPECT_TRUE(d.start(dir.path, {"-b", "-c", conf, "-p", pidfile, "-l", dir.file(name)}));
        return d.wait_exit(10s);
    };

    ASSERT_EQ(start("first.log"), 0); // the parent leaves at once
    ASSERT_TRUE(kt::wait_for_text(dir.file("first.log"), "Waiting for threads", 10s));
    pid_t first = std::stoi(kt::read_file(pidfile));
    reaper.pids.push_back(first);

    int second = start("second.log");
    if (second == 0 && kt::wait_for_text(dir.file("second.log"), "Waiting for threads", 10s))
        reaper.pids.push_back(std::stoi(kt::read_file(pidfile))); // it runs: end it too
    EXPECT_EQ(second, 1);
    EXPECT_NE(kt::read_file(dir.file("second.log"))
                  .find("Exit kestal, process id file (pid file) " + pidfile +
                        " is held by kestal process " + std::to_string(first) +
                        ", which is still running"),
              std::string::npos)
        << kt::read_file(dir.file("second.log"));
    EXPECT_EQ(kill(first, 0), 0);
    EXPECT_EQ(std::stoi(kt::read_file(pidfile)), first);

    // Killed, the first leaves its file behind; the next daemon takes it over.
    kill(first, SIGKILL);
    ASSERT_TRUE(kt::wait_for([&] { return kill(first, 0) != 0; }, 10s));
    reaper.gone(first);
    ASSERT_TRUE(kt::file_exists(pidfile));
    ASSERT_EQ(start("third.log"), 0);
    ASSERT_TRUE(kt::wait_for_text(dir.file("third.log"), "Waiting for threads", 10s));
    pid_t third = std::stoi(kt::read_file(pidfile));
    reaper.pids.push_back(third);
    EXPECT_NE(third, first);
    EXPECT_NE(kt::read_file(dir.file("third.log"))
                  .find("Taking over process id file " + pidfile + " of process " +
                        std::to_string(first) + ", which has ended"),
              std::string::npos);
    kill(third, SIGTERM);
    EXPECT_TRUE(kt::wait_for([&] { return kill(third, 0) != 0; }, 15s));
    reaper.gone(third);
    EXPECT_FALSE(kt::file_exists(pidfile));
}

// A camera whose pictures the target folder refuses ends for good; once every camera has
// ended so, the process ends with a failure that a service manager sees.
TEST(Process, EveryCameraEndedByAFatalErrorExitsWithStatusTwo)
{
    if (kt::simcam_preload_env().empty())
        GTEST_SKIP() << "the simulated capture device is not built";
    kt::TempDir dir;
    std::string refusing = dir.file("pictures");
    ASSERT_EQ(mkdir(refusing.c_str(), 0555), 0);
    kt::Daemon d;
    if (geteuid() == 0) {
        // root writes into any folder: the daemon runs as nobody, and writes its log here
        chmod(dir.path.c_str(), 0777);
        d.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ASSERT_TRUE(d.start_on_simcam(dir.path, std::string(kt::SIMCAM_CONF) +
                                                "emulate_motion on\noutput_pictures on\n"
                                                "ffmpeg_output_movies off\ntarget_dir " +
                                                refusing + "\n"));
    EXPECT_EQ(d.wait_exit(30s), 2) << d.stderr_text() << kt::read_file(dir.file("kestal.log"));
    std::string t = kt::read_file(dir.file("kestal.log"));
    EXPECT_NE(t.find("check access rights to target directory"), std::string::npos) << t;
    EXPECT_NE(t.find("[EMG] [ALL]"), std::string::npos) << t;
    EXPECT_NE(t.find("kestal_main: Every camera has ended after a fatal error - exiting with "
                     "status 2"),
              std::string::npos)
        << t;
}

TEST(Process, SighupRestartsWithTheFileReadAgain)
{
    kt::TempDir dir;
    kt::write_file(dir.file("cam1.conf"), "\n");
    kt::write_file(dir.file("kestal.conf"), "framerate 5\nvideodevice " + dir.file("none") + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads", 10s));
    EXPECT_EQ(kt::read_file(log).find("Thread 1 is from " + dir.file("cam1.conf")), std::string::npos);
    // Edit the configuration, then ask for the restart.
    kt::write_file(dir.file("kestal.conf"), "framerate 5\nvideodevice " + dir.file("none") +
                                                "\nthread " + dir.file("cam1.conf") + "\n");
    d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(log, "Kestal restarted", 20s));
    ASSERT_TRUE(kt::wait_for_text(log, "Thread 1 is from " + dir.file("cam1.conf"), 5s));
    EXPECT_TRUE(d.running());
    std::string t = kt::read_file(log);
    EXPECT_NE(t.find("Restarting kestal."), std::string::npos);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

// A restart asked for while the file cannot be read keeps the daemon and its cameras
// going; a later one, with the file back, reads it again.
TEST(Process, SighupWithTheFileGoneKeepsTheRunningConfiguration)
{
    kt::TempDir dir;
    const std::string conf = dir.file("kestal.conf");
    kt::write_file(conf, "framerate 5\nvideodevice " + dir.file("none") + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Waiting for threads", 10s));
    ASSERT_EQ(rename(conf.c_str(), (conf + ".moved").c_str()), 0);
    d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(log, "Configuration file " + conf + " cannot be read - not "
                                       "restarting, the cameras go on with the running "
                                       "configuration", 10s)) << kt::read_file(log);
    EXPECT_TRUE(d.running());
    std::string t = kt::read_file(log);
    EXPECT_EQ(t.find("Restarting kestal."), std::string::npos) << t;
    EXPECT_EQ(t.find("Threads finished"), std::string::npos) << t;

    ASSERT_EQ(rename((conf + ".moved").c_str(), conf.c_str()), 0);
    d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(log, "Kestal restarted", 20s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

TEST(Process, UnwritableLogFileExitsWithFailureAfterEmergencyLine)
{
    kt::TempDir dir;
    kt::write_file(dir.file("plainfile"), "x");
    kt::write_file(dir.file("kestal.conf"), "logfile " + dir.file("plainfile/sub/k.log") + "\n");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n"}));
    EXPECT_EQ(d.wait_exit(10s), 1);
    EXPECT_NE(d.stderr_text().find("[EMG] [ALL] kestal_startup: Exit kestal, cannot create log file"),
              std::string::npos);
}

// A link planted in place of the daemon's own files would have it write into any file
// its user may write. The process id file, which the daemon empties and writes, is
// never reached through a link; the log file not through one in a folder that every
// user may write to (a link of the user's own elsewhere is followed, as before). The
// daemon ends with the reason and the file linked to is left as it was.
TEST(Process, LinksPlantedForTheDaemonsOwnFilesAreNotFollowed)
{
    struct Case {
        const char* name;
        bool pid_file;
        const char* refusal;
    } cases[] = {
        {"process id file", true,
         "Exit kestal, process id file (pid file) {} is a link, which is not followed"},
        {"log file in a folder every user may write to", false,
         "Not writing {}: it is a link in a folder that every user may write to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::TempDir dir;
        const std::string victim = dir.file("victim"), shared = dir.file("shared");
        kt::write_file(victim, "precious\n");
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.pid_file ? 0755 : 01777), 0);
        const std::string planted = shared + (c.pid_file ? "/kestal.pid" : "/kestal.log");
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        kt::write_file(dir.file("kestal.conf"), "framerate 5\nvideodevice " + dir.file("none") + "\n");
        std::vector<std::string> args = {"-c", dir.file("kestal.conf")};
        if (c.pid_file)
            args.insert(args.end(), {"-b", "-p", planted, "-l", dir.file("kestal.log")});
        else
            args.insert(args.end(), {"-n", "-l", planted});
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, args));
        EXPECT_EQ(d.wait_exit(10s), 1);
        std::string refusal = c.refusal;
        refusal.replace(refusal.find("{}"), 2, planted);
        const std::string said = d.stderr_text() + kt::read_file(dir.file("kestal.log"));
        EXPECT_NE(said.find(refusal), std::string::npos) << said;
        EXPECT_EQ(kt::read_file(victim), "precious\n");
    }
}

// A network camera started and stopped and a misspelt option are routine: none of it
// goes out at the alert or emergency level, which syslog takes as needing a person now.
TEST(Process, RoutineRunLogsNothingAtAlertOrEmergencyLevel)
{
    kt::TempDir dir;
    ASSERT_EQ(kt::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240 "
                              "-frames:v 1 '" + dir.file("snap.jpg") + "'"),
              0);
    kt::write_file(dir.file("kestal.conf"), "netcam_url file://" + dir.file("snap.jpg") +
                                                "\nframerate 5\nno_such_option 1\ntarget_dir " +
                                                dir.file("out") + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-d", "9", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(log, "Camera handler thread", 15s)) << kt::read_file(log);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    // The configuration is read before the log file is open.
    std::string t = d.stderr_text() + kt::read_file(log);
    EXPECT_NE(t.find("[WRN] [ALL] conf_cmdparse: Unknown config option \"no_such_option\""),
              std::string::npos) << t;
    EXPECT_NE(t.find("netcam camera handler: finish set, exiting"), std::string::npos) << t;
    EXPECT_EQ(t.find("[ALR]"), std::string::npos) << t;
    EXPECT_EQ(t.find("[EMG]"), std::string::npos) << t;
}

// Without any configuration file the daemon runs on the defaults and says so at the
// level of the line it pairs with: a warning, not a critical line.
TEST(Process, MissingConfigurationFileIsAWarning)
{
    if (kt::file_exists(std::string(KESTAL_SYSCONFDIR) + "/kestal/kestal.conf"))
        GTEST_SKIP() << "a configuration file is installed in " << KESTAL_SYSCONFDIR;
    kt::TempDir dir;
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n"}, {"HOME=" + dir.path}));
    ASSERT_TRUE(kt::wait_for_text(d.err_path, "Not config file to process", 10s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
    const std::string t = d.stderr_text();
    EXPECT_NE(t.find("[WRN] [ALL] conf_load: Not config file to process using default values"),
              std::string::npos) << t;
    EXPECT_EQ(t.find("[CRT]"), std::string::npos) << t;
}

TEST(Process, OutOfRangeLogLevelFallsBackToNotice)
{
    kt::TempDir dir;
    kt::write_file(dir.file("kestal.conf"), "log_level 10\nvideodevice " + dir.file("none") + "\n");
    std::string log = dir.file("kestal.log");
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-n", "-l", log}));
    ASSERT_TRUE(kt::wait_for_text(d.err_path, "line 1: log_level: 10 is out of bounds (1 to 9); "
                                              "the option keeps its value", 10s));
    ASSERT_TRUE(kt::wait_for_text(log, "log level (NTC)", 10s));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(15s), 0);
}

} // namespace

namespace {

std::string expand_tabs(const std::string& s)
{
    std::string out;
    size_t col = 0;
    for (char c : s) {
        if (c == '\t') {
            do {
                out += ' ';
                col++;
            } while (col % 8);
        } else {
            out += c;
            col = c == '\n' ? 0 : col + 1;
        }
    }
    return out;
}

TEST(Process, ReadmeShowsTheUsageText)
{
    kt::TempDir dir;
    kt::Daemon d;
    ASSERT_TRUE(d.start(dir.path, {"-h"}));
    ASSERT_EQ(d.wait_exit(5s), 1);
    std::string usage = expand_tabs(d.stdout_text());
    while (!usage.empty() && usage.back() == '\n')
        usage.pop_back();
    std::string readme = kt::read_file(kt::source_dir() + "/README.md");
    size_t start = readme.find("## Command line\n\n```\n");
    ASSERT_NE(start, std::string::npos);
    start += strlen("## Command line\n\n```\n");
    size_t end = readme.find("\n```", start);
    EXPECT_EQ(readme.substr(start, end - start), usage);
}

} // namespace
