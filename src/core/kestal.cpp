// The process: start-up, daemon mode, signals, the camera threads, supervision with the
// watchdog, restart on SIGHUP and the orderly shutdown.
#include "core/kestal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "alg/draw.h"
#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/camera_requests.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/camera_loop.h"
#include "core/camera_work.h"
#include "event/dbase.h"
#include "event/ffmpeg.h"
#include "http/http_tls.h"
#include "http/webhttpd.h"
#include "index/index.h"
#include "mqtt/mqtt.h"
#include "video/video_common.h"

// ---- signals ----

// Requests stored by the signal handlers and carried out by the main thread
// (apply_signal_requests). A handler never touches cnt_list: the list is reallocated
// while the configuration is read and freed at shutdown and restart.
static std::atomic<int> sig_stop{0};     // SIGINT, SIGQUIT, SIGTERM; never cleared
static std::atomic<int> sig_restart{0};  // SIGHUP
static std::atomic<int> sig_snapshot{0}; // SIGALRM
static std::atomic<int> sig_makemovie{0}; // SIGUSR1
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");

static void sig_handler(int signo)
{
    switch (signo) {
    case SIGALRM:
        sig_snapshot = 1;
        break;
    case SIGUSR1:
        sig_makemovie = 1;
        break;
    case SIGHUP:
        sig_restart = 1;
        break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        sig_stop = 1;
        break;
    case SIGVTALRM: {
        static const char msg[] = "SIGVTALRM went off\n";
        ssize_t r = write(STDOUT_FILENO, msg, sizeof(msg) - 1);
        (void)r;
        break;
    }
    default:
        break;
    }
}

// A stop request wins over any restart, pending or under way.
static bool stop_requested() { return sig_stop.load() != 0; }

// A reload that cannot read the configuration file the daemon runs on would end the
// daemon (a file named with -c) or start it on the defaults (a file it found): the
// cameras go on with the running configuration instead.
static bool configuration_readable()
{
    if (!cnt_list || !cnt_list[0] || !cnt_list[0]->conf_filename[0])
        return true; // running on the defaults: nothing to lose
    const char* name = cnt_list[0]->conf_filename;
    if (FILE* f = fopen(name, "r")) {
        fclose(f);
        return true;
    }
    kestal_log(ERR, TYPE_ALL, SHOW_ERRNO,
               "%s: Configuration file %s cannot be read - not restarting, the cameras go on "
               "with the running configuration", "kestal_main", name);
    return false;
}

// Main thread: carries the stored signal requests over to the cameras, as requests to
// each (camera_requests.h) and the supervision words, and does the supervisor's part of
// what other threads asked of the cameras, and the owner's part for a camera whose
// thread does not run: the main thread owns its record then.
static void apply_signal_requests()
{
    static bool stop_applied = false;
    const bool stop = stop_requested() && !stop_applied;
    const bool hup =
        sig_restart.exchange(0) != 0 && !stop_requested() && configuration_readable();
    if (stop) {
        stop_applied = true;
        restart = 0;
    } else if (hup) {
        restart = 1;
    }
    if (stop || hup) {
        if (cnt_list) {
            for (int i = 0; cnt_list[i]; i++) {
                camera_request_makemovie(cnt_list[i]);
                cnt_list[i]->finish = 1;
                // A restart starts every camera anew; a stop leaves them ended.
                cnt_list[i]->restart = 0;
            }
        }
        finish = 1;
    }
    const bool snap = sig_snapshot.exchange(0) != 0;
    const bool movie = sig_makemovie.exchange(0) != 0;
    if (cnt_list && (snap || movie)) {
        for (int i = 0; cnt_list[i]; i++) {
            if (snap && cnt_list[i]->conf.snapshot_interval)
                camera_request_snapshot(cnt_list[i]);
            if (movie)
                camera_request_makemovie(cnt_list[i]);
        }
    }
    for (int i = 0; cnt_list && cnt_list[i]; i++) {
        camera_supervise(cnt_list[i]);
        if (!cnt_list[i]->running)
            camera_work_run(cnt_list[i]);
    }
}

static void sigchild_handler(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

static void setup_signals()
{
    struct sigaction sa_child = {};
    sa_child.sa_handler = sigchild_handler;
    sigemptyset(&sa_child.sa_mask);
    sa_child.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa_child, nullptr);
    sigaction(SIGPIPE, &sa_child, nullptr);

    struct sigaction sa = {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1})
        sigaction(s, &sa, nullptr);

    struct sigaction sa_vt = {};
    sa_vt.sa_handler = sig_handler;
    sigemptyset(&sa_vt.sa_mask);
    sa_vt.sa_flags = 0; // interrupts the blocking call, so a cancellation can act
    sigaction(SIGVTALRM, &sa_vt, nullptr);
}

// ---- start-up ----

// The process id file of a daemon, locked for the life of the process: a second daemon
// started on the same file is refused, and the file of a daemon that has died (its lock
// went with it) is taken over. Touched by the main thread only, and by the exit after
// exhausted memory.
namespace {
int pid_fd = -1;        // the locked file, -1: none
char pid_path[4096];    // its name, as it was locked (a reload may name another)
} // namespace

// Opens and locks the process id file `path`: its descriptor; -1 when it cannot be
// opened (errno; ELOOP for a link), or -2 when a running process holds its lock (the
// file's text, that process's id, in `holder`). The file is the daemon's own, which it
// empties and writes: a link in its place (anyone's who may write to its folder) is
// never followed, or the daemon would overwrite the file it points to.
static int pid_file_lock(const char* path, char* holder, size_t holder_size)
{
    holder[0] = '\0';
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                ssize_t n = pread(fd, holder, holder_size - 1, 0);
                holder[n > 0 ? n : 0] = '\0';
                holder[strcspn(holder, "\n")] = '\0';
            }
            close(fd);
            errno = err;
            return err == EWOULDBLOCK ? -2 : -1;
        }
        // The daemon that held it may have removed the file between the open and the
        // lock (and another been made): only the file that still bears the name counts.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Takes the process id file of the main context before the fork, so that a refusal
// reaches whoever started the daemon, with a failing exit status.
static void pid_file_take(context* main_cnt, const char* who)
{
    const char* path = main_cnt->conf.pid_file;
    if (!path)
        return;
    char holder[64];
    int fd = pid_file_lock(path, holder, sizeof(holder));
    if (fd == -2) {
        kestal_log(EMG, TYPE_ALL, NO_ERRNO,
                   "%s: Exit kestal, process id file (pid file) %s is held by kestal process %s, "
                   "which is still running - stop it first, or give this one another -p file",
                   who, path, holder[0] ? holder : "(unknown)");
        exit(KESTAL_EXIT_FAILURE);
    }
    if (fd < 0 && errno == ELOOP) {
        kestal_log(EMG, TYPE_ALL, NO_ERRNO,
                   "%s: Exit kestal, process id file (pid file) %s is a link, which is not "
                   "followed - remove it, or give the daemon another -p file",
                   who, path);
        exit(KESTAL_EXIT_FAILURE);
    }
    if (fd < 0) {
        kestal_log(EMG, TYPE_ALL, SHOW_ERRNO,
                   "%s: Exit kestal, cannot create process id file (pid file) %s", who, path);
        exit(KESTAL_EXIT_FAILURE);
    }
    ssize_t n = pread(fd, holder, sizeof(holder) - 1, 0);
    holder[n > 0 ? n : 0] = '\0';
    holder[strcspn(holder, "\n")] = '\0';
    if (holder[0])
        kestal_log(NTC, TYPE_ALL, NO_ERRNO,
                   "%s: Taking over process id file %s of process %s, which has ended", who, path,
                   holder);
    pid_fd = fd;
    snprintf(pid_path, sizeof(pid_path), "%s", path);
}

// Writes the calling process's id into the locked process id file; false on failure.
static bool pid_file_write()
{
    char text[32];
    int len = snprintf(text, sizeof(text), "%d\n", getpid());
    return ftruncate(pid_fd, 0) == 0 && pwrite(pid_fd, text, (size_t)len, 0) == len;
}

static void become_daemon()
{
    const char* who = "become_daemon";
    context* main_cnt = cnt_list[0];
    pid_file_take(main_cnt, who);
    pid_t pid = fork();
    if (pid < 0) {
        kestal_log(EMG, TYPE_ALL, SHOW_ERRNO, "%s: Exit kestal, cannot go to daemon mode", who);
        if (pid_fd >= 0)
            unlink(pid_path); // nobody holds it
        exit(KESTAL_EXIT_FAILURE);
    }
    if (pid != 0) {
        // The lock stays with the daemon, which shares the locked file.
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal going to daemon mode", who);
        exit(0);
    }

    bool pid_written = false;
    if (pid_fd >= 0) {
        if (!pid_file_write()) {
            kestal_log(EMG, TYPE_ALL, SHOW_ERRNO,
                       "%s: Exit kestal, cannot create process id file (pid file) %s", who,
                       pid_path);
            unlink(pid_path);
            if (ptr_logfile)
                myfclose(ptr_logfile);
            exit(KESTAL_EXIT_FAILURE);
        }
        pid_written = true;
    }

    if (chdir("/") != 0)
        kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Could not change directory", who);

    setpgid(0, 0);
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    setsid();

    int fd = open("/dev/null", O_RDONLY);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd != -1) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }

    if (pid_written)
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Created process id file %s. Process ID is %d",
                   who, pid_path, getpid());

    struct sigaction sig_ign = {};
    sig_ign.sa_handler = SIG_IGN;
    sigemptyset(&sig_ign.sa_mask);
    sigaction(SIGTTOU, &sig_ign, nullptr);
    sigaction(SIGTTIN, &sig_ign, nullptr);
    sigaction(SIGTSTP, &sig_ign, nullptr);

    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal running as daemon process", "kestal_startup");
}

static context** cntlist_create(int argc, char** argv)
{
    context** list = (context**)mymalloc(sizeof(context*) * 2);
    list[0] = new context();
    context_init(list[0]);
    list[1] = nullptr;
    list[0]->conf.argc = argc;
    list[0]->conf.argv = argv;
    return list;
}

void kestal_startup(int daemonize, int argc, char** argv)
{
    const char* who = "kestal_startup";
    // Published only once complete: reading the files reallocates the list.
    context** list = cntlist_create(argc, argv);
    list = conf_load(list);
    conf_report_unserved(list);
    cnt_list = list;
    context* main_cnt = cnt_list[0];

    // The level and type in force are the logger's, set below.
    unsigned int log_level;
    if (main_cnt->conf.log_level >= 1 && main_cnt->conf.log_level <= 9) {
        log_level = main_cnt->conf.log_level - 1;
    } else {
        main_cnt->conf.log_level = 6;
        log_level = NTC;
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Using default log level (%s) (%d)", who,
                   get_log_level_str(log_level), 6);
    }
    // Until the configured level is handed over, notices still reach the log.
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal " KESTAL_VERSION " Started", who);

    if (main_cnt->conf.log_file && strncmp(main_cnt->conf.log_file, "syslog", 6) != 0) {
        set_log_mode(LOG_TO_FILE);
        ptr_logfile = set_logfile(main_cnt->conf.log_file);
        if (!ptr_logfile) {
            kestal_log(EMG, TYPE_ALL, SHOW_ERRNO, "%s: Exit kestal, cannot create log file %s",
                       who, (const char*)main_cnt->conf.log_file);
            exit(KESTAL_EXIT_FAILURE); // for whoever started the daemon (a service manager)
        }
        set_log_mode(LOG_TO_SYSLOG);
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Logging to file (%s)", who,
                   (const char*)main_cnt->conf.log_file);
        set_log_mode(LOG_TO_FILE);
    } else {
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Logging to syslog", who);
    }

    unsigned int log_type = get_log_type(main_cnt->conf.log_type_str);
    if (!main_cnt->conf.log_type_str || log_type == 0) {
        log_type = TYPE_ALL;
        main_cnt->conf.log_type_str = mystrcpy(main_cnt->conf.log_type_str, "ALL");
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Using default log type (%s)", who,
                   get_log_type_str(log_type));
    }
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Using log type (%s) log level (%s)", who,
               get_log_type_str(log_type), get_log_level_str(log_level));
    set_log_level(log_level);
    set_log_type(log_type);

    initialize_chars();

    // A server asked to speak TLS never runs in plain text: at start, files that do not
    // load end the daemon; at a reload the certificate loaded before stays.
    if (http_tls_configure(cnt_list, daemonize != 0) != 0 && daemonize)
        exit(KESTAL_EXIT_FAILURE);

    if (daemonize && main_cnt->conf.daemon && !main_cnt->conf.setup_mode)
        become_daemon();

    vid_init();
}

void kestal_remove_pid()
{
    context* main_cnt = cnt_list ? cnt_list[0] : nullptr;
    if (pid_fd >= 0 && !restart) {
        // Removed while still locked, so that no other daemon takes the file meanwhile.
        if (unlink(pid_path) == 0)
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Removed process id file (pid file).",
                       __func__);
        else
            kestal_log(ERR, TYPE_ALL, SHOW_ERRNO, "%s: Error removing pid file", __func__);
        close(pid_fd);
        pid_fd = -1;
    }
    if (ptr_logfile) {
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Closing logfile (%s).", __func__,
                   main_cnt && main_cnt->conf.log_file ? main_cnt->conf.log_file : "");
        // Other threads stop writing to the file before it is closed.
        set_log_mode(LOG_TO_SYSLOG);
        myfclose(ptr_logfile);
        ptr_logfile = nullptr;
    }
}

void kestal_shutdown()
{
    // After the camera threads' last events, before their contexts go; offline only
    // when the daemon ends.
    mqtt_stop(!restart);
    kestal_remove_pid();
    // Withdrawn before its contexts go, so that nothing finds a freed one through it.
    webcontrol_release_list();
    context** list = cnt_list;
    cnt_list = nullptr;
    if (list) {
        for (int i = 0; list[i]; i++) {
            conf_free_strings(list[i]);
            context_destroy(list[i]);
        }
        free(list);
    }
    // No thread is left that could read a replaced option text.
    conf_free_retired();
    vid_cleanup();
    myfbuffers_free();
}

// ---- camera threads ----

// Cancelling a camera thread: a thread that has not turned its frame loop for 90 seconds is
// given up on. It is asked to cancel, but camera threads run with cancellation disabled,
// so that none can ever be ended while it holds a lock (the capture registry, a shared
// device, global_lock, the file buffer pool, the stream list) or half-way through changing
// shared state. What frees a thread blocked in a system call is the SIGVTALRM that the
// supervisor sends it every second from then on: the call returns early, the capture code
// reports a failure, and the loop sees `finish` (set at the graceful-restart step) and
// leaves through its normal exit path, releasing everything itself. A thread stuck in a
// call that the signal does not interrupt cannot be ended at all: it stays, marked as
// running, and its camera is not restarted. Should a thread end without its exit path,
// the supervisor sees thread_alive cleared and runs kestal_cleanup on its behalf.
namespace {
struct alive_marker {
    context* cnt;
    explicit alive_marker(context* c) : cnt(c) { cnt->thread_alive = 1; }
    // Runs on every way out, also while a cancellation unwinds the thread.
    ~alive_marker() { cnt->thread_alive = 0; }
};
} // namespace

static void* camera_thread_main(void* arg)
{
    context* cnt = (context*)arg;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    alive_marker marker(cnt);
    metrics_thread_marker counted(cnt->threadnr);
    return kestal_loop(cnt);
}


void start_kestal_thread(context* cnt, pthread_attr_t* attr)
{
    const char* who = "start_kestal_thread";
    context* main_cnt = cnt_list[0];
    if (cnt->conf.stream_port < 0 || cnt->conf.stream_port > 65535) {
        // Taken as it stands, the number would wrap round to some other port.
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: Stream port number %d for thread %d is not a TCP port (1 to 65535)", who,
                   (int)cnt->conf.stream_port, cnt->threadnr);
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Stream feature for thread %d is disabled.", who,
                   cnt->threadnr);
        cnt->conf.stream_port = 0;
    }
    if (cnt->conf.stream_port) {
        if (cnt->conf.stream_port == main_cnt->conf.webcontrol_port) {
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: Stream port number %d for thread %d conflicts with the control port",
                       who, (int)cnt->conf.stream_port, cnt->threadnr);
            kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Stream feature for thread %d is disabled.",
                       who, cnt->threadnr);
            cnt->conf.stream_port = 0;
        }
        // Only cameras before this one count: the later camera of a pair loses its stream.
        for (int i = 1; cnt->conf.stream_port && cnt_list[i] && cnt_list[i] != cnt; i++) {
            if (cnt->conf.stream_port == cnt_list[i]->conf.stream_port) {
                kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                           "%s: Stream port number %d for thread %d conflicts with thread %d", who,
                           (int)cnt->conf.stream_port, cnt->threadnr, cnt_list[i]->threadnr);
                kestal_log(WRN, TYPE_ALL, NO_ERRNO,
                           "%s: Stream feature for thread %d is disabled.", who, cnt->threadnr);
                cnt->conf.stream_port = 0;
            }
        }
    }

    kestal_threads_running_add(1);
    cnt->restart = 1;
    cnt->watchdog = WATCHDOG_START;
    cnt->running = 1;
    cnt->thread_alive = 1;
    if (pthread_create(&cnt->thread_id, attr, camera_thread_main, cnt) != 0) {
        cnt->thread_alive = 0;
        cnt->running = 0;
        kestal_threads_running_add(-1);
    }
}

// The camera contexts: 1.. when thread files exist, else the main context alone.
static int first_camera() { return cnt_list[1] ? 1 : 0; }

// A camera context names its source: a network camera URL or a local device. The
// device has a default, so only a configuration that empties it names none.
static bool names_camera(const context* cnt)
{
    return (cnt->conf.netcam_url && cnt->conf.netcam_url[0]) ||
           (cnt->conf.video_device && cnt->conf.video_device[0]);
}

// Starts a thread per camera; false when the configuration names no camera.
static bool start_threads(pthread_attr_t* attr)
{
    const char* who = "kestal_main";
    bool any_camera = false;
    for (int i = first_camera(); cnt_list[i]; i++)
        any_camera = any_camera || names_camera(cnt_list[i]);
    // Without a camera nothing starts but the web control, if it is on; with neither
    // the process ends, and the line says why (the package's default configuration).
    if (!any_camera) {
        const char* file = cnt_list[0]->conf_filename[0] ? cnt_list[0]->conf_filename
                                                        : "the configuration";
        kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                   "%s: No camera configured in %s: set videodevice or netcam_url there, "
                   "or add a thread file per camera, then start kestal again",
                   who, file);
    }
    // Before the cameras, so that it takes their first events.
    index_start(cnt_list);
    for (int i = first_camera(); any_camera && cnt_list[i]; i++) {
        context* cnt = cnt_list[i];
        cnt->threadnr = i ? i : 1;
        if (cnt->conf_filename[0]) {
            cnt->conf_filename[4095] = '\0';
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread %d is from %s", who, cnt->threadnr,
                       cnt->conf_filename);
        }
        if (cnt->conf.netcam_url) {
            // Credentials in the URL never reach the log.
            char url[4096];
            url_without_credentials(cnt->conf.netcam_url, url, sizeof(url));
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread %d is device: %s input %d", who,
                       cnt->threadnr, url, -1);
        }
        else
            kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Thread %d is device: %s input %d", who,
                       cnt->threadnr, cnt->conf.video_device ? (const char*)cnt->conf.video_device : "",
                       (int)cnt->conf.input);
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Stream port %d", who, (int)cnt->conf.stream_port);
        start_kestal_thread(cnt, attr);
    }

    mqtt_start(cnt_list);
    // Started once; after a reload the running web control is handed the new list.
    webcontrol_start(cnt_list, attr);
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Waiting for threads to finish, pid: %d", who,
               getpid());
    return any_camera;
}

// Sleeps the whole time even when signals interrupt it, carrying out signal requests
// every tenth of a second meanwhile. With `until_stop`, a stop request ends it early.
static void sleep_seconds(unsigned int s, bool until_stop = false)
{
    for (unsigned int tenth = 0; tenth < 10 * s; tenth++) {
        apply_signal_requests();
        if (until_stop && stop_requested())
            return;
        // An absolute deadline: resuming a relative sleep after each of many signals
        // may never get through it.
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 100000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
            ;
    }
    apply_signal_requests();
}

static void restart_sequence(int argc, char** argv)
{
    kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Restarting kestal.", "kestal_main");
    kestal_shutdown();
    restart = 0;
    sleep_seconds(5, true);
    kestal_startup(0, argc, argv);
    if (stop_requested())
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Stop requested during the restart",
                   "kestal_main");
    else
        kestal_log(WRN, TYPE_ALL, NO_ERRNO, "%s: Kestal restarted", "kestal_main");
}

// One pass of the watchdog over a camera context.
static void watch_camera(context* cnt, pthread_attr_t* attr)
{
    const char* who = "kestal_main";
    if (!cnt->running && cnt->restart) {
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal thread %d restart", who, cnt->threadnr);
        start_kestal_thread(cnt, attr);
    }
    int wd = cnt->watchdog;
    if (wd < -126)
        return;
    if (wd != WATCHDOG_CANCEL) {
        wd = --cnt->watchdog;
        if (wd == 0) {
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: Thread %d - Watchdog timeout, trying to do a graceful restart", who,
                       cnt->threadnr);
            cnt->finish = 1;
        }
        if (wd == WATCHDOG_CANCEL) {
            kestal_log(ERR, TYPE_ALL, NO_ERRNO,
                       "%s: Thread %d - Watchdog timeout, did NOT restart graceful,killing it!",
                       who, cnt->threadnr);
            pthread_cancel(cnt->thread_id);
        }
        return;
    }
    if (cnt->running) {
        if (!cnt->thread_alive) {
            kestal_log(ERR, TYPE_ALL, NO_ERRNO, "%s: cleaning Thread %d", who, cnt->threadnr);
            kestal_threads_running_add(-1);
            kestal_cleanup(cnt);
            cnt->running = 0;
            cnt->finish = 0;
        } else {
            pthread_kill(cnt->thread_id, SIGVTALRM);
        }
    }
}

int kestal_main(int argc, char** argv)
{
    setup_signals();
    metrics_process_start();
    // Created before start-up so the logger can always ask it.
    kestal_threadnr_key_create();
    helpers_set_fatal_cleanup(kestal_remove_pid);

    kestal_startup(1, argc, argv);
    ffmpeg_init();

    if (cnt_list[0]->conf.setup_mode)
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal running in setup mode.", "kestal_main");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    // Requests that came during start-up; a stop among them starts no camera.
    apply_signal_requests();
    if (restart && !stop_requested())
        restart_sequence(argc, argv);

    int status = KESTAL_EXIT_OK;
    while (!stop_requested()) {
        bool any_camera = start_threads(&attr);

        // Supervision, once a second, until every thread has ended.
        for (;;) {
            sleep_seconds(1);
            int busy = 0;
            // The web control is not waited for: it runs on over a reload.
            for (int i = first_camera(); cnt_list[i]; i++)
                if (cnt_list[i]->running || cnt_list[i]->restart)
                    busy++;
            if (busy == 0 && (finish || threads_running == 0))
                break;
            for (int i = first_camera(); cnt_list[i]; i++)
                watch_camera(cnt_list[i], &attr);
        }

        finish = 0;
        kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Threads finished", "kestal_main");
        if (restart && !stop_requested()) {
            sleep_seconds(2, true);
            if (restart && !stop_requested()) {
                restart_sequence(argc, argv);
                continue;
            }
        }
        // Neither a stop nor a reload was asked for: every camera has ended for good by
        // itself, which a camera does only after a fatal error. A service manager is to
        // see a failure (and may start the daemon again).
        // A configuration that names no camera said so at start and is no failure.
        if (!stop_requested() && !restart && any_camera) {
            status = KESTAL_EXIT_CAMERAS_FAILED;
            kestal_log(EMG, TYPE_ALL, NO_ERRNO,
                       "%s: Every camera has ended after a fatal error - exiting with status %d",
                       "kestal_main", status);
        }
        break;
    }

    webcontrol_stop();
    index_stop();
    sleep_seconds(1);
    dbase_shutdown(); // rows kept over a reload for a database no camera took up again
    kestal_log(NTC, TYPE_ALL, NO_ERRNO, "%s: Kestal terminating", "kestal_main");
    kestal_threadnr_key_delete();
    pthread_attr_destroy(&attr);
    kestal_shutdown();
    return status;
}
