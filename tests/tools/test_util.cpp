/*
 * Gives tests their scratch folders, files and child processes, and polls until a condition holds
 * or time runs out. Daemon and Proc both fork, redirect the child's output into files and keep its
 * state in `pid`: positive while a child is still to be reaped, -1 otherwise. Their destructors
 * rely on that to decide whether anything is left to kill. Daemon::start also sets the paths that
 * stdout_text and stderr_text read, so it has to come before them. Most waiting goes through
 * wait_for, usually over read_file, which can be called before the file exists.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace kt {

Fd::~Fd()
{
    if (fd >= 0)
        close(fd);
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/kestal-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    // When mkdtemp failed, `path` is plain "/tmp"; the prefix test keeps that shared folder from
    // being deleted.
    if (path.rfind("/tmp/kestal-test-", 0) == 0)
        run_command("rm -rf '" + path + "'");
}

TmpfsMount::TmpfsMount(const std::string& p, const std::string& size) : path(p)
{
    // The result is ignored because the folder may already exist; if it could not be made, the
    // mount below fails and `error` tells why.
    mkdir(path.c_str(), 0755);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    error = mounted ? 0 : errno;
}

TmpfsMount::~TmpfsMount()
{
    // MNT_DETACH takes the mount out of the tree even while a process still has files open on it.
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
}

// A file that is missing or cannot be opened reads as an empty string, so pollers need no separate
// existence check.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Recursive step of list_files: `rel` is the path below `root`, empty at the top. Folders are
// descended into but not listed themselves, and one that cannot be opened adds nothing.
static void list_into(const std::string& root, const std::string& rel, std::vector<std::string>& out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link to a folder is listed as an entry and a link
        // cycle cannot cause endless recursion.
        if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            list_into(root, r, out);
        else
            out.push_back(r);
    }
    closedir(d);
}

std::vector<std::string> list_files(const std::string& dir)
{
    std::vector<std::string> out;
    list_into(dir, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so `cond` runs at least once even with a zero timeout, and once
        // more after the last sleep.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool wait_for_text(const std::string& path, const std::string& needle,
                   std::chrono::milliseconds timeout)
{
    return wait_for([&] { return read_file(path).find(needle) != std::string::npos; }, timeout);
}

bool wait_listening(int port, std::chrono::milliseconds timeout)
{
    char want[32];
    snprintf(want, sizeof(want), "0100007F:%04X", port);
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream ss(line);
            std::string sl, local, remote, st;
            ss >> sl >> local >> remote >> st;
            // State 0A is LISTEN; without this test a connected socket on the same local port
            // would match too.
            if (local == want && st == "0A")
                return true;
        }
        usleep(50000);
    }
    return false;
}

// True means only that the fork worked: a failed chdir or exec shows up later as exit status 127.
// Pass an absolute `d`, since the child enters it before opening the output paths built from it.
bool Daemon::start(const std::string& d, const std::vector<std::string>& args,
                   const std::vector<std::string>& env)
{
    dir = d;
    out_path = dir + "/daemon.stdout";
    err_path = dir + "/daemon.stderr";
    std::string bin = kestal_bin();
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        // putenv keeps the pointer it is given, hence the copies; they are not freed because exec
        // replaces the whole process image.
        for (const auto& kv : env)
            putenv(strdup(kv.c_str()));
        std::vector<char*> argv;
        for (const auto& w : wrapper)
            argv.push_back(strdup(w.c_str()));
        argv.push_back(strdup(bin.c_str()));
        for (const auto& a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        // A wrapper is looked up in PATH, while the daemon itself is run from exactly the path in
        // `bin`.
        if (wrapper.empty())
            execv(bin.c_str(), argv.data());
        else
            execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // must not run or be flushed twice.
        _exit(127);
    }
    return true;
}

bool Daemon::start_on_simcam(const std::string& d, const std::string& conf,
                             const std::vector<std::string>& env)
{
    std::string preload = simcam_preload_env();
    if (preload.empty())
        return false;
    write_file(d + "/kestal.conf", conf);
    // Later settings of the same variable replace earlier ones.
    std::vector<std::string> all = {preload, "KESTAL_SIMCAM_FORMATS=YU12",
                                    "KESTAL_SIMCAM_SIZE=320x240"};
    all.insert(all.end(), env.begin(), env.end());
    return start(d, {"-n", "-c", d + "/kestal.conf", "-l", d + "/kestal.log"}, all);
}

void Daemon::signal(int sig) const
{
    // A pid of -1 passed to kill would signal every process the caller may signal.
    if (pid > 0)
        kill(pid, sig);
}

int Daemon::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    bool done = wait_for(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid;
        },
        timeout);
    if (!done)
        return -1;
    // Marks the child as reaped, which also tells the two -1 results apart: after a timeout `pid`
    // is still positive, after death by a signal it is -1.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that has exited but is not yet reaped still counts as running; wait_exit has to collect
// it first.
bool Daemon::running() const { return pid > 0 && kill(pid, 0) == 0; }
std::string Daemon::stdout_text() const { return read_file(out_path); }
std::string Daemon::stderr_text() const { return read_file(err_path); }

Daemon::~Daemon()
{
    if (pid > 0) {
        // The group is made by the child alone, so it may not exist yet; the second kill reaches
        // the child in that case.
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        if (wait_exit(std::chrono::milliseconds(8000)) == -1 && pid > 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

// Runs in the child: its own process group, output into `log`, no input.
static void proc_child_setup(const std::string& log)
{
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
}

Proc::Proc(const std::string& cmd, const std::string& log)
{
    pid = fork();
    if (pid == 0) {
        proc_child_setup(log);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    if (pid > 0)
        setpgid(pid, pid);
}

Proc::Proc(const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<char*> args;
    // The pointers borrow from `argv`, which outlives the fork; exec does not modify the strings.
    // `argv` needs at least the program name.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        proc_child_setup(log);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
}

Proc::~Proc() { stop(); }

// Allows 40 polls of 50 ms, about two seconds, before SIGKILL. Calling it again does nothing, as
// `pid` is then -1.
void Proc::stop()
{
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 40; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL); // children left in the group
            pid = -1;
            return;
        }
        usleep(50000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// `*out` is replaced rather than appended to, and left untouched when popen fails. A shell killed
// by a signal gives -1.
int run_command(const std::string& cmd, std::string* out)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so a command with much output neither blocks on a full pipe
    // nor loses its reader.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string dom_until(const std::string& cmd, const std::string& wanted, int attempts)
{
    std::string dom;
    for (int i = 0; i < attempts; i++) {
        run_command(cmd, &dom);
        if (dom.find(wanted) != std::string::npos)
            break;
    }
    return dom;
}

std::string kestal_bin()
{
    const char* e = getenv("KESTAL_BIN");
    return e ? e : KESTAL_BIN;
}

std::string source_dir()
{
    const char* e = getenv("KESTAL_SOURCE_DIR");
    return e ? e : KESTAL_SOURCE_DIR;
}

std::string simcam_preload_env()
{
    std::string bin = kestal_bin();
    std::string lib = bin.substr(0, bin.rfind('/')) + "/tests/video/libkestal_simcam.so";
    if (!file_exists(lib))
        return "";
    std::string maps = read_file("/proc/self/maps");
    for (const char* rt : {"/libasan.so", "/libtsan.so"}) {
        size_t at = maps.find(rt);
        if (at == std::string::npos)
            continue;
        // Cuts the runtime's full path out of its maps line: from after the last space before the
        // match up to the line's end, so "... 1234 /usr/lib/libasan.so.8" gives
        // "/usr/lib/libasan.so.8".
        size_t start = maps.rfind(' ', at) + 1;
        size_t end = maps.find('\n', at);
        return "LD_PRELOAD=" + maps.substr(start, end - start) + ":" + lib;
    }
    return "LD_PRELOAD=" + lib;
}

size_t count_files(const std::string& dir, const std::string& suffix)
{
    size_t n = 0;
    // The size test keeps the subtraction from wrapping below zero; a path that equals the suffix
    // is not counted.
    for (const std::string& f : list_files(dir))
        if (f.size() > suffix.size() &&
            f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0)
            n++;
    return n;
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

} // namespace kt
