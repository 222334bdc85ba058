// The external pipe: a user command (an encoder, usually) started at the first motion
// frame of an event, fed every saved frame raw on its standard input, and closed at the
// event's end. The camera thread never waits long for it: a frame that the command does
// not take within EXTPIPE_FRAME_SECONDS ends the feeding for that event, and the end of
// the event waits at most EXTPIPE_END_SECONDS for the command before stopping it.
#include "event/extpipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "core/context.h"
#include "core/file_below.h"
#include "core/helpers.h"
#include "core/logger.h"
#include "core/mystrftime.h"
#include "event/event.h"

namespace {

constexpr size_t NAME_MAX_LEN = 4093; // "%s/%s" of target_dir and the movie name: 4092
constexpr int WRITE_ERRORS_LOGGED = 3;  // per event; the rest are counted

const char* target_dir(const context* cnt) { return cnt->conf.filepath ? cnt->conf.filepath : "."; }

const struct tm* event_tm(const context* cnt, const struct tm* tm)
{
    if (tm)
        return tm;
    return cnt->current_image ? &cnt->current_image->timestamp_tm : cnt->currenttime_tm;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Starts `command` through the shell, with the environment `envp`, its standard input
// on a new pipe; the write end (non-blocking, close-on-exec) in *fd and the process id,
// or -1.
pid_t start_command(const char* command, char* const* envp, int* fd)
{
    char* const argv[] = {(char*)"sh", (char*)"-c", (char*)command, nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(p[0]);
        close(p[1]);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        if (p[0] != STDIN_FILENO)
            dup2(p[0], STDIN_FILENO); // the copy is not close-on-exec
        command_child_reset(-1);
        execve("/bin/sh", argv, envp);
        _exit(127);
    }
    close(p[0]);
    // room for a few frames, so that a reader's short pauses do not hold the camera
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    *fd = p[1];
    return pid;
}

// Writes the whole block, waiting for the reader at most `budget_ms` in all. 0, -1 with
// errno on a write error (EPIPE when the command has gone), or -2 when the time ran out.
int write_frame(int fd, const unsigned char* data, size_t size, int budget_ms)
{
    // A reader that has gone must not kill the daemon: SIGPIPE is held back for this
    // thread during the write, and taken away again when the write raised it.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);

    int result = 0;
    int64_t deadline = now_ms() + budget_ms;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                result = -2;
                break;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, (int)left);
            continue;
        }
        result = -1;
        break;
    }
    int err = errno;
    if (result == -1 && err == EPIPE) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return result;
}

// Waits for the command after its input has ended: its wait status, or -1 when the
// daemon's own child handling reaped it first (as pclose would report then). A command
// still running after `seconds` is stopped (TERM, then KILL).
int wait_command(pid_t pid, int seconds, bool* stopped)
{
    int64_t start = now_ms();
    int signalled = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        int64_t waited = now_ms() - start;
        if (signalled == 0 && waited > seconds * 1000) {
            kill(-pid, SIGTERM); // the command leads its own session
            signalled = 1;
            *stopped = true;
        } else if (signalled == 1 && waited > seconds * 1000 + 2000) {
            kill(-pid, SIGKILL);
            signalled = 2;
        }
        usleep(10000);
    }
}

} // namespace

void event_create_extpipe(context* cnt, motion_event, unsigned char*, char*, void*,
                          struct tm* tm)
{
    const config& conf = cnt->conf;
    if (!conf.useextpipe || !is_set(conf.extpipe) || cnt->extpipe)
        return;
    const struct tm* when = event_tm(cnt, tm);

    const char* format = conf.moviepath;
    if (!is_set(format)) {
        format = "%v-%Y%m%d%H%M%S";
        kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: moviepath: %s", __func__, format);
    }
    char name[4096];
    mystrftime(cnt, name, sizeof(name), format, when, nullptr, 0);
    int len = snprintf(cnt->extpipefilename, NAME_MAX_LEN, "%s/%s", target_dir(cnt), name);
    if (len < 0 || (size_t)len >= NAME_MAX_LEN) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: the pipe's file name is too long: %s", __func__,
                   cnt->extpipefilename);
        cnt->extpipefilename[0] = '\0';
        return;
    }

    // The command writes the file itself; make sure that it can, under a name that is
    // new (a link planted there is refused, a taken name gets a suffix), and leave
    // nothing.
    int probe = below_create_unique(target_dir(cnt), cnt->extpipefilename,
                                    sizeof cnt->extpipefilename);
    if (probe < 0) {
        if (errno == ELOOP || errno == EEXIST)
            return; // logged
        if (errno == EACCES)
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO,
                       "%s: error opening file %s ...check access rights to target directory",
                       __func__, cnt->extpipefilename);
        else
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: error opening file %s", __func__,
                       cnt->extpipefilename);
        return;
    }
    close(probe);
    below_unlink(target_dir(cnt), cnt->extpipefilename);

    char command[4096];
    shell_values values;
    long expanded = mystrftime_shell(cnt, command, sizeof(command), conf.extpipe, when,
                                     cnt->extpipefilename, 0, &values);
    if (expanded <= 0) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: extpipe not started: %s", __func__,
                   expanded == MYSTRFTIME_NOT_A_NUMBER
                       ? "%f or %C stands inside $((...)) or ${...}, where only a number may"
                       : "the command does not fit in 4095 characters once expanded");
        return;
    }
    std::vector<char*> envp;
    command_environment(values, envp);
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: pipe: %s", __func__, command);
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: cnt->moviefps: %d", __func__, cnt->movie_fps);

    event(cnt, EVENT_FILECREATE, nullptr, cnt->extpipefilename, (void*)(long)FILETYPE_MOVIE, tm);

    int fd = -1;
    pid_t pid = start_command(command, envp.data(), &fd);
    FILE* stream = pid > 0 ? fdopen(fd, "w") : nullptr;
    if (!stream) {
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: popen failed", __func__);
        if (pid > 0) {
            close(fd);
            bool stopped = false;
            wait_command(pid, EXTPIPE_END_SECONDS, &stopped);
        }
        return;
    }
    setbuf(stream, nullptr);
    cnt->extpipe = stream;
    cnt->extpipe_pid = pid;
    cnt->extpipe_errors = 0;
    cnt->extpipe_stalled = false;
    cnt->extpipe_open = 1;
}

void event_extpipe_put(context* cnt, motion_event, unsigned char* image, char*, void*,
                       struct tm*)
{
    if (!cnt->conf.useextpipe || !cnt->extpipe)
        return;
    kestal_log(DBG, TYPE_EVT, NO_ERRNO, "%s:", __func__);
    int fd = fileno(cnt->extpipe);
    if (!cnt->extpipe_open || fd <= 0) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: pipe %s not created or closed already ",
                   __func__, cnt->extpipefilename);
        return;
    }
    if (cnt->extpipe_stalled || !image)
        return;
    int r = write_frame(fd, image, (size_t)cnt->imgs.size, EXTPIPE_FRAME_SECONDS * 1000);
    if (r == 0)
        return;
    int err = errno;
    if (r == -2) {
        cnt->extpipe_stalled = true;
        cnt->extpipe_errors++;
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: the command of pipe %s took no frame for %d seconds: no more frames go "
                   "to it in this event",
                   __func__, cnt->extpipefilename, (int)EXTPIPE_FRAME_SECONDS);
        return;
    }
    if (++cnt->extpipe_errors <= WRITE_ERRORS_LOGGED) {
        errno = err;
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Error writting in pipe , state error %d",
                   __func__, 1);
        if (cnt->extpipe_errors == WRITE_ERRORS_LOGGED)
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: further write errors on pipe %s are counted until the event ends",
                       __func__, cnt->extpipefilename);
    }
}

void event_extpipe_end(context* cnt, motion_event, unsigned char*, char*, void*,
                       struct tm* tm)
{
    if (!cnt->extpipe_open)
        return;
    cnt->extpipe_open = 0;
    fflush(cnt->extpipe);
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: CLOSING: extpipe file desc %d, error state %d",
               __func__, fileno(cnt->extpipe), cnt->extpipe_errors > 0 ? 1 : 0);
    if (cnt->extpipe_errors > 0)
        kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: %d frames of the event did not reach pipe %s",
                   __func__, cnt->extpipe_errors, cnt->extpipefilename);
    fclose(cnt->extpipe); // the command sees the end of its input
    cnt->extpipe = nullptr;
    bool stopped = false;
    int status = wait_command(cnt->extpipe_pid, EXTPIPE_END_SECONDS, &stopped);
    cnt->extpipe_pid = -1;
    if (stopped)
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: the command of pipe %s did not end within %d seconds of its input: "
                   "stopped",
                   __func__, cnt->extpipefilename, (int)EXTPIPE_END_SECONDS);
    kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: pclose return: %d", __func__, status);
    event(cnt, EVENT_FILECLOSE, nullptr, cnt->extpipefilename, (void*)(long)FILETYPE_MOVIE, tm);
}
