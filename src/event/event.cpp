#include "event/event.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "camera/mystrftime.h"
#include "camera/process.h"
#include "event/ffmpeg.h"
#include "event/ffmpeg_events.h"
#include "event/picture.h"
#include "event/recorder.h"
#include "event/storage.h"
#include "http/stream.h"
#include "index/index.h"
#include "mqtt/mqtt.h"
#include "video/vloopback.h"

namespace {

constexpr size_t PATH_MAX_LEN = 4096;

const char* target_dir(const context* cnt)
{
    return is_set(cnt->conf.filepath) ? (const char*)cnt->conf.filepath : ".";
}

// The two folders are one (the same folder, or the same text where either is missing).
bool same_folder(const char* a, const char* b)
{
    struct stat sa, sb;
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return strcmp(a, b) == 0;
}

// The time a command is expanded at: the frame's, or the camera's present second.
const struct tm* frame_tm(const context* cnt, const image_data* frame)
{
    return frame ? &frame->timestamp_tm : cnt->currenttime_tm;
}

// True when finished children are reaped by the kernel (SIGCHLD ignored or installed
// with SA_NOCLDWAIT), so nobody has to wait for them.
bool children_reaped_automatically()
{
    struct sigaction sa;
    if (sigaction(SIGCHLD, nullptr, &sa) != 0)
        return false;
    return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT);
}

// Closes descriptors from `from` to `to` (inclusive).
void close_fds(unsigned from, unsigned to)
{
    if (from > to)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, from, to, 0U) == 0)
        return;
#endif
    unsigned top = (unsigned)getdtablesize() - 1;
    for (unsigned fd = to < top ? to : top; fd >= from && fd > 2; fd--)
        close((int)fd);
}

// In the command child: everything the daemon set up that a shell should not inherit.
// `keep` (close-on-exec) survives until the exec.
void child_reset(int keep)
{
    setsid();
    // Ignored signals and the blocked set survive exec; a shell command expects the
    // defaults (a shell with SIGCHLD ignored cannot wait for its own commands).
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only 0, 1 and 2 go to the command.
    if (keep > 2) {
        close_fds(3, (unsigned)keep - 1);
        close_fds((unsigned)keep + 1, ~0U);
    } else {
        close_fds(3, ~0U);
    }
}

// A command that cannot be built is not run; the reason is logged at most once a minute
// per camera (commands run on the camera thread), with a count of those left out.
void report_not_run(const char* command, long why)
{
    thread_local time_t logged = 0;
    thread_local long skipped = 0;
    const time_t now = time(nullptr);
    if (logged && now >= logged && now - logged < 60) {
        skipped++;
        return;
    }
    char more[64] = "";
    if (skipped)
        snprintf(more, sizeof(more), " (%ld more since the last message)", skipped);
    kestal_log(ERR, TYPE_EVT, NO_ERRNO, "%s: command not run%s: %s: '%s'", "exec_command", more,
               why == MYSTRFTIME_NOT_A_NUMBER
                   ? "a text value (%f or %C) stands inside $((...)) or ${...}, where only a "
                     "number may; refer to \"$KESTAL_FILE\" or \"$KESTAL_EVENT_TEXT\" instead"
                   : "it does not fit in 4095 characters once expanded",
               command);
    logged = now;
    skipped = 0;
}

// Starts `command` expanded for `frame` (with the file name and type for %f and %n) in a
// shell of its own session. The camera thread never waits for the command itself; it
// waits only until the shell has been executed, so that a failed exec is logged here (a
// forked child of this multi-threaded process must not use the logger).
void exec_command(context* cnt, const image_data* frame, const char* command,
                  const char* filename, int filetype)
{
    char stamp[PATH_MAX_LEN];
    shell_values values;
    long expanded = mystrftime_shell(cnt, frame, stamp, sizeof(stamp), command,
                                     frame_tm(cnt, frame), filename, filetype, &values);
    if (expanded < 0) {
        report_not_run(command, expanded);
        return;
    }
    if (expanded == 0)
        return;
    // Built before the fork: the child may only make async-signal-safe calls.
    thread_local std::vector<char*> envp;
    command_environment(values, envp);
    char* const argv[] = {(char*)"sh", (char*)"-c", stamp, (char*)" &", nullptr};

    int report[2] = {-1, -1}; // the child writes its errno here when exec fails
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;
    const bool reaped = children_reaped_automatically();
    pid_t pid = fork();
    if (pid < 0) {
        kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Unable to start external command '%s'",
                   __func__, stamp);
        if (report[0] >= 0) {
            close(report[0]);
            close(report[1]);
        }
        return;
    }
    if (pid == 0) {
        if (report[0] >= 0)
            close(report[0]);
        if (!reaped) {
            // Nobody reaps for us: a short-lived middle child leaves the command to init,
            // and the camera thread waits only for the middle child.
            pid_t grandchild = fork();
            if (grandchild != 0) {
                if (grandchild < 0 && report[1] >= 0) {
                    int err = errno;
                    ssize_t w = write(report[1], &err, sizeof(err));
                    (void)w;
                }
                _exit(grandchild < 0 ? 1 : 0);
            }
        }
        child_reset(report[1]);
        execve("/bin/sh", argv, envp.data());
        int err = errno;
        if (report[1] >= 0) {
            ssize_t w = write(report[1], &err, sizeof(err));
            (void)w;
        }
        _exit(1);
    }
    kestal_log(DBG, TYPE_EVT, NO_ERRNO, "%s: Executing external command '%s'", __func__, stamp);
    if (report[0] >= 0) {
        close(report[1]);
        int err = 0;
        ssize_t n;
        while ((n = read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
        }
        close(report[0]);
        if (n == (ssize_t)sizeof(err)) {
            errno = err;
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Unable to start external command '%s'",
                       __func__, stamp);
        }
    }
    if (!reaped) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// ---- small handlers ----

void event_newfile(context*, motion_event, const image_data* frame, unsigned char*, char* filename,
                   void* eventdata, struct tm*)
{
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s: File of type %ld saved to: %s", __func__,
               (long)eventdata, filename ? filename : "");
}

// Pictures count when written, movies when closed (only then is their size known).
void event_metrics_file(context* cnt, motion_event type, const image_data* frame, unsigned char*,
                        char* filename, void* eventdata, struct tm*)
{
    long filetype = (long)eventdata;
    bool picture = type == EVENT_FILECREATE && (filetype & FILETYPE_ANY_PICTURE);
    bool movie = type == EVENT_FILECLOSE && (filetype & FILETYPE_ANY_MOVIE);
    if (picture || movie)
        metrics_file_written(metrics_camera(cnt->threadnr), filename, picture);
}

void event_beep(context* cnt, motion_event, const image_data* frame, unsigned char*, char*, void*,
                struct tm*)
{
    if (!cnt->conf.quiet) {
        ssize_t rc = write(STDOUT_FILENO, "\a", 1);
        (void)rc;
    }
}

void event_new_video(context* cnt, motion_event, const image_data* frame, unsigned char*, char*,
                     void*, struct tm*)
{
    outputs_state& out = cnt->outputs;
    out.movie_last_shot = -1;
    // the rate of a healthy stretch: one measured while the camera was away is not it
    out.movie_fps = (int)(cnt->healthy_rate ? cnt->healthy_rate : cnt->lastrate);
    kestal_log(INF, TYPE_EVT, NO_ERRNO, "%s FPS %d", __func__, out.movie_fps);
    if (out.movie_fps > 30)
        out.movie_fps = 30;
    else if (out.movie_fps < 2)
        out.movie_fps = 2;
}

void event_vid_putpipe(context* cnt, motion_event, const image_data* frame, unsigned char* img,
                       char*, void* eventdata, struct tm*)
{
    if (!eventdata)
        return;
    int dev = *(int*)eventdata;
    if (dev >= 0 && img) {
        if (vid_putpipe(dev, img, cnt->imgs.size) == -1)
            kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Failed to put image into video pipe",
                       __func__);
    }
}

void event_stream_put(context* cnt, motion_event, const image_data* frame, unsigned char* img,
                      char*, void*, struct tm*)
{
    if (cnt->conf.stream_port && img)
        stream_put(cnt, frame, img);
}

void event_stop_stream(context* cnt, motion_event, const image_data*, unsigned char*, char*,
                       void*, struct tm*)
{
    if (cnt->conf.stream_port && cnt->stream.clients.socket != -1)
        stream_stop(cnt);
}

// ---- picture handlers ----

const char* picture_pattern(const context* cnt)
{
    return cnt->conf.imagepath ? cnt->conf.imagepath : "%v-%Y%m%d%H%M%S-%q";
}

void event_image_detect(context* cnt, motion_event, const image_data* frame, unsigned char* img,
                        char*, void*, struct tm* tm)
{
    if (!(cnt->outputs.new_img & 1) || !img)
        return;
    char name[PATH_MAX_LEN];
    char path[2 * PATH_MAX_LEN];
    mystrftime(cnt, frame, name, sizeof(name), picture_pattern(cnt), tm, nullptr, 0);
    snprintf(path, sizeof(path), "%s/%s.%s", target_dir(cnt), name, imageext(cnt));
    put_picture(cnt, frame, path, img, FILETYPE_PICTURE);
}

void event_imagem_detect(context* cnt, motion_event, const image_data* frame, unsigned char*,
                         char*, void*, struct tm* tm)
{
    if (!cnt->conf.motion_img || !cnt->imgs.out)
        return;
    char name[PATH_MAX_LEN];
    char namem[PATH_MAX_LEN + 2];
    char path[2 * PATH_MAX_LEN];
    mystrftime(cnt, frame, name, sizeof(name), picture_pattern(cnt), tm, nullptr, 0);
    snprintf(namem, sizeof(namem), "%sm", name);
    snprintf(path, sizeof(path), "%s/%s.%s", target_dir(cnt), namem, imageext(cnt));
    put_picture(cnt, frame, path, cnt->imgs.out, FILETYPE_DEBUG_PICTURE);
}

void event_image_snapshot(context* cnt, motion_event, const image_data* frame,
                          unsigned char* img, char*, void*, struct tm* tm)
{
    const char* value = cnt->conf.snappath;
    size_t len = value ? strlen(value) : 0;
    char name[PATH_MAX_LEN];
    char path[2 * PATH_MAX_LEN + 32];
    const char* ext = imageext(cnt);
    const char* top = target_dir(cnt);

    if (img && value && len >= 8 && strcmp(value + len - 8, "lastsnap") == 0) {
        // One file, replaced by each snapshot (written beside it and put in its place,
        // so a link there is replaced, never followed); no link.
        char tag[32];
        shared_name_tag(cnt, value, tag, sizeof tag);
        mystrftime(cnt, frame, name, sizeof(name), value, tm, nullptr, 0);
        snprintf(path, sizeof(path), "%s/%s%s.%s", top, name, tag, ext);
        put_picture_as(cnt, frame, path, sizeof path, img, FILETYPE_SNAPSHOT, PICTURE_REPLACE);
    } else if (img) {
        mystrftime(cnt, frame, name, sizeof(name), value ? value : "%v-%Y%m%d%H%M%S-snapshot",
                   tm, nullptr, 0);
        snprintf(path, sizeof(path), "%s/%s.%s", top, name, ext);
        // The link goes only to a snapshot that was saved, under the name it got.
        if (put_picture_as(cnt, frame, path, sizeof path, img, FILETYPE_SNAPSHOT,
                           PICTURE_NEW) == 0) {
            const char* relative = path + strlen(top) + 1;
            char linkname[64];
            char linkpath[PATH_MAX_LEN + 64];
            lastsnap_link_name(cnt, linkname, sizeof linkname);
            snprintf(linkpath, sizeof(linkpath), "%s/%s", top, linkname);
            below_swap swap;
            if (below_swap_symlink(top, linkpath, relative, &swap) != 0 ||
                below_swap_commit(&swap) != 0)
                kestal_log(ERR, TYPE_EVT, SHOW_ERRNO, "%s: Could not create symbolic link [%s]",
                           __func__, relative);
        }
    }
    cnt->snapshot = 0;
}

// A row runs either its handler or, when set, the command of option `command`: with no
// file, or (`filetypes` set) for a file of those types, with the file's name and type.
struct event_row {
    motion_event type;
    event_handler handler;
    conf_word<char*> config::*command = nullptr;
    long filetypes = 0;
};

void event_command(context* cnt, const event_row& row, const image_data* frame,
                   char* filename, void* eventdata)
{
    const char* command = cnt->conf.*row.command;
    if (!command)
        return;
    if (!row.filetypes) {
        exec_command(cnt, frame, command, nullptr, 0);
        return;
    }
    const long filetype = (long)eventdata;
    if (filetype & row.filetypes)
        exec_command(cnt, frame, command, filename, (int)filetype);
}

// The calling order of the handlers of each type.
const event_row event_handlers[] = {
    {EVENT_FILECREATE, event_sqlnewfile},
    {EVENT_FILECREATE, nullptr, &config::on_picture_save, FILETYPE_ANY_PICTURE},
    {EVENT_FILECREATE, nullptr, &config::on_movie_start, FILETYPE_ANY_MOVIE},
    {EVENT_FILECREATE, event_newfile},
    {EVENT_FILECREATE, event_storage_note},
    {EVENT_FILECREATE, event_metrics_file},
    {EVENT_FILECREATE, event_index_file},
    {EVENT_MOTION, event_beep},
    {EVENT_MOTION, nullptr, &config::on_motion_detected},
    {EVENT_MOTION, event_index_event},
    {EVENT_AREA_DETECTED, nullptr, &config::on_area_detected},
    {EVENT_FIRSTMOTION, nullptr, &config::on_event_start},
    {EVENT_ENDMOTION, nullptr, &config::on_event_end},
    {EVENT_IMAGE_DETECTED, event_image_detect},
    {EVENT_IMAGEM_DETECTED, event_imagem_detect},
    {EVENT_IMAGE_SNAPSHOT, event_image_snapshot},
    {EVENT_IMAGE, event_vid_putpipe},
    {EVENT_IMAGEM, event_vid_putpipe},
    {EVENT_STREAM, event_stream_put},
    {EVENT_FIRSTMOTION, event_index_event}, // before the files of the event
    {EVENT_FIRSTMOTION, event_new_video},
    // The event's movie by packet copy, when it is one, before the encoded movies.
    {EVENT_FIRSTMOTION, event_copy_newfile},
    {EVENT_FIRSTMOTION, event_ffmpeg_newfile},
    {EVENT_IMAGE_DETECTED, event_copy_put},
    {EVENT_IMAGE_DETECTED, event_ffmpeg_put},
    {EVENT_FFMPEG_PUT, event_ffmpeg_put},
    {EVENT_ENDMOTION, event_copy_closefile},
    {EVENT_ENDMOTION, event_ffmpeg_closefile},
    {EVENT_TIMELAPSE, event_ffmpeg_timelapse},
    {EVENT_TIMELAPSEEND, event_ffmpeg_timelapseend},
    {EVENT_FILECLOSE, nullptr, &config::on_movie_end, FILETYPE_ANY_MOVIE},
    {EVENT_FILECLOSE, event_storage_note},
    {EVENT_FILECLOSE, event_metrics_file},
    {EVENT_FILECLOSE, event_index_file},
    {EVENT_FIRSTMOTION, event_create_extpipe},
    {EVENT_IMAGE_DETECTED, event_extpipe_put},
    {EVENT_FFMPEG_PUT, event_extpipe_put},
    {EVENT_ENDMOTION, event_extpipe_end},
    {EVENT_ENDMOTION, event_index_event}, // after the files of the event
    {EVENT_CAMERA_LOST, nullptr, &config::on_camera_lost},
    {EVENT_STOP, event_stop_stream},
    // Last, so that the start knows the movie's name and the end the picture's.
    {EVENT_FILECREATE, event_mqtt_file},
    {EVENT_FIRSTMOTION, event_mqtt_start},
    {EVENT_MOTION, event_mqtt_motion},
    {EVENT_ENDMOTION, event_mqtt_end},
};

} // namespace

void command_child_reset(int keep) { child_reset(keep); }

void command_environment(const shell_values& values, std::vector<char*>& envp)
{
    envp.clear();
    for (char** e = environ; e && *e; e++) {
        // An entry of the process's own under a value's name would stand in for a
        // value that this command does not have.
        if (strncmp(*e, "KESTAL_FILE=", 12) == 0 || strncmp(*e, "KESTAL_EVENT_TEXT=", 18) == 0)
            continue;
        envp.push_back(*e);
    }
    for (const char* const* v = values.entries; *v; v++)
        envp.push_back((char*)*v);
    envp.push_back(nullptr);
}

bool target_dir_shared(const context* cnt)
{
    if (!cnt_list || !cnt_list[0])
        return false;
    // With cameras of their own files, element 0 holds the main options only.
    const int first = cnt_list[1] ? 1 : 0;
    for (int i = first; cnt_list[i]; i++)
        if (cnt_list[i] != cnt && same_folder(target_dir(cnt_list[i]), target_dir(cnt)))
            return true;
    return false;
}

void shared_name_tag(const context* cnt, const char* pattern, char* out, size_t n)
{
    out[0] = '\0';
    if ((pattern && strstr(pattern, "%t")) || !target_dir_shared(cnt))
        return;
    snprintf(out, n, "-cam%d", cnt->threadnr);
}

void lastsnap_link_name(const context* cnt, char* out, size_t n)
{
    char tag[32];
    shared_name_tag(cnt, nullptr, tag, sizeof tag);
    snprintf(out, n, "lastsnap%s.%s", tag, imageext(cnt));
}

const char* imageext(const context* cnt) { return cnt->imgs.picture_type == 1 ? "ppm" : "jpg"; }

void event(context* cnt, motion_event type, const image_data* frame, unsigned char* image,
           char* filename, void* eventdata, struct tm* tm)
{
    for (const event_row& row : event_handlers) {
        if (row.type != type)
            continue;
        if (row.command)
            event_command(cnt, row, frame, filename, eventdata);
        else
            row.handler(cnt, type, frame, image, filename, eventdata, tm);
    }
}
