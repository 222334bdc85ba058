// Shared helpers for the tests: scratch folders, free ports, running the built daemon
// with a configuration and reading its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "local_socket.h" // free_port, listen_local, connect_local

namespace kt {

// A fresh directory under /tmp, removed with its contents when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file descriptor closed when the object goes.
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A small tmpfs of `size` ("200k") mounted on the folder `path`, made when it is
// missing, and detached when the object goes: a file system that fills up. `mounted`
// is false where this process may not mount one (no root, no namespace of its own);
// `error` is then the errno of the refusal.
struct TmpfsMount {
    std::string path;
    bool mounted = false;
    int error = 0;
    TmpfsMount(const std::string& path, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Files below `dir` (recursive), relative paths, sorted.
std::vector<std::string> list_files(const std::string& dir);
// Files below `dir` (recursive) whose names end in `suffix` (".jpg").
size_t count_files(const std::string& dir, const std::string& suffix);
// How many times `needle` stands in `text`.
size_t occurrences(const std::string& text, const std::string& needle);

// Polls `cond` every 50 ms until it holds or `timeout` passes; true when it held.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// The built daemon run as a child process: its own process group, standard output and
// error captured into files in `dir`. The destructor ends it (TERM, then KILL).
struct Daemon {
    pid_t pid = -1;
    std::string dir;
    std::string out_path, err_path;
    // A program (and its arguments) the daemon is started through, as in
    // `setpriv --reuid=65534 ... kestal ...`; none: the daemon itself.
    std::vector<std::string> wrapper;

    // Starts KESTAL_BIN with `args`, current directory `dir`, extra environment `env`.
    bool start(const std::string& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // Starts the daemon in the foreground on the simulated video device (see
    // simcam_preload_env), which gives YU12 pictures of 320x240 unless `env` sets other
    // KESTAL_SIMCAM_ values: the configuration `conf` written to dir/kestal.conf, the
    // log going to dir/kestal.log. False when the device is not built or the start
    // fails.
    bool start_on_simcam(const std::string& dir, const std::string& conf,
                         const std::vector<std::string>& env = {});
    // Sends a signal to the daemon.
    void signal(int sig) const;
    // Waits for the process to end; its exit status, or -1 on timeout (or a signal).
    int wait_exit(std::chrono::milliseconds timeout);
    bool running() const;
    std::string stdout_text() const;
    std::string stderr_text() const;
    ~Daemon();
};

// A peer program in its own process group, standard output and error appended to
// `log`, standard input from /dev/null; the destructor ends the group (TERM, then
// KILL). pid is -1 when it could not be started.
struct Proc {
    pid_t pid = -1;
    // A shell command line.
    explicit Proc(const std::string& cmd, const std::string& log = "/dev/null");
    // A program and its arguments, looked up in PATH, no shell between.
    explicit Proc(const std::vector<std::string>& argv, const std::string& log = "/dev/null");
    ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    void stop();
};

// Text of `path` contains `needle` within `timeout`.
bool wait_for_text(const std::string& path, const std::string& needle,
                   std::chrono::milliseconds timeout);

// True when something listens on 127.0.0.1:port within `timeout` (checked in
// /proc/net/tcp, without connecting, so one-client servers stay unused).
bool wait_listening(int port, std::chrono::milliseconds timeout);

// Runs a shell command, returns its exit status; its standard output in *out when given.
int run_command(const std::string& cmd, std::string* out = nullptr);

// Runs a command that prints a page's DOM (a headless browser's --dump-dom) until what it
// prints holds `wanted`, at most `attempts` times, and returns the last output. A browser's
// virtual time runs on while its media threads decode, so on a busy machine a page that
// plays a movie may be dumped before the movie got to where the page looks.
std::string dom_until(const std::string& cmd, const std::string& wanted, int attempts = 4);

// Path of the built daemon, and of the source tree.
std::string kestal_bin();
std::string source_dir();
// "LD_PRELOAD=..." for the daemon on the simulated video device (built beside it in
// tests/video), behind the sanitizer runtime that this test program runs with, if any
// (a sanitizer runtime must come first); empty when the library is not built.
std::string simcam_preload_env();
// The first lines of a configuration for the simulated video device.
inline const char* const SIMCAM_CONF =
    "videodevice /dev/video0\nwidth 320\nheight 240\nframerate 10\n";

} // namespace kt
