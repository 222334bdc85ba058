// The web control's request reader and command tree over a socket pair, on contexts
// loaded from a real configuration: every page and command in both forms, the error
// texts, authentication, option changes and the files that config/write leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_work.h"
#include "http/webhttpd.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_origin.h"
#include "loaded_conf.h"
#include "test_util.h"

namespace {

const std::string HEAD =
    "HTTP/1.1 200 OK\r\nServer: Kestal-httpd/" KESTAL_VERSION "\r\nConnection: close\r\n"
    "Max-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache\r\nCache-Control: private\r\n"
    "Pragma: no-cache\r\n";
const std::string OK_HTML = HEAD + "Content-type: text/html\r\n\r\n<html><head><title>Kestal " KESTAL_VERSION
                                   "</title></head>\n<body>\n";
const std::string OK_RAW = HEAD + "Content-type: text/plain\r\n\r\n";
const std::string END = "</body>\n</html>\n";

// A configuration with two cameras, loaded as the daemon loads it.
struct WebSetup {
    kt::TempDir dir;
    std::unique_ptr<kt::LoadedConf> loaded;
    context** list = nullptr;
    std::atomic<bool> stop{false};
    std::thread owner;

    explicit WebSetup(const std::string& main_extra = "")
    {
        kt::write_file(dir.file("cam1.conf"), "text_left one\n");
        kt::write_file(dir.file("cam2.conf"), "threshold 2000\ntext_right\n");
        kt::write_file(dir.file("k.conf"), main_extra + "thread " + dir.file("cam1.conf") +
                                               "\nthread " + dir.file("cam2.conf") + "\n");
        loaded = std::make_unique<kt::LoadedConf>(std::vector<std::string>{"-c", dir.file("k.conf")});
        list = loaded->list;
        for (int i = 0; list[i]; i++)
            list[i]->threadnr = i;
        owner = std::thread([this] { own_cameras(); });
    }
    ~WebSetup()
    {
        stop = true;
        owner.join();
    }
    // Stands in for the camera threads and the main thread: carries out what the web
    // control asks of the cameras, as they do at each turn.
    void own_cameras()
    {
        while (!stop) {
            for (int i = 0; list[i]; i++) {
                camera_work_run(list[i]);
                camera_supervise(list[i]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void html(bool on) { list[0]->conf.webcontrol_html_output = on ? 1 : 0; }

    // Sends `request` as a client would and returns everything the server answered.
    std::string ask(const std::string& request, const char* userpass = nullptr,
                    unsigned int* rc = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        send(sv[1], request.data(), request.size(), MSG_NOSIGNAL);
        shutdown(sv[1], SHUT_WR);
        unsigned int r = read_client(sv[0], list, userpass);
        if (rc)
            *rc = r;
        close(sv[0]);
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        close(sv[1]);
        return out;
    }
    std::string get(const std::string& path) { return ask("GET " + path + " HTTP/1.0\r\n\r\n"); }
};

struct PageCase {
    const char* path;
    bool html;
    std::string answer;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << (c.html ? "html " : "raw ") << c.path; }

std::string html_page(const std::string& body) { return OK_HTML + body + END; }
std::string raw_page(const std::string& body) { return OK_RAW + body; }

const std::string NOT_VALID_CMD_RAW =
    "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/plain\n\nNot Valid Command\n";
const std::string NOT_VALID_CMD_HTML =
    "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Not "
    "Valid Command</h1>\n<p>The requested URL is not valid Command.</p>\n</body>\n</html>\n";
const std::string NOT_VALID_RAW =
    "HTTP/1.0 404 Not Valid\r\nContent-type: text/plain\r\n\r\nThe requested URL is not valid.";
const std::string NOT_VALID_HTML =
    "HTTP/1.0 404 Not Valid\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Not "
    "Valid</h1>\n<p>The requested URL is not valid.</p>\n</body>\n</html>\n";
const std::string SYNTAX_RAW =
    "HTTP/1.0 404 Not Valid Syntax\r\nContent-type: text/plain\r\n\r\nNot Valid Syntax\n";

class WebPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(WebPages, Answer)
{
    WebSetup s;
    s.list[1]->running = 1;
    s.html(GetParam().html);
    EXPECT_EQ(s.get(GetParam().path), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Tree, WebPages,
    ::testing::Values(
        PageCase{"/", false, raw_page("Kestal " KESTAL_VERSION " Running [3] Threads\n0\n1\n2\n")},
        PageCase{"/", true,
                 html_page("<b>Kestal " KESTAL_VERSION " Running [3] Threads</b><br>\n<a "
                           "href='/0/'>All</a>\n<a href='/1/'>Thread 1</a>\n<a href='/2/'>Thread "
                           "2</a>\n<br>")},
        PageCase{"/2", false, raw_page("Thread 2\nconfig\naction\ndetection\ntrack\n")},
        PageCase{"/2/", false, raw_page("Thread 2\nconfig\naction\ndetection\ntrack\n")},
        PageCase{"/1", true,
                 html_page("<a href=/>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b><br>\n<a "
                           "href='/1/config'>config</a><br>\n<a href='/1/action'>action</a><br>\n"
                           "<a href='/1/detection'>detection</a><br>\n<a "
                           "href='/1/track'>track</a><br>\n")},
        PageCase{"/1config", false, raw_page("Thread 1\nlist\nwrite\nset\nget\n")},
        PageCase{"/1/config", true,
                 html_page("<a href=/1/>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b><br>\n<a "
                           "href=/1/config/list>list</a><br>\n<a "
                           "href=/1/config/write>write</a><br>\n<a "
                           "href=/1/config/set>set</a><br>\n<a href=/1/config/get>get</a><br>\n")},
        PageCase{"/1/action", false, raw_page("Thread 1\nmakemovie\nsnapshot\nrestart\nquit\n")},
        PageCase{"/1/detection", false, raw_page("Thread 1\nstatus\nstart\npause\nconnection\n")},
        PageCase{"/1/track", false,
                 "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTracking Not Enabled"},
        PageCase{"/1/track", true,
                 "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Tracking "
                 "Not Enabled</h1>\n<a href=/1/>&lt;&ndash; back</a>\n" + END},
        PageCase{"/7", false, NOT_VALID_RAW}, PageCase{"/3", false, NOT_VALID_RAW},
        // the complete error page, then the back link and the page end
        PageCase{"/-1/", true, NOT_VALID_HTML + "<a href=/>&lt;&ndash; back</a>\n" + END},
        PageCase{"x", false, "HTTP/1.0 404 Not Found\r\nContent-type: text/plain\r\n\r\nNot Found"},
        PageCase{"/1/foo", true,
                 NOT_VALID_CMD_HTML + "<a href=/1/>&lt;&ndash; back</a>\n" + END},
        PageCase{"/1/config/", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/nothing", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/set", false, raw_page("set needs param_name=value\n")},
        PageCase{"/1/config/get", false, raw_page("get needs param_name\n")},
        PageCase{"/1/config/get?query=threshold", false, raw_page("threshold = 1500\nDone\n")},
        PageCase{"/2/config/get?query=threshold", false, raw_page("threshold = 2000\nDone\n")},
        PageCase{"/1/config/get?query=nothing", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/get?query=webcontrol_port", false, NOT_VALID_CMD_RAW},
        PageCase{"/0/config/get?query=webcontrol_port", false, raw_page("webcontrol_port = 0\nDone\n")},
        PageCase{"/1/config/get?query=thread", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/get?q=a", false, SYNTAX_RAW},
        PageCase{"/1/config/get/query=threshold", false, SYNTAX_RAW},
        PageCase{"/1/config/get?foo=threshold", false, ""}, // no answer at all
        PageCase{"/1/config/set?webcontrol_port=1", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/set?nothing=1", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/config/set?threshold", false, NOT_VALID_CMD_RAW}, // edit form: HTML only
        PageCase{"/1/config/write", true,
                 html_page("<a href=/1/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
                           "href=/1/config/writeyes>Yes</a>\n")},
        PageCase{"/1/detection/status", false, raw_page("Thread 1 Detection status ACTIVE\n")},
        PageCase{"/2/detection/status", false, raw_page("Thread 2 Detection status NOT RUNNING\n")},
        PageCase{"/1/detection/connection", false, raw_page("Thread 1 Connection OK\n")},
        PageCase{"/0/detection/connection", false,
                 raw_page("Thread 0 NOT RUNNING\nThread 1 Connection OK\nThread 2 NOT RUNNING\n")},
        PageCase{"/1/detection/statusx", false, NOT_VALID_CMD_RAW},
        PageCase{"/1/detection/pause", true,
                 html_page("<a href=/1/detection>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b> "
                           "Detection paused\n")},
        PageCase{"/1/detection/start", false, raw_page("Thread 1 Detection resumed\nDone\n")},
        PageCase{"/1/action/snapshot", false, raw_page("snapshot for thread 1\nDone\n")},
        PageCase{"/1/action/makemovie", true,
                 html_page("<a href=/1/action>&lt;&ndash; back</a><br><br>\nmakemovie for thread 1 "
                           "done<br>\n")},
        PageCase{"/1/action/restart", false, raw_page("restart for thread 1\nDone\n")},
        PageCase{"/2/action/quit", false, raw_page("quit for thread 2\nDone\n")},
        PageCase{"/1/action/snapshotx", false, NOT_VALID_CMD_RAW}));

// Every page and command of the tree and the errors around them, each in both forms:
// the answers (the version and the scratch folder put back as @VERSION@ and @DIR@) and
// whether the path counts as a change, as recorded in webcontrol_answers.txt. Each path
// is asked of a fresh setup, so no answer depends on the ones before. After a deliberate
// change of an answer, KESTAL_UPDATE_ANSWERS=1 writes the file anew, to be read in the
// diff.
const char* const every_path[] = {
    "/", "x", "/7", "/-1/", "/1000", "/12", "/0", "/1", "/1/", "/2/", "/01/config", "/1config",
    // sections, and what stands next to their names
    "/1/config", "/1/action", "/1/detection", "/1/track", "/2/track", "/0/track", "/1/configx",
    "/1/config?x", "/1/foo", "/1/Config", "/1/actionx", "/1/detection?", "/2/trackx", "/2/track?x",
    // config
    "/1/config/", "/1/config/ab", "/1/config/list", "/0/config/list", "/1/config/listx",
    "/1/config/set", "/1/config/set?threshold", "/1/config/set?quiet", "/1/config/set?threshold=9",
    "/1/config/set?threshold=", "/1/config/set?text_left=a%20b", "/1/config/set?nothing=1",
    "/1/config/set?webcontrol_port=1", "/0/config/set?webcontrol_port=1", "/1/config/set/x",
    "/1/config/get", "/1/config/get?query=threshold", "/1/config/get?query=quiet",
    "/1/config/get?query=nothing", "/1/config/get?q=a", "/1/config/get?foo=threshold",
    "/1/config/get/query=threshold", "/1/config/getx", "/1/config/write", "/1/config/writeyes",
    "/1/config/writeno",
    // detection
    "/1/detection/", "/1/detection/stat", "/1/detection/status", "/0/detection/status",
    "/1/detection/start", "/1/detection/pause", "/0/detection/pause", "/1/detection/connection",
    "/0/detection/connection", "/1/detection/statusx",
    // action
    "/1/action/", "/1/action/qui", "/1/action/makemovie", "/0/action/makemovie",
    "/1/action/snapshot", "/0/action/snapshot", "/1/action/restart", "/0/action/restart",
    "/1/action/quit", "/0/action/quit", "/1/action/snapshotx", "/1/action/quit?x",
    // track, on thread 2 (a mount that moves nothing); thread 1 has none
    "/1/track/set", "/2/track/", "/2/track/se", "/2/track/xyz", "/2/track/set", "/2/track/set?",
    "/2/track/set?a", "/2/track/set?ab", "/2/track/set?pan=10", "/2/track/set?tilt=-5",
    "/2/track/set?x=3", "/2/track/set?y=4", "/2/track/set?pan=10&tilt=-5",
    "/2/track/set?y=2&x=1", "/2/track/set?pan=10&x=3", "/2/track/set?pan=abc",
    "/2/track/set?pan=1&tilt=2x", "/2/track/center", "/2/track/centerx", "/2/track/status",
    "/2/track/auto", "/2/track/auto?", "/2/track/auto?value=1", "/2/track/auto?value=status",
    "/2/track/auto?value=2", "/2/track/auto?valu=1",
};

// The answer with its line breaks kept as line breaks of the file, every other control
// character and the backslash escaped; "=" at a line's start too, which starts a case.
std::string escape_answer(const std::string& a)
{
    std::string out;
    bool line_start = true;
    for (unsigned char c : a) {
        char hex[8];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f || (c == '=' && line_start))
            snprintf(hex, sizeof(hex), "\\x%02x", c), out += hex;
        else
            out += (char)c;
        line_start = c == '\n';
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

std::string unescape_answer(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n')
            continue; // the file's own line breaks
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char e = text[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 'r')
            out += '\r';
        else if (e == 'x' && i + 2 < text.size())
            out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16), i += 2;
        else
            out += e;
    }
    return out;
}

std::string put_back(std::string a, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = a.find(from, at)) != std::string::npos; at += to.size())
        a.replace(at, from.size(), to);
    return a;
}

TEST(WebPages, EveryPathInBothFormsAnswersAsRecorded)
{
    const std::string file = KESTAL_SOURCE_DIR "/tests/http/webcontrol_answers.txt";
    // The daemon's own restart and quit are signals to this process.
    auto old_hup = signal(SIGHUP, SIG_IGN);
    auto old_quit = signal(SIGQUIT, SIG_IGN);
    std::string now;
    for (const char* path : every_path) {
        for (bool html : {false, true}) {
            WebSetup s;
            s.list[1]->running = 1;
            s.list[2]->track.type = 4;
            s.html(html);
            std::string a = put_back(s.get(path), s.dir.path, "@DIR@");
            a = put_back(a, KESTAL_VERSION, "@VERSION@");
            now += std::string("== ") + (html ? "html " : "raw ") + path +
                   (webcontrol_changes_state(path) ? " (changes)" : "") + "\n" + escape_answer(a);
        }
    }
    signal(SIGHUP, old_hup);
    signal(SIGQUIT, old_quit);
    if (getenv("KESTAL_UPDATE_ANSWERS")) {
        kt::write_file(file, now);
        GTEST_SKIP() << "wrote " << file;
    }
    // Compared case by case, so that a failure names the path.
    auto cases = [](const std::string& text) {
        std::vector<std::pair<std::string, std::string>> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t eol = text.find('\n', at);
            std::string head = text.substr(at, eol - at);
            size_t next = text.find("\n== ", eol);
            next = next == std::string::npos ? text.size() : next + 1;
            out.emplace_back(head, unescape_answer(text.substr(eol + 1, next - eol - 1)));
            at = next;
        }
        return out;
    };
    auto want = cases(kt::read_file(file));
    auto got = cases(now);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].first, want[i].first);
        EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
    }
}

// The help text's end follows the page's fixed part; a prefix check is enough for it.
TEST(WebPages, HelpPagePrefixAndEnd)
{
    WebSetup s;
    std::string a = s.get("/1/config/get?query=threshold");
    std::string fixed = OK_HTML + "<a href=/1/config/get>&lt;&ndash; back</a><br><br>\n<b>Thread "
                        "1</b><br>\n<ul><li>threshold = 1500 &nbsp;&nbsp;&nbsp;&nbsp;<a "
                        "href='file:///usr/local/etc/kestal/kestal.conf#threshold' "
                        "target=_blank>[help]</a></li></ul><hr><i>";
    EXPECT_EQ(a.substr(0, fixed.size()), fixed);
    EXPECT_NE(a.find("<br> "), std::string::npos); // help lines joined with <br>
    EXPECT_EQ(a.substr(a.size() - END.size()), END);
}

TEST(WebRequest, LineChecksAndLimits)
{
    WebSetup s;
    s.html(false);
    EXPECT_EQ(s.ask("GET /\r\n\r\n"), "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request");
    EXPECT_EQ(s.ask("POST / HTTP/1.1\r\n\r\n"),
              "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/plain\r\n\r\nMethod Not "
              "Implemented\n");
    s.html(true);
    EXPECT_EQ(s.ask("GET / HTTP/2.0\r\n\r\n"),
              "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Bad "
              "Request</h1>\n<p>The server did not understand your request.</p>\n</body>\n</html>\n");
    s.html(false);
    // A path of 600 characters is cut to 511 by the request-line pattern, whose last
    // field then takes the path's next characters: not a protocol.
    std::string longpath = "/1/config/get?query=" + std::string(580, 'a');
    EXPECT_EQ(s.get(longpath), "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request");
    // 1500 bytes without the blank line: handled from what was read.
    EXPECT_EQ(s.ask("GET /1/detection/status HTTP/1.0\r\nX: " + std::string(1500, 'x')),
              raw_page("Thread 1 Detection status NOT RUNNING\n"));
    // Nothing sent at all: no answer.
    EXPECT_EQ(s.ask(""), "");
}

TEST(WebRequest, BasicAuthenticationFromTheHeaderOnly)
{
    WebSetup s;
    s.html(false);
    const std::string denied =
        "HTTP/1.0 401 Authorization Required\r\nWWW-Authenticate: Basic realm=\"Kestal Security "
        "Access\"\r\n";
    const char* up = "user:pass"; // dXNlcjpwYXNz
    EXPECT_EQ(s.ask("GET /1 HTTP/1.0\r\n\r\n", up), denied);
    EXPECT_EQ(s.ask("GET /1 HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXN4\r\n\r\n", up), denied);
    // "Basic" and the right credentials elsewhere in the request do not count.
    EXPECT_EQ(s.ask("GET /Basic_dXNlcjpwYXNz HTTP/1.0\r\nX-Note: Basic dXNlcjpwYXNz\r\n\r\n", up),
              denied);
    // Header names and the scheme in any case.
    for (const char* line : {"Authorization: Basic", "authorization: basic", "AUTHORIZATION:BASIC "})
        EXPECT_EQ(s.ask(std::string("GET /1 HTTP/1.0\r\nHost: localhost\r\n") + line +
                            " dXNlcjpwYXNz\r\n\r\n",
                        up),
                  raw_page("Thread 1\nconfig\naction\ndetection\ntrack\n"))
            << line;
}

// What a page of another site could send through the user's browser: changes are
// refused when Origin, Referer or Sec-Fetch-Site name another site, every request when
// its Host is not a name of this server; readings and scripts without these headers
// are served. The state each answer leaves is checked on thread 1's pause flag.
TEST(WebRequest, RequestsFromOtherSitesAndForeignHostsAreRefused)
{
    WebSetup s;
    s.html(false);
    s.list[0]->conf.webcontrol_port = 8080;
    s.list[1]->running = 1;
    const std::string refused_change =
        "HTTP/1.0 403 Forbidden\r\nContent-type: text/plain\r\n\r\nA page of another site may "
        "not change anything here.\n";
    const std::string paused = raw_page("<b>Thread 1</b> Detection paused\nDone\n");
    const std::string status = raw_page("Thread 1 Detection status ACTIVE\n");
    struct Case {
        const char* path;
        const char* headers;
        bool served;
    } cases[] = {
        {"/1/detection/pause", "", true}, // curl, scripts
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", true},
        {"/1/detection/pause", "Host: localhost:8080\r\nReferer: http://localhost:8080/1/detection\r\n", true},
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nSec-Fetch-Site: none\r\n", true}, // typed in
        {"/1/detection/pause", "Referer: http://127.0.0.1:8080/1/\r\n", true}, // no Host: the server's own
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", false},
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nreferer: http://evil.example/x.html\r\n", false},
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nOrigin: null\r\n", false}, // a local file
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nSEC-FETCH-SITE: cross-site\r\n", false},
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:9000\r\n", false}, // another port
        {"/1/detection/pause", "Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080@evil.example/\r\n", false},
        {"/1/detection/pause", "Referer: http://evil.example:8080/\r\n", false},
        {"/1/detection/status", "Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", true}, // a reading
    };
    for (const Case& c : cases) {
        s.list[1]->detect.pause = 0;
        std::string a = s.ask(std::string("GET ") + c.path + " HTTP/1.1\r\n" + c.headers + "\r\n");
        bool is_pause = strstr(c.path, "pause") != nullptr;
        EXPECT_EQ(a, c.served ? (is_pause ? paused : status) : refused_change) << c.headers;
        EXPECT_EQ(s.list[1]->detect.pause, c.served && is_pause ? 1u : 0u) << c.headers;
    }

    // DNS rebinding: a name of the attacker's that points here; also for readings.
    auto host = [&](const char* h) { return s.ask("GET /1/config/list HTTP/1.1\r\nHost: " + std::string(h) + "\r\n\r\n"); };
    const std::string refused_host = "HTTP/1.0 403 Forbidden\r\nContent-type: text/plain\r\n\r\nThis server "
                                     "does not answer for the name ";
    for (const char* h : {"rebind.evil.example:8080", "cam.lan", "192.0.2.7", "localhost.evil.example"})
        EXPECT_EQ(host(h).rfind(refused_host, 0), 0u) << h;
    for (const char* h : {"localhost:8080", "127.0.0.1", "[::1]:8080", "LOCALHOST."})
        EXPECT_EQ(host(h).rfind(OK_RAW, 0), 0u) << h;
    char own[256] = "";
    gethostname(own, sizeof(own) - 1);
    EXPECT_EQ(host(own).rfind(OK_RAW, 0), 0u) << own;
    // webcontrol_hosts adds names; "*" accepts any.
    s.list[0]->conf.webcontrol_hosts = strdup("cam.lan, 192.0.2.7");
    EXPECT_EQ(host("cam.lan:8080").rfind(OK_RAW, 0), 0u);
    EXPECT_EQ(host("192.0.2.7").rfind(OK_RAW, 0), 0u);
    EXPECT_EQ(host("rebind.evil.example").rfind(refused_host, 0), 0u);
    free(s.list[0]->conf.webcontrol_hosts);
    s.list[0]->conf.webcontrol_hosts = strdup("*");
    EXPECT_EQ(host("rebind.evil.example").rfind(OK_RAW, 0), 0u);
}

TEST(WebRequest, WhichPathsChangeState)
{
    for (const char* p : {"/", "/metrics", "/metrics?x", "/1", "/1/", "/1config", "/0/config",
                          "/1/action", "/1/config/list", "/1/config/get", "/1/config/get?query=threshold",
                          "/1/config/set", "/1/config/set?threshold", "/1/detection/status",
                          "/0/detection/connection", "/1/track", "/1/track/set", "/1/track/status",
                          "/1/track/auto", "/1/track/auto?value=status"})
        EXPECT_FALSE(webcontrol_changes_state(p)) << p;
    for (const char* p : {"/1/config/set?threshold=9", "/1/config/write", "/1/config/writeyes",
                          "/1/detection/pause", "/1/detection/start", "/0/action/quit",
                          "/1/action/snapshot", "/1/action/makemovie", "/1/action/restart",
                          "/1/track/center", "/1/track/set?pan=1", "/1/track/auto?value=1",
                          "/1/config/listx", "/x", "/1/nothing"})
        EXPECT_TRUE(webcontrol_changes_state(p)) << p;
}

TEST(WebConfig, SetDecodesChecksAndAnswers)
{
    WebSetup s;
    s.html(false);
    EXPECT_EQ(s.get("/1/config/set?noise_level=20"), raw_page("noise_level = 20\nDone\n"));
    EXPECT_EQ(s.list[1]->conf.noise, 20);
    EXPECT_EQ(s.list[2]->conf.noise, 32); // only thread 1
    EXPECT_EQ(s.get("/1/config/set?threshold="), raw_page("threshold = 0\nDone\n"));
    EXPECT_EQ(s.list[1]->conf.max_changes, 0);
    EXPECT_EQ(s.get("/1/config/set?text_left=a%20b+c"), raw_page("text_left = a b c\nDone\n"));
    EXPECT_STREQ(s.list[1]->conf.text_left, "a b c");
    EXPECT_EQ(s.get("/1/config/set?text_left=caf%e9"), raw_page("text_left = caf%e9\nDone\n"));
    EXPECT_EQ(s.get("/1/config/set?text_left="), raw_page("text_left = (null)\nDone\n"));
    EXPECT_EQ(s.list[1]->conf.text_left, nullptr);
    // a line break could end the line in a written file and start another option
    EXPECT_EQ(s.get("/1/config/set?text_left=a%0Aon_event_start%20x"),
              "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error\ntext_left: control "
              "characters are not allowed in a value\n");
    // words and bounds are checked
    EXPECT_EQ(s.get("/1/config/set?output_pictures=yes"),
              "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error\noutput_pictures: "
              "unknown value \"yes\" (one of on, off, first, best, center)\n");
    EXPECT_STREQ(s.list[1]->conf.output_pictures, "on");
    EXPECT_NE(s.get("/1/config/set?quality=101").find("\nquality: 101 is out of bounds (1 to 100)\n"),
              std::string::npos);
    EXPECT_EQ(s.list[1]->conf.quality, 75);
    // a number is a whole number, on and off are words: anything else is refused
    EXPECT_EQ(s.get("/1/config/set?threshold=abc"),
              "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error\nthreshold: \"abc\" "
              "is not a whole number\n");
    EXPECT_EQ(s.list[1]->conf.max_changes, 0); // as set above
    EXPECT_NE(s.get("/1/config/set?noise_level=12x").find("Value Error"), std::string::npos);
    EXPECT_NE(s.get("/1/config/set?quiet=maybe").find("Value Error"), std::string::npos);
    EXPECT_EQ(s.list[1]->conf.quiet, 1);
    EXPECT_EQ(s.get("/1/config/set?quiet=no"), raw_page("quiet = no\nDone\n"));
    EXPECT_EQ(s.list[1]->conf.quiet, 0);
    // thread 0 reaches every camera
    EXPECT_EQ(s.get("/0/config/set?noise_level=40"), raw_page("noise_level = 40\nDone\n"));
    EXPECT_EQ(s.list[2]->conf.noise, 40);
}

// Secrets, and the passwords in URLs, are masked in every answer; a masked URL sent back
// as it was shown is refused rather than stored with the mask for its password.
TEST(WebConfig, SecretsAndUrlPasswordsAreMasked)
{
    WebSetup s;
    s.html(false);
    webcontrol_has_auth = true;
    EXPECT_EQ(s.get("/1/config/set?netcam_userpass=u:secret"), raw_page("netcam_userpass = ********\nDone\n"));
    EXPECT_EQ(s.get("/1/config/set?netcam_url=rtsp://admin:secret@192.0.2.1/s"),
              raw_page("netcam_url = rtsp://admin:********@192.0.2.1/s\nDone\n"));
    EXPECT_EQ(s.get("/1/config/set?netcam_proxy=http://p:secret@192.0.2.2:3128"),
              raw_page("netcam_proxy = http://p:********@192.0.2.2:3128\nDone\n"));
    EXPECT_NE(s.get("/1/config/set?netcam_url=rtsp://admin:********@192.0.2.9/s")
                  .find("Value Error\nnetcam_url: the password is shown masked; give it in full\n"),
              std::string::npos);
    webcontrol_has_auth = false;
    EXPECT_STREQ(s.list[1]->conf.netcam_url, "rtsp://admin:secret@192.0.2.1/s");
    EXPECT_EQ(s.get("/1/config/get?query=netcam_userpass"), raw_page("netcam_userpass = ********\nDone\n"));
    EXPECT_EQ(s.get("/1/config/get?query=netcam_url"),
              raw_page("netcam_url = rtsp://admin:********@192.0.2.1/s\nDone\n"));
    EXPECT_EQ(s.get("/1/config/list").find("secret"), std::string::npos);
    s.html(true);
    for (const char* path : {"/1/config/list", "/1/config/get?query=netcam_url",
                             "/1/config/set?netcam_url", "/1/config/set?netcam_proxy",
                             "/1/config/set?netcam_userpass"})
        EXPECT_EQ(s.get(path).find("secret"), std::string::npos) << path;
    // the written file is the configuration: it keeps the real values
    s.get("/0/config/writeyes");
    EXPECT_NE(kt::read_file(s.dir.file("cam1.conf")).find("netcam_url rtsp://admin:secret@192.0.2.1/s\n"),
              std::string::npos);
}

// Without webcontrol_authentication anyone who reaches the port (or a page in the
// user's browser) could run commands, send the camera's or the database's credentials
// to a listener of theirs, open the servers or drop their logins, or have recordings
// deleted: those options are refused, and keep their values.
TEST(WebConfig, OptionsThatNeedTheLoginAreRefusedWithoutIt)
{
    WebSetup s("stream_auth_method 1\nstream_authentication u:p\n");
    s.html(false);
    const std::string forbidden = "HTTP/1.0 403 Forbidden\r\nContent-type: text/plain\r\n\r\n";
    // The attacks of the kind seen, each by what it changes, then every option of the
    // table in those classes.
    const char* attacks[] = {
        "on_event_start=touch%20/tmp/x",  "extpipe=sh",          "sql_query=drop",
        "target_dir=/home",               "picture_filename=../x", "videodevice=/dev/sda",
        "netcam_url=http://192.0.2.1/",   "netcam_proxy=http://192.0.2.1:8080",
        "netcam_userpass=a:b",            "database_host=192.0.2.1", "database_port=3307",
        "database_user=x",                "database_dbname=x",   "database_password=x",
        "database_type=mysql",            "stream_auth_method=0", "stream_authentication=a:b",
        "stream_localhost=off",           "stream_port=8081",    "ipv6_enabled=on",
        "webcontrol_localhost=off",       "webcontrol_port=1",   "webcontrol_authentication=a:b",
        "target_dir_max_mb=1",            "target_dir_max_days=1", "video_pipe=/dev/null",
    };
    for (const char* a : attacks) {
        std::string name(a, strcspn(a, "="));
        EXPECT_EQ(s.get(std::string("/0/config/set?") + a),
                  forbidden + name + " can only be changed when webcontrol_authentication is set\n")
            << a;
    }
    for (int i = 0; config_params[i].param_name; i++) {
        if (!(config_params[i].flags & CONF_NEEDS_LOGIN))
            continue;
        std::string name = config_params[i].param_name;
        EXPECT_EQ(s.get("/0/config/set?" + name + "=1").rfind(forbidden, 0), 0u) << name;
        EXPECT_EQ(s.get("/0/config/set?" + name + "=").rfind(forbidden, 0), 0u) << name;
    }
    EXPECT_EQ(s.list[1]->conf.on_event_start, nullptr);
    EXPECT_EQ(s.list[1]->conf.stream_auth_method, 1);
    EXPECT_EQ(s.list[0]->conf.webcontrol_localhost, 1);
    EXPECT_EQ(s.list[1]->conf.target_dir_max_mb, 0);
    EXPECT_STREQ(s.list[1]->conf.stream_authentication, "u:p");
    // Everything else still changes without a login, and with it these do too.
    EXPECT_EQ(s.get("/0/config/set?text_event=%24(touch%20x)"), raw_page("text_event = $(touch x)\nDone\n"));
    webcontrol_has_auth = true;
    EXPECT_EQ(s.get("/1/config/set?on_event_start=true"), raw_page("on_event_start = true\nDone\n"));
    EXPECT_EQ(s.get("/1/config/set?stream_auth_method=2"), raw_page("stream_auth_method = 2\nDone\n"));
    webcontrol_has_auth = false;
    EXPECT_STREQ(s.list[1]->conf.on_event_start, "true");
}

TEST(WebConfig, ListShowsEveryOptionAndHtmlFormsEscapeValues)
{
    WebSetup s;
    s.html(false);
    std::string raw = s.get("/2/config/list");
    EXPECT_NE(raw.find("\nthreshold = 2000\n"), std::string::npos);
    EXPECT_NE(raw.find("\nwebcontrol_port = 0\n"), std::string::npos); // all options in raw
    s.html(true);
    std::string html = s.get("/2/config/list");
    EXPECT_EQ(html.find("webcontrol_port"), std::string::npos); // only allowed ones in HTML
    EXPECT_NE(html.find("<li><a href=/2/config/set?threshold>threshold</a> = 2000</li>\n"),
              std::string::npos);
    std::string main_list = s.get("/0/config/list");
    EXPECT_NE(main_list.find("<li><a href=/0/config/set?thread>thread</a> = thread " +
                             s.dir.file("cam1.conf") + "<br>thread " + s.dir.file("cam2.conf") +
                             "<br></li>"),
              std::string::npos);
    s.html(false);
    s.get("/1/config/set?text_left='%3Cscript");
    s.html(true);
    std::string form = s.get("/1/config/set?text_left");
    EXPECT_NE(form.find("<input type=text name='text_left' value='&#39;&lt;script' size=80>"),
              std::string::npos)
        << form;
    // the page that sets an option by name carries its script
    std::string setpage = s.get("/1/config/set");
    EXPECT_EQ(setpage.rfind(HEAD + "Content-type: text/html\r\n\r\n<html><head><script "
                                   "language='javascript'>function show() {top.location.href='set?'",
                            0),
              0u);
    EXPECT_NE(setpage.find("<option value='text_left'>text_left</option>\n"), std::string::npos);
    std::string boolform = s.get("/1/config/set?quiet");
    EXPECT_NE(boolform.find("<select name='quiet'>\n<option value='on' selected>on</option>\n"
                            "<option value='off'>off</option>\n</select>"),
              std::string::npos);
}

TEST(WebConfig, WrittenFilesLoadBackToTheSameOptions)
{
    std::vector<std::string> before;
    kt::TempDir keep;
    std::string main_file;
    {
        WebSetup s("text_right x\n");
        s.html(false);
        s.get("/1/config/set?text_event=%20lead");
        s.get("/2/config/set?noise_level=11");
        s.get("/0/config/set?quality=60");
        EXPECT_EQ(s.get("/0/config/write"), raw_page("Thread 0 write\nDone\n"));
        for (int t = 0; s.list[t]; t++)
            for (int i = 0; config_params[i].param_name; i++) {
                if (t && (config_params[i].flags & CONF_PROCESS))
                    continue; // not a camera's own: read from the main context only
                char buf[64];
                const char* v = conf_value_text(s.list, i, t, buf, sizeof(buf));
                before.push_back(std::to_string(t) + config_params[i].param_name + "=" + (v ? v : "-"));
            }
        EXPECT_NE(kt::read_file(s.dir.file("cam2.conf")).find("\ntext_right\n"), std::string::npos);
        // Reload from the written files (same paths).
        std::vector<std::string> after;
        kt::LoadedConf again({"-c", s.dir.file("k.conf")});
        context** l = again.list;
        for (int t = 0; l[t]; t++)
            for (int i = 0; config_params[i].param_name; i++) {
                if (t && (config_params[i].flags & CONF_PROCESS))
                    continue;
                char buf[64];
                const char* v = conf_value_text(l, i, t, buf, sizeof(buf));
                after.push_back(std::to_string(t) + config_params[i].param_name + "=" + (v ? v : "-"));
            }
        EXPECT_EQ(before, after);
    }
}

TEST(WebTrack, GrammarAndAutoOnATrackedCamera)
{
    WebSetup s;
    s.html(false);
    s.list[1]->track.type = 4;
    struct {
        const char* path;
        std::string answer;
    } cases[] = {
        {"/1/track", raw_page("Thread 1\nset pan/tilt\ncenter\nauto\nstatus\n")},
        {"/1/track/set", raw_page("set needs a pan/tilt or x/y values\n")},
        {"/1/track/auto", raw_page("auto accepts only 0,1 or status as valid value\n")},
        {"/1/track/set?pan=10&x=3", SYNTAX_RAW},
        {"/1/track/set?zoom=3", SYNTAX_RAW},
        {"/1/track/set?pan=abc", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error"},
        {"/1/track/set?pan=1&tilt=2x", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error"},
        {"/1/track/auto?value=2", NOT_VALID_CMD_RAW},
        {"/1/track/auto?valu=1", NOT_VALID_CMD_RAW},
        {"/1/track/auto?value=1", raw_page("track auto enabled\nDone\n")},
        {"/1/track/status", raw_page("Thread 1\n track auto enabled\nDone\n")},
        {"/1/track/auto?value=status", raw_page("Thread 1\n track auto enabled\nDone\n")},
        {"/1/track/auto?value=0", raw_page("track auto disabled\nDone\n")},
        {"/2/track/status", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTracking Not Enabled"},
    };
    for (auto& c : cases)
        EXPECT_EQ(s.get(c.path), c.answer) << c.path;
}

TEST(WebUrlDecode, Cases)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"a%20b+c", "a b c"}, {"%e9", "%e9"}, {"%4", "%4"}, {"%zz", "%zz"},
                 {"<x>", " x "},       {"%41%42", "AB"}, {"%", "%"},   {"%00", "%00"}};
    for (auto& c : cases) {
        std::string s = c.in;
        url_decode(s.data(), s.size());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
}

} // namespace
