// Writes the manual page kestal(1) in troff: the usage text for the command line,
// every option of the option table with its help text and the metrics with theirs, so
// that the page never drifts from the program; the camera URLs, the web control, the
// service, the messages users meet first and examples around them. Usage: kestal-man >
// kestal.1.in; the install step puts the configuration folder of the install prefix in
// place of @SYSCONFDIR@.
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "conf/conf.h"

// Escapes a line of plain text for troff: backslashes, and a leading dot or quote
// that would read as a request.
static std::string man_escape(const std::string& line)
{
    std::string out;
    for (char c : line) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

static std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The command-line switches of the usage text: lines that start with '-', the switch
// and its argument before the first tab, the description after the last.
static void man_switches()
{
    for (const std::string& line : split_lines(usage_text())) {
        if (line.empty() || line[0] != '-')
            continue;
        size_t tab = line.find('\t');
        size_t last = line.find_last_of('\t');
        if (tab == std::string::npos)
            continue;
        std::string sw = line.substr(0, tab);
        while (!sw.empty() && sw.back() == ' ')
            sw.pop_back();
        std::string text = line.substr(last + 1);
        size_t space = sw.find(' ');
        printf(".TP\n");
        if (space == std::string::npos)
            printf(".B %s\n", man_escape(sw).c_str());
        else
            printf(".BI \"%s \" \"%s\"\n", man_escape(sw.substr(0, space)).c_str(),
                   man_escape(sw.substr(space + 1)).c_str());
        printf("%s\n", man_escape(text).c_str());
    }
}

// The exit statuses of the usage text: after its "Exit status:" line, up to the next
// empty line, a status and its text before the tab, continued on lines that start with
// a tab.
static void man_exit_status()
{
    bool in = false;
    for (const std::string& line : split_lines(usage_text())) {
        if (line == "Exit status:") {
            in = true;
            printf(".SH EXIT STATUS\n");
            continue;
        }
        if (!in)
            continue;
        if (line.empty())
            break;
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        if (tab > 0)
            printf(".TP\n.B %s\n", man_escape(line.substr(0, tab)).c_str());
        printf("%s\n", man_escape(line.substr(tab + 1)).c_str());
    }
}

// Every option with its help text; the table's section banners become subsections.
static void man_options()
{
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        std::vector<std::string> body;
        // The help as the example configuration has it, its default sentence included.
        const char* help = conf_help(i);
        for (const std::string& raw : split_lines(help)) {
            std::string line = raw;
            if (line.rfind("####", 0) == 0)
                continue;
            if (line.rfind("# ", 0) == 0)
                line = line.substr(2);
            else if (line == "#")
                line.clear();
            if (line.empty())
                continue;
            body.push_back(line);
        }
        // A banner's title is the first line after a "####" line.
        const char* banner = strstr(help, "####\n# ");
        size_t skip = 0;
        if (banner) {
            const char* title = banner + 7;
            const char* end = strchr(title, '\n');
            std::string t(title, end ? (size_t)(end - title) : strlen(title));
            printf(".SS %s\n", man_escape(t).c_str());
            skip = 1;
        }
        printf(".TP\n.B %s\n", man_escape(row.param_name).c_str());
        for (size_t k = skip; k < body.size(); k++)
            printf("%s\n", man_escape(body[k]).c_str());
    }
}

// ---- the page's own text ----

static void section(const char* name) { printf(".SH %s\n", name); }

static void para(const char* text) { printf(".PP\n%s\n", man_escape(text).c_str()); }

// A tagged paragraph: `term` in bold, then its text.
static void tagged(const char* term, const char* text)
{
    printf(".TP\n.B %s\n%s\n", man_escape(term).c_str(), man_escape(text).c_str());
}

// Lines shown as they stand (a configuration, commands), indented.
static void literal(std::initializer_list<const char*> lines)
{
    printf(".PP\n.RS\n.nf\n");
    for (const char* line : lines)
        printf("%s\n", man_escape(line).c_str());
    printf(".fi\n.RE\n");
}

struct term_text {
    const char* term;
    const char* text;
};

static void tagged_list(std::initializer_list<term_text> items)
{
    for (const term_text& item : items)
        tagged(item.term, item.text);
}

static void man_cameras()
{
    section("CAMERAS");
    para("Each camera is a local device (videodevice: a Video4Linux2 device, or a device of "
         "the first Video4Linux interface) or a network camera (netcam_url). A network camera's "
         "URL is scheme://[user:password@]host[:port]/path; netcam_userpass gives the user "
         "and password instead. The picture size of http, mjpg, ftp and file cameras is taken "
         "from their first picture; rtsp and mjpeg pictures are scaled to width x height. "
         "Sizes are multiples of 8. The schemes and what each expects from the camera:");
    tagged_list({
        {"http://",
         "An HTTP camera that answers a GET of the path with one JPEG picture (asked again "
         "for every frame) or with a multipart stream of JPEG pictures "
         "(multipart/x-mixed-replace), as most IP cameras do. Port 80 unless given. "
         "netcam_keepalive chooses HTTP/1.0 or 1.1 and keep-alive, netcam_proxy an HTTP "
         "proxy."},
        {"mjpg://",
         "A camera that streams MJPG blocks over HTTP: a chunk format of some older cameras, "
         "not multipart MJPEG. Give the port: none is assumed."},
        {"mjpeg://",
         "An MJPEG stream over HTTP read through the FFmpeg libraries, for streams that "
         "http:// does not take (for example one served as application/octet-stream). "
         "Pictures are scaled to width x height (352 x 288 unless set). Give the port: none "
         "is assumed."},
        {"rtsp://",
         "An RTSP camera sending H.264, H.265 or MJPEG, read through the FFmpeg libraries, "
         "over TCP, or over UDP with rtsp_uses_tcp off. Port 554 unless given. Pictures are "
         "scaled to width x height."},
        {"ftp://",
         "A JPEG picture that the camera uploads to an FTP server: the file named by the path "
         "is fetched again for every frame (binary, passive mode). Port 21 unless given."},
        {"file://",
         "A local JPEG file that another program rewrites, as file:///var/lib/kestal/in/snap.jpg: "
         "a new picture is taken each time its modification time changes, at most one a "
         "second. Write the file under another name and rename it, so that no half-written "
         "picture is read."},
    });
    para("A camera whose URL has another scheme is refused when it starts, with the list of "
         "schemes. Passwords in URLs never reach the log and are shown masked by the web "
         "control.");
}

static void man_web_control()
{
    section("WEB CONTROL");
    para("With webcontrol_port set in the main configuration file the daemon answers HTTP "
         "requests on that port, on the loopback address only unless webcontrol_localhost "
         "is off; webcontrol_authentication user:password asks for a Basic login. Answers "
         "are pages for a browser, or plain text for scripts with webcontrol_html_output "
         "off. Paths are /THREAD/SECTION/COMMAND, where thread 0 is the main configuration "
         "and, for the detection and action commands, every camera:");
    tagged_list({
        {"/", "The cameras, with a preview of every stream."},
        {"/N/config/list", "Every option of camera N with its value."},
        {"/N/config/get?query=NAME", "One option."},
        {"/N/config/set?NAME=VALUE",
         "Changes an option. Values are checked as in the file. Options that run commands, "
         "name files or devices, or decide where data goes, who may connect or what is "
         "deleted are changed only while webcontrol_authentication is set. Options read at "
         "camera start (sizes, devices, ports) take effect when the camera restarts."},
        {"/N/config/write", "Writes the configuration files back (the page asks first)."},
        {"/N/detection/status, start, pause, connection",
         "Whether detection runs; resumes or pauses it; whether the camera is connected."},
        {"/N/action/snapshot, makemovie, restart, quit",
         "Takes a snapshot; ends the running event; restarts camera N (thread 0: the whole "
         "daemon, reading the configuration again); stops camera N (thread 0: the daemon)."},
        {"/N/track/center, set?pan=P&tilt=T, set?x=X&y=Y, auto?value=0|1, status",
         "Moves a camera with pan/tilt tracking."},
        {"/metrics", "The metrics below, behind the same login."},
    });
}

// The metrics' names, types and help texts, from the page the daemon serves.
static void man_metrics()
{
    section("METRICS");
    para("The web control serves /metrics, a page in the Prometheus text format for a scraper "
         "(basic_auth in its scrape configuration when the login is set). Samples of the "
         "cameras carry the label camera=\"N\". Counters never go down while the daemon "
         "runs, also over a reload or a camera restart.");
    metrics_camera(1); // a camera, so that the page holds the per-camera families
    for (const std::string& line : split_lines(metrics_render())) {
        if (line.rfind("# HELP ", 0) != 0)
            continue;
        size_t name_end = line.find(' ', 7);
        std::string name = line.substr(7, name_end - 7);
        std::string help = name_end == std::string::npos ? "" : line.substr(name_end + 1);
        printf(".TP\n.B %s\n%s\n", man_escape(name).c_str(), man_escape(help).c_str());
    }
}

// The event index and the web control's JSON API.
static void man_event_index_api()
{
    section("EVENT INDEX AND JSON API");
    para("With event_index on the daemon keeps an SQLite file of the events and of the files "
         "written for them (.kestal-index.sqlite in the main target_dir, or event_index_file), "
         "in step as files are written, closed and removed by target_dir_max_mb and "
         "target_dir_max_days. A crash loses at most the changes of the last second and never "
         "damages the file; an index of an earlier release is brought up to date.");
    para("With webcontrol_api on the control port also answers JSON under /api/v1/, behind the "
         "control's login and its checks of the Host and of where a request comes from. Times "
         "are seconds since the epoch; cameras are numbered as the control's threads.");
    tagged_list({
        {"GET /api/v1/cameras, /api/v1/cameras/N",
         "The cameras: name, kind, state, frame rate, last frame, detection, stream address."},
        {"POST /api/v1/cameras/N/pause, resume, snapshot, makemovie", "The actions."},
        {"GET /api/v1/events?camera=N&from=T&to=T&limit=L",
         "Events newest first, a page at a time; \"next\" is the address of the next page."},
        {"GET /api/v1/events/ID", "One event with its files."},
        {"GET /api/v1/events/ID/picture, /api/v1/events/ID/movie, /api/v1/files/ID",
         "The files, with byte ranges for players that seek (206, 416)."},
    });
    para("Errors are JSON, {\"status\": N, \"error\": \"...\"}: 400 a bad id or parameter, "
         "401 no login, 403 another site, 404 nothing there or the index off, 405 another "
         "method, 413 too large, 416 a range past the end, 503 restarting or busy.");
}

static void man_service()
{
    section("SERVICE");
    para("The systemd unit kestal.service runs kestal -n -c @SYSCONFDIR@/kestal/kestal.conf "
         "as the user kestal, with the group video for local cameras, in its state folder "
         "/var/lib/kestal, the only folder it may write: the default configuration's "
         "target_dir. Recordings are created 0640 and folders 0750 (UMask=0027), so other "
         "local users cannot see them. systemctl reload kestal reads the configuration "
         "again (SIGHUP); journalctl -u kestal shows the log, each line once and with its "
         "level (journalctl -u kestal -p err shows the errors).");
    para("The Debian package creates the user and the folder, keeps the configuration folder "
         "@SYSCONFDIR@/kestal readable by root and the group kestal only, and enables and "
         "starts the service. Its default configuration names no camera: the service then "
         "logs \"No camera configured\" and ends until a camera is named and the service "
         "restarted. Removing the package keeps the configuration and the recordings; "
         "purging it removes @SYSCONFDIR@/kestal and /var/lib/kestal with the recordings in "
         "it; the user kestal stays.");
    para("The unit allows the daemon video devices, the network and its state folder, and "
         "nothing else (systemd-analyze security kestal rates it below 3.0). What more a "
         "feature needs goes into a drop-in, made with systemctl edit kestal:");
    tagged_list({
        {"A serial tracking controller (track_port)",
         "SupplementaryGroups=dialout and DeviceAllow=char-ttyUSB rw (char-ttyS for a "
         "built-in serial port, char-ttyACM for a USB modem-class one)."},
        {"A target_dir elsewhere",
         "ReadWritePaths=/srv/cameras, a folder that the user kestal may write."},
        {"Event commands that write outside /var/lib/kestal or read home folders",
         "ReadWritePaths= for the folders they write, ProtectHome=read-only for the home "
         "folders they read."},
    });
    para("The service has a /tmp of its own and sees no home folders: a file camera's "
         "picture belongs elsewhere, for example below /var/lib/kestal. Event commands run "
         "under the same rules; they cannot gain privileges (sudo, set-user-ID programs).");
    para("Under another init system, start the daemon with -b and -p, which writes the "
         "process id file.");
}

static void man_diagnostics()
{
    section("DIAGNOSTICS");
    para("The messages users meet first, as the log writes them, and what to do:");
    tagged_list({
        {"No camera configured in FILE",
         "Neither videodevice nor netcam_url names a camera, and there is no thread file: "
         "name a camera in FILE and start the daemon again."},
        {"The camera refused the picture request: 'HTTP/1.1 401 Unauthorized'",
         "Wrong user or password for an http camera: check netcam_userpass, or the "
         "user:password in netcam_url. An rtsp camera says \"Server returned 401 "
         "Unauthorized\", an FTP server \"ftp server refused the login\"."},
        {"The camera has no picture at the requested path",
         "The camera answered 404: check the path of netcam_url."},
        {"Streaming camera sends its MJPEG stream as application/octet-stream, consider "
         "using mjpeg:// netcam_url.",
         "The http reader does not take this stream; mjpeg:// reads it. A camera that sends "
         "MJPG blocks is told \"consider using mjpg://\" instead."},
        {"netcam_url (URL) cannot work - camera N is not started until it is corrected",
         "The scheme is misspelt or not one the daemon speaks; the line lists the schemes "
         "(CAMERAS)."},
        {"Failed to open video device /dev/video0",
         "With \"No such file or directory\" the device is not there (ls /dev/video*); with "
         "\"Permission denied\" the daemon's user is not in the group video."},
        {"Retrying until successful connection with camera",
         "No frames: the camera does not answer, or sends nothing the daemon can decode. "
         "Lines such as \"Reconnect failed (N attempts so far)\" follow, at most a few a "
         "minute. Try the URL with curl or ffprobe from the same machine; "
         "kestal_frames_captured_total in the metrics stays put while no frame comes."},
        {"No space left on device: picture FILE not written",
         "The disk is full. The cameras go on; pictures and movies are skipped, with one "
         "such line a minute, until \"Writing pictures again\" says that there is room. "
         "target_dir_max_mb and target_dir_max_days keep the folder within bounds."},
        {"Can't write picture to file FILE - check access rights to target directory",
         "The daemon's user may not write target_dir; under the service only "
         "/var/lib/kestal is writable unless a drop-in says otherwise (SERVICE)."},
        {"Cannot connect to MySQL database",
         "The camera goes on without the database; the rows are kept and written once it "
         "is back. Check the database_ options."},
    });
}

static void man_examples()
{
    section("EXAMPLES");
    para("One network camera, recording movies of its events below the state folder:");
    literal({"netcam_url http://192.0.2.10/video.mjpg", "netcam_userpass user:password",
             "framerate 10", "target_dir /var/lib/kestal", "ffmpeg_output_movies on",
             "ffmpeg_video_codec mp4"});
    para("Two cameras: the main file holds what they share and one thread line each, every "
         "thread file what its camera does differently:");
    literal({"# @SYSCONFDIR@/kestal/kestal.conf", "target_dir /var/lib/kestal",
             "webcontrol_port 8080", "thread @SYSCONFDIR@/kestal/camera1.conf",
             "thread @SYSCONFDIR@/kestal/camera2.conf", "",
             "# @SYSCONFDIR@/kestal/camera1.conf", "videodevice /dev/video0", "width 640",
             "height 480", "", "# @SYSCONFDIR@/kestal/camera2.conf",
             "netcam_url rtsp://user:password@192.0.2.11:554/stream1", "width 1280",
             "height 720", "stream_port 8081"});
    para("A command at the end of every movie, and a look at what the daemon does:");
    literal({"on_movie_end cp %f /var/lib/kestal/backup/",
             "kestal -n -c ./kestal.conf -d 7",
             "curl http://127.0.0.1:8080/0/detection/pause",
             "curl http://127.0.0.1:8080/metrics", "systemctl reload kestal",
             "journalctl -u kestal -f"});
}

static void man_see_also()
{
    section("SEE ALSO");
    printf(".BR systemctl (1),\n.BR journalctl (1),\n.BR systemd.exec (5),\n"
           ".BR systemd\\-analyze (1),\n.BR ffmpeg (1),\n.BR ffprobe (1),\n"
           ".BR v4l2\\-ctl (1),\n.BR curl (1)\n");
}

int main()
{
    printf(".TH KESTAL 1 \"\" \"kestal " KESTAL_VERSION "\" \"User Commands\"\n");
    // Names, paths and URLs are not to be hyphenated, nor lines stretched around them.
    printf(".nh\n.ad l\n");
    printf(".SH NAME\nkestal \\- watch video cameras and record what moves\n");
    printf(".SH SYNOPSIS\n.B kestal\n[\\fIoptions\\fR]\n.br\n.B kestal \\-\\-help\n.br\n"
           ".B kestal \\-\\-version\n");
    printf(".SH DESCRIPTION\n"
           "kestal watches local Video4Linux2 devices and network cameras and detects motion "
           "in their pictures. Around every event it saves pictures, records movies, runs "
           "commands of your own and logs the files to a database; it serves a live MJPEG "
           "stream of every camera and an HTTP control server.\n"
           ".PP\nIt is configured by one main configuration file and, for several cameras, "
           "one thread file per camera named by its \\fBthread\\fR lines. The sections "
           "below list the command line, every option, the camera URLs, the web control "
           "and its metrics, the service, and the messages users meet first.\n");
    printf(".SH OPTIONS\n");
    man_switches();
    printf(".TP\n.B \\-\\-help\nShow the usage text and exit with status 0.\n");
    printf(".TP\n.B \\-\\-version\nShow the version and exit with status 0.\n");
    printf(".SH CONFIGURATION\n"
           "Each line of a configuration file holds an option name and its value, separated "
           "by white space. Lines starting with # or ; are comments; a comment stands on a "
           "line of its own.\n");
    man_options();
    man_cameras();
    man_web_control();
    man_metrics();
    man_event_index_api();
    printf(".SH SIGNALS\n"
           ".TP\n.B SIGHUP\nStop all cameras, read the configuration again, start again.\n"
           ".TP\n.B SIGINT, SIGQUIT, SIGTERM\nEnd the running events, stop, exit 0.\n"
           ".TP\n.B SIGUSR1\nEnd the running events and go on.\n"
           ".TP\n.B SIGALRM\nTake a snapshot on every camera with snapshot_interval set.\n");
    man_exit_status();
    printf(".SH FILES\n"
           ".TP\n.I ./kestal.conf, ~/.kestal/kestal.conf, %s/kestal/kestal.conf\n"
           "The main configuration file, searched in this order unless \\-c names one.\n"
           ".TP\n.I %s/kestal/kestal.conf.example\nThe commented example configuration.\n"
           ".TP\n.I /var/lib/kestal\nThe state folder of the service, where its recordings "
           "go.\n",
           "@SYSCONFDIR@", "@SYSCONFDIR@");
    printf(".SH ENVIRONMENT\n.TP\n.B JOURNAL_STREAM\n"
           "Set by systemd when standard error is the journal: log lines then go to the "
           "journal alone, with their level as the priority, and not to syslog as well.\n");
    man_service();
    man_diagnostics();
    man_examples();
    man_see_also();
    return 0;
}
