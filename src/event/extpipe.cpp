// The external pipe: the event handlers on the camera thread, the bounded frame queue,
// and the writer thread that feeds the command and sees it end.
//
// The command runs under a small keeper process: the keeper leads a session of its
// own, starts the shell with the pipe as its standard input, waits for it and writes
// its wait status into a second pipe. So the writer learns how the command ended even
// though the daemon's own child handling reaps every child of the daemon (the keeper
// is one; the shell is the keeper's), and TERM or KILL to the keeper's process group
// reaches the command and whatever it started.
#include "event/extpipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "event/event.h"

namespace {

constexpr size_t NAME_MAX_LEN = 4093; // "%s/%s" of target_dir and the movie name: 4092

// How far the command got, as the writer sees it.
enum { START_PENDING = 0, START_DONE, START_FAILED };

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

// The shell's own statuses for a command it could not find (127) or not run (126).
bool shell_could_not_start(int status)
{
    return status >= 0 && WIFEXITED(status) &&
           (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
}

const char* target_dir(const context* cnt) { return cnt->conf.filepath ? cnt->conf.filepath : "."; }

const struct tm* event_tm(const context* cnt, const image_data* frame, const struct tm* tm)
{
    if (tm)
        return tm;
    return frame ? &frame->timestamp_tm : cnt->currenttime_tm;
}

} // namespace

// One pipe: its command, its frame queue and its writer thread. Made by pipe_start on
// the camera thread, freed there once `done` is set and the thread joined.
struct extpipe_writer {
    // Set before the writer starts; read by both threads.
    int threadnr = 0;
    char file[4096] = {};        // the pipe's file name (extpipefilename of its event)
    size_t frame_size = 0;
    int slots = 0;
    std::unique_ptr<unsigned char[]> frames; // slots x frame_size, allocated at the start
    pid_t keeper = -1;           // leads the command's process group
    int fd = -1;                 // write end of the command's input (the writer's)
    int status_fd = -1;          // the keeper writes the command's wait status here
    int wake_fd = -1;            // eventfd: frames queued, or the end asked for
    int64_t started_ms = 0;
    pthread_t thread{};

    // Queue and end request. The writer reads only the slot at head, and only while
    // count > 0; the camera thread fills the slot after the last.
    kestal_mutex mu;
    int head GUARDED_BY(mu) = 0, count GUARDED_BY(mu) = 0;
    bool closing GUARDED_BY(mu) = false;
    int64_t close_deadline_ms GUARDED_BY(mu) = 0;

    // Written by the writer, read by the camera thread.
    std::atomic<int> start_state{START_PENDING};
    std::atomic<long> failed{0};   // frames that did not reach the command
    std::atomic<bool> done{false}; // the writer has finished; what follows is final
    int status = -1;               // the command's wait status, -1 when unknown
    bool stopped = false;          // it was stopped at the end

    // Camera thread only.
    long dropped = 0;              // frames that found the queue full
    bool announced = false;        // EVENT_FILECREATE raised
    extpipe_writer* next = nullptr; // list of pipes ending (context.extpipe_closing)

    extpipe_writer() = default;
    ~extpipe_writer()
    {
        for (int f : {fd, status_fd, wake_fd})
            if (f >= 0)
                close(f);
    }
    extpipe_writer(const extpipe_writer&) = delete;
    extpipe_writer& operator=(const extpipe_writer&) = delete;

    unsigned char* slot(int i) { return frames.get() + (size_t)i * frame_size; }
    void wake()
    {
        uint64_t one = 1;
        ssize_t r = write(wake_fd, &one, sizeof(one));
        (void)r;
    }
    void run();
    void note_write_error(int err);
};

namespace {

// Starts `command` under a keeper (see the top of the file), with the environment
// `envp`. The keeper's process id, the write end of the command's input (non-blocking)
// in *fd and the read end of the status pipe in *status_fd; -1 with errno when it could
// not be started.
pid_t start_command(const char* command, char* const* envp, int* fd, int* status_fd)
{
    int in[2], st[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(st, O_CLOEXEC) != 0) {
        int err = errno;
        close(in[0]);
        close(in[1]);
        errno = err;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        for (int f : {in[0], in[1], st[0], st[1]})
            close(f);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        // The keeper: only async-signal-safe calls from here on.
        dup2(in[0], STDIN_FILENO); // the copy is not close-on-exec
        command_child_reset(st[1]); // own session, default signals, no other descriptors
        int status = W_EXITCODE(127, 0);
        pid_t shell = fork();
        if (shell == 0) {
            close(st[1]);
            char* const argv[] = {(char*)"sh", (char*)"-c", (char*)command, nullptr};
            execve("/bin/sh", argv, envp);
            _exit(127);
        }
        close(STDIN_FILENO); // the command is the only reader: its end is the pipe's
        if (shell > 0)
            while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
            }
        ssize_t w = write(st[1], &status, sizeof(status));
        (void)w;
        _exit(0);
    }
    close(in[0]);
    close(st[1]);
    // room for a few frames in the pipe itself, besides the queue
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    *fd = in[1];
    *status_fd = st[0];
    return pid;
}

void* writer_main(void* arg)
{
    ((extpipe_writer*)arg)->run();
    return nullptr;
}

// Takes a SIGPIPE that a write to a command that has gone raised (it is blocked in the
// writer thread), so that it is never delivered.
void drop_sigpipe()
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
}

} // namespace

// Write errors, logged at the 1st, 2nd, 4th ... of the pipe's run.
void extpipe_writer::note_write_error(int err)
{
    long n = ++failed;
    if (!power_of_two(n))
        return;
    errno = err;
    kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Error writting in pipe , state error %d",
               "event_extpipe_put", 1);
    if (n > 1)
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: %ld frames of pipe %s could not be written so far",
                   "event_extpipe_put", n, file);
}

// The writer thread: feeds queued frames to the command while it takes them, notes how
// far the command got, and at the end closes its input, waits for it (bounded) and
// stops it if need be.
void extpipe_writer::run()
{
    kestal_set_threadnr(threadnr);
    size_t off = 0;          // bytes of the head frame written
    long long written = 0;   // bytes written in all
    bool input_open = true;  // fd is open
    bool reader_gone = false; // the command's input has no reader any more
    bool ended = false;      // the command has ended (its status is in, or lost)
    int stopping = 0;        // 1 TERM sent, 2 KILL sent
    int64_t stop_at = 0;

    for (;;) {
        const int64_t now = now_ms();
        bool have, closing;
        int64_t deadline;
        int at; // the head slot: only this thread moves it
        {
            lock_hold g(mu);
            at = head;
            have = count > 0;
            closing = this->closing;
            deadline = close_deadline_ms;
        }
        if (!ended && start_state == START_PENDING && now - started_ms >= EXTPIPE_START_MS)
            start_state = START_DONE; // still running: it has started

        bool blocked = false;
        if (input_open && have) {
            if (reader_gone) {
                note_write_error(EPIPE);
                off = 0;
                lock_hold g(mu);
                head = (head + 1) % slots;
                count--;
                continue;
            }
            ssize_t n = write(fd, slot(at) + off, frame_size - off);
            if (n > 0) {
                off += (size_t)n;
                written += n;
                int unread = 0;
                if (start_state == START_PENDING && ioctl(fd, FIONREAD, &unread) == 0 &&
                    written > unread)
                    start_state = START_DONE; // it has taken input
                if (off == frame_size) {
                    off = 0;
                    lock_hold g(mu);
                    head = (head + 1) % slots;
                    count--;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                blocked = true;
            } else {
                int err = n < 0 ? errno : EIO;
                if (err == EPIPE) {
                    drop_sigpipe();
                    reader_gone = true;
                }
                note_write_error(err);
                off = 0;
                lock_hold g(mu);
                head = (head + 1) % slots;
                count--;
                continue;
            }
        }
        if (input_open && closing && (!have || now >= deadline)) {
            // What the command has not taken by the deadline does not reach it.
            int left;
            {
                lock_hold g(mu);
                left = count;
                count = 0;
            }
            if (left > 0)
                failed += left;
            close(fd);
            fd = -1;
            input_open = false;
        }
        if (!input_open) {
            if (ended)
                break;
            if (stopping == 0 && now >= deadline) {
                kill(-keeper, SIGTERM);
                stopped = true;
                stopping = 1;
                stop_at = now;
            } else if (stopping == 1 && now >= stop_at + EXTPIPE_STOP_SECONDS * 1000) {
                kill(-keeper, SIGKILL);
                stopping = 2;
                stop_at = now;
            } else if (stopping == 2 && now >= stop_at + EXTPIPE_STOP_SECONDS * 1000) {
                break; // killed; its status is not coming
            }
        }

        // Wait for a frame, the end request, room in the pipe or the command's end, at
        // most until the next thing to look at.
        int64_t next = now + 1000;
        if (start_state == START_PENDING && started_ms + EXTPIPE_START_MS < next)
            next = started_ms + EXTPIPE_START_MS;
        if (closing && deadline < next)
            next = deadline;
        if (stopping && stop_at + EXTPIPE_STOP_SECONDS * 1000 < next)
            next = stop_at + EXTPIPE_STOP_SECONDS * 1000;
        struct pollfd pfd[3] = {{wake_fd, POLLIN, 0},
                                {ended ? -1 : status_fd, POLLIN, 0},
                                {blocked ? fd : -1, POLLOUT, 0}};
        int timeout = next > now ? (int)(next - now) : 0;
        if (poll(pfd, 3, timeout) <= 0)
            continue;
        if (pfd[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wake_fd, &v, sizeof(v));
            (void)r;
        }
        if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            int st = -1;
            ssize_t r;
            while ((r = read(status_fd, &st, sizeof(st))) < 0 && errno == EINTR) {
            }
            status = r == (ssize_t)sizeof(st) ? st : -1;
            ended = true;
            if (start_state == START_PENDING)
                start_state = shell_could_not_start(status) ? START_FAILED : START_DONE;
        }
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    // The keeper ends right after its report. Where nobody else reaps children (not in
    // the daemon, whose child handling does) it is reaped here.
    for (int i = 0; i < 200; i++) {
        pid_t r = waitpid(keeper, nullptr, WNOHANG);
        if (r == keeper || (r < 0 && errno != EINTR))
            break;
        usleep(10000);
    }
    done = true;
}

namespace {

// A pipe for `command` writing frames of `frame_size` bytes, its writer running; none
// with errno when it could not be started.
extpipe_writer* pipe_start(const context* cnt, const char* command, char* const* envp)
{
    std::unique_ptr<extpipe_writer> w(new extpipe_writer());
    w->threadnr = cnt->threadnr;
    snprintf(w->file, sizeof(w->file), "%s", cnt->outputs.extpipefilename);
    w->frame_size = (size_t)(cnt->imgs.size > 0 ? cnt->imgs.size : 1);
    size_t slots = EXTPIPE_QUEUE_BYTES / w->frame_size;
    w->slots = slots < 2 ? 2 : slots > EXTPIPE_QUEUE_FRAMES ? EXTPIPE_QUEUE_FRAMES : (int)slots;
    w->frames.reset(new (std::nothrow) unsigned char[(size_t)w->slots * w->frame_size]);
    if (!w->frames) {
        errno = ENOMEM;
        return nullptr;
    }
    w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake_fd < 0)
        return nullptr;
    w->keeper = start_command(command, envp, &w->fd, &w->status_fd);
    if (w->keeper < 0)
        return nullptr;
    w->started_ms = now_ms();

    // The writer takes no signals: they belong to the camera and main threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w->thread, nullptr, writer_main, w.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        close(w->fd); // the command sees the end of its input and ends
        w->fd = -1;
        errno = rc;
        return nullptr;
    }
    return w.release();
}

// Announces the pipe's file once its command is seen running, as a file of `frame`.
void announce(context* cnt, const image_data* frame, extpipe_writer* w)
{
    if (w->announced || w->start_state != START_DONE)
        return;
    w->announced = true;
    event(cnt, EVENT_FILECREATE, frame, nullptr, w->file, (void*)(long)FILETYPE_MOVIE,
          nullptr);
}

// Hands the open pipe to its writer for the end (the command's end is not waited for).
void pipe_end(context* cnt)
{
    outputs_state& out = cnt->outputs;
    out.extpipe_open = 0;
    extpipe_writer* w = out.extpipe;
    out.extpipe = nullptr;
    if (!w)
        return;
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: CLOSING: extpipe file desc %d, error state %d",
               "event_extpipe_end", w->fd, (w->failed > 0 || w->dropped > 0) ? 1 : 0);
    {
        lock_hold g(w->mu);
        w->closing = true;
        w->close_deadline_ms = now_ms() + EXTPIPE_END_SECONDS * 1000;
    }
    w->wake();
    w->next = out.extpipe_closing;
    out.extpipe_closing = w;
}

// A pipe whose writer is done: reports how it went, closes its file, frees it.
void pipe_finished(context* cnt, const image_data* frame, extpipe_writer* w)
{
    pthread_join(w->thread, nullptr);
    const char* who = "event_extpipe_end";
    if (w->start_state == START_FAILED) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                   "%s: the command of pipe %s could not be started (the shell ended with "
                   "status %d): no movie for that event",
                   who, w->file, WEXITSTATUS(w->status));
    } else {
        w->start_state = START_DONE; // it ran, however briefly
        announce(cnt, frame, w);
        if (w->stopped)
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: the command of pipe %s did not end within %d seconds of the "
                       "event's end: stopped",
                       who, w->file, (int)EXTPIPE_END_SECONDS);
        long lost = w->dropped + w->failed;
        if (lost > 0)
            kestal_log(NTC, TYPE_EVT, NO_ERRNO, "%s: %ld frames of the event did not reach pipe %s",
                       who, lost, w->file);
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: pclose return: %d", who, w->status);
        event(cnt, EVENT_FILECLOSE, frame, nullptr, w->file, (void*)(long)FILETYPE_MOVIE,
              nullptr);
    }
    delete w;
}

// Finishes the ending pipes whose writer is done; with `wait`, all of them.
void reap_closing(context* cnt, const image_data* frame, bool wait)
{
    extpipe_writer** link = &cnt->outputs.extpipe_closing;
    while (*link) {
        extpipe_writer* w = *link;
        announce(cnt, frame, w);
        if (!wait && !w->done) {
            link = &w->next;
            continue;
        }
        *link = w->next;
        pipe_finished(cnt, frame, w); // joins: with `wait`, until the writer's own deadlines
    }
}

} // namespace

void extpipe_poll(context* cnt, const image_data* frame)
{
    outputs_state& out = cnt->outputs;
    if (out.extpipe)
        announce(cnt, frame, out.extpipe);
    if (out.extpipe_closing)
        reap_closing(cnt, frame, false);
}

void extpipe_finish(context* cnt, const image_data* frame)
{
    if (cnt->outputs.extpipe_open || cnt->outputs.extpipe)
        pipe_end(cnt);
    reap_closing(cnt, frame, true);
}

int extpipe_running(const context* cnt)
{
    int n = cnt->outputs.extpipe ? 1 : 0;
    for (const extpipe_writer* w = cnt->outputs.extpipe_closing; w; w = w->next)
        n++;
    return n;
}

void event_create_extpipe(context* cnt, motion_event, const image_data* frame, unsigned char*,
                          char*, void*, struct tm* tm)
{
    outputs_state& out = cnt->outputs;
    const config& conf = cnt->conf;
    if (!conf.useextpipe || !is_set(conf.extpipe) || out.extpipe)
        return;
    const struct tm* when = event_tm(cnt, frame, tm);

    const char* format = conf.moviepath;
    if (!is_set(format)) {
        format = "%v-%Y%m%d%H%M%S";
        kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: moviepath: %s", __func__, format);
    }
    char name[4096];
    mystrftime(cnt, frame, name, sizeof(name), format, when, nullptr, 0);
    int len = snprintf(out.extpipefilename, NAME_MAX_LEN, "%s/%s", target_dir(cnt), name);
    if (len < 0 || (size_t)len >= NAME_MAX_LEN) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: the pipe's file name is too long: %s", __func__,
                   out.extpipefilename);
        out.extpipefilename[0] = '\0';
        return;
    }

    // The command writes the file itself; make sure that it can, under a name that is
    // new (a link planted there is refused, a taken name gets a suffix), and leave
    // nothing.
    int probe = below_create_unique(target_dir(cnt), out.extpipefilename,
                                    sizeof out.extpipefilename);
    if (probe < 0) {
        if (errno == ELOOP || errno == EEXIST)
            return; // logged
        if (errno == EACCES)
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO,
                       "%s: error opening file %s ...check access rights to target directory",
                       __func__, out.extpipefilename);
        else
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: error opening file %s", __func__,
                       out.extpipefilename);
        return;
    }
    close(probe);
    below_unlink(target_dir(cnt), out.extpipefilename);

    char command[4096];
    shell_values values;
    long expanded = mystrftime_shell(cnt, frame, command, sizeof(command), conf.extpipe, when,
                                     out.extpipefilename, 0, &values);
    if (expanded <= 0) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: extpipe not started: %s", __func__,
                   expanded == MYSTRFTIME_NOT_A_NUMBER
                       ? "%f or %C stands inside $((...)) or ${...}, where only a number may"
                       : "the command does not fit in 4095 characters once expanded");
        return;
    }
    std::vector<char*> envp;
    command_environment(values, envp);
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: pipe: %s", __func__, command);
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: cnt->moviefps: %d", __func__, out.movie_fps);

    // The file is announced once the command runs (extpipe_poll), not before: a command
    // that cannot be started makes no file.
    extpipe_writer* w = pipe_start(cnt, command, envp.data());
    if (!w) {
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: popen failed", __func__);
        return;
    }
    out.extpipe = w;
    out.extpipe_open = 1;
}

void event_extpipe_put(context* cnt, motion_event, const image_data* frame,
                       unsigned char* image, char*, void*, struct tm*)
{
    extpipe_writer* w = cnt->outputs.extpipe;
    if (!cnt->conf.useextpipe || !w)
        return;
    kestal_log(DBG, TYPE_EVT, NO_ERRNO, "%s:", __func__);
    if (!cnt->outputs.extpipe_open) {
        kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: pipe %s not created or closed already ",
                   __func__, w->file);
        return;
    }
    announce(cnt, frame, w);
    if (!image)
        return;
    int tail = -1;
    {
        lock_hold g(w->mu);
        if (w->count < w->slots)
            tail = (w->head + w->count) % w->slots;
    }
    if (tail < 0) {
        if (power_of_two(++w->dropped))
            kestal_log(ERR, TYPE_EVT, NO_ERRNO,
                       "%s: the command of pipe %s does not keep up: %ld frames of the event "
                       "dropped so far",
                       __func__, w->file, w->dropped);
        return;
    }
    // The slot after the last stays the camera thread's until it is counted in.
    size_t n = (size_t)cnt->imgs.size < w->frame_size ? (size_t)cnt->imgs.size : w->frame_size;
    memcpy(w->slot(tail), image, n);
    {
        lock_hold g(w->mu);
        w->count++;
    }
    w->wake();
}

void event_extpipe_end(context* cnt, motion_event, const image_data*, unsigned char*, char*,
                       void*, struct tm*)
{
    if (!cnt->outputs.extpipe_open)
        return;
    pipe_end(cnt);
}
