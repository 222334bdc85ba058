// Writes the manual page kestal(1) in troff: the usage text for the command line and
// every option of the option table with its help text, so that the page never drifts
// from the program. Usage: kestal-man > kestal.1.in; the install step puts the
// configuration folder of the install prefix in place of @SYSCONFDIR@.
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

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

// Every option with its help text; the table's section banners become subsections.
static void man_options()
{
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param& row = config_params[i];
        std::vector<std::string> body;
        for (const std::string& raw : split_lines(row.param_help ? row.param_help : "")) {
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
        const char* help = row.param_help ? row.param_help : "";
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

// The event index and the JSON API of the web control.
static void man_event_index_api()
{
    printf(".SH EVENT INDEX AND JSON API\n"
           "With \\fBevent_index on\\fR the daemon keeps an SQLite file of the events and of the "
           "files written for them (\\fI.kestal-index.sqlite\\fR in the main \\fBtarget_dir\\fR, or "
           "\\fBevent_index_file\\fR), in step as files are written, closed and removed by "
           "\\fBtarget_dir_max_mb\\fR and \\fBtarget_dir_max_days\\fR. A crash loses at most the "
           "changes of the last second; an index of an earlier release is brought up to date.\n"
           ".PP\nWith \\fBwebcontrol_api on\\fR the control port answers JSON under "
           "\\fI/api/v1/\\fR, behind the control's login and checks of Host and origin:\n");
    static const char* const paths[][2] = {
        {"GET /api/v1/cameras[/N]", "the cameras: name, kind, state, frame rate, last frame, "
                                    "detection, stream address"},
        {"POST /api/v1/cameras/N/pause|resume|snapshot|makemovie", "the actions"},
        {"GET /api/v1/events?camera=N&from=T&to=T&limit=L", "events newest first, a page at a "
                                                            "time; \"next\" gives the next page"},
        {"GET /api/v1/events/ID", "one event with its files"},
        {"GET /api/v1/events/ID/picture|movie, /api/v1/files/ID",
         "the files, with byte ranges (206, 416)"},
    };
    for (const auto& p : paths)
        printf(".TP\n.B %s\n%s\n", man_escape(p[0]).c_str(), man_escape(p[1]).c_str());
    printf(".PP\nErrors are JSON {\"status\": N, \"error\": \"...\"}: 400 a bad id or "
           "parameter, 401 no login, 403 another site, 404 nothing there or the index off, 405 "
           "another method, 413 too large, 416 a range past the end, 503 restarting or busy.\n");
}

int main()
{
    printf(".TH KESTAL 1 \"\" \"kestal " KESTAL_VERSION "\" \"User Commands\"\n");
    printf(".SH NAME\nkestal \\- watch video cameras and record what moves\n");
    printf(".SH SYNOPSIS\n.B kestal\n[\\fIoptions\\fR]\n.br\n.B kestal \\-\\-help\n.br\n"
           ".B kestal \\-\\-version\n");
    printf(".SH DESCRIPTION\n"
           "kestal watches local Video4Linux2 devices and network cameras and detects motion "
           "in their pictures. Around every event it saves pictures, records movies, runs "
           "commands of your own and logs the files to a database; it serves a live MJPEG "
           "stream of every camera and an HTTP control server.\n"
           ".PP\nIt is configured by one main configuration file and, for several cameras, "
           "one thread file per camera named by its \\fBthread\\fR lines.\n");
    printf(".SH OPTIONS\n");
    man_switches();
    printf(".TP\n.B \\-\\-help\nShow the usage text and exit with status 0.\n");
    printf(".TP\n.B \\-\\-version\nShow the version and exit with status 0.\n");
    printf(".SH CONFIGURATION\n"
           "Each line of a configuration file holds an option name and its value, separated "
           "by white space. Lines starting with # or ; are comments; a comment stands on a "
           "line of its own.\n");
    man_options();
    man_event_index_api();
    printf(".SH SIGNALS\n"
           ".TP\n.B SIGHUP\nStop all cameras, read the configuration again, start again.\n"
           ".TP\n.B SIGINT, SIGQUIT, SIGTERM\nEnd the running events, stop, exit 0.\n"
           ".TP\n.B SIGUSR1\nEnd the running events and go on.\n"
           ".TP\n.B SIGALRM\nTake a snapshot on every camera with snapshot_interval set.\n");
    printf(".SH FILES\n"
           ".TP\n.I ./kestal.conf, ~/.kestal/kestal.conf, %s/kestal/kestal.conf\n"
           "The main configuration file, searched in this order unless \\-c names one.\n"
           ".TP\n.I %s/kestal/kestal.conf.example\nThe commented example configuration.\n",
           "@SYSCONFDIR@", "@SYSCONFDIR@");
    return 0;
}
