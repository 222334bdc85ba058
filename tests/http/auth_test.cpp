// Stream authentication: the request reader, the Basic and Digest checks, and the
// authentication threads driven by real clients (raw sockets and curl).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "http/http_socket.h"
#include "http/stream.h"
#include "http/stream_auth.h"
#include "http/stream_list.h"
#include "http/webhttpd_login.h"
#include "stream_fixture.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

const std::string version = KESTAL_VERSION;
const std::string basic_401 =
    "HTTP/1.0 401 Authorization Required\r\nServer: Kestal/" + version +
    "\r\nMax-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache, private\r\nPragma: no-cache\r\n"
    "WWW-Authenticate: Basic realm=\"Kestal Stream Security Access\"\r\n\r\n";
const std::string digest_body =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n<HTML><HEAD>\r\n<TITLE>401 "
    "Authorization Required</TITLE>\r\n</HEAD><BODY>\r\n<H1>Authorization Required</H1>\r\nThis "
    "server could not verify that you are authorized to access the document requested.  Either "
    "you supplied the wrong credentials (e.g., bad password), or your browser doesn't understand "
    "how to supply the credentials required.\r\n</BODY></HTML>\r\n";
std::string digest_401(const std::string& nonce, bool stale = false)
{
    return "HTTP/1.0 401 Authorization Required\r\nServer: Kestal/" + version +
           "\r\nMax-Age: 0\r\nExpires: 0\r\nCache-Control: no-cache, private\r\nPragma: "
           "no-cache\r\nWWW-Authenticate: Digest realm=\"Kestal Stream Security Access\", nonce=\"" +
           nonce + "\"" + (stale ? ", stale=true" : "") +
           "\r\nContent-Type: text/html\r\nKeep-Alive: timeout=10\r\nConnection: "
           "keep-alive\r\nContent-Length: " + std::to_string(digest_body.size()) + "\r\n\r\n" +
           digest_body;
}
const std::string internal_500 =
    "HTTP/1.0 500 Internal Server Error\r\nServer: Kestal/" + version +
    "\r\nContent-Type: text/html\r\nConnection: Close\r\n\r\n<!DOCTYPE HTML PUBLIC "
    "\"-//IETF//DTD HTML 2.0//EN\">\r\n<HTML><HEAD>\r\n<TITLE>500 Internal Server "
    "Error</TITLE>\r\n</HEAD><BODY>\r\n<H1>500 Internal Server Error</H1>\r\n</BODY></HTML>\r\n";
const std::string text_400 = "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request\n";
const std::string text_501 =
    "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/plain\r\n\r\nMethod Not Implemented\n";
const std::string text_408 =
    "HTTP/1.0 408 Request Timeout\r\nContent-type: text/plain\r\n\r\nRequest Timeout\n";

using kt::Fd;

// ---- the request reader over a socket pair ----

struct Pair {
    Fd server, client;
    Pair()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        server.fd = sv[0];
        client.fd = sv[1];
    }
    void timeout_ms(int ms)
    {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
};

TEST(StreamRequest, ReaderAnswersBadRequestsWithTheirTexts)
{
    struct Case {
        std::string request;
        int result;
        std::string answer;
        std::string uri;
    } cases[] = {
        {"GET /cam HTTP/1.0\r\nHost: x\r\n\r\n", 1, "", "/cam"},
        {"GET / HTTP/1.1\r\n\r\n", 1, "", "/"},
        {"POST / HTTP/1.1\r\n\r\n", 0, text_501, ""},
        {"GET / HTTP/2.0\r\n\r\n", 0, text_400, ""},
        {"GET /\r\n\r\n", 0, text_400, ""},
        {"\r\n\r\n", 0, text_400, ""},
        // More than the buffer holds, without an end: the start is still judged.
        {"GET /long HTTP/1.0\r\nX: " + std::string(3000, 'a'), 1, "", "/long"},
        // A path beyond 511 characters never ends in a valid protocol.
        {"GET /" + std::string(600, 'p') + " HTTP/1.0\r\n\r\n", 0, text_400, ""},
    };
    for (const Case& c : cases) {
        Pair p;
        std::thread writer([&] {
            kt::send_text(p.client.fd, c.request);
            shutdown(p.client.fd, SHUT_WR);
        });
        char buf[1024];
        char uri[512] = "";
        int r = read_http_request(p.server.fd, buf, sizeof(buf), uri, sizeof(uri));
        writer.join();
        shutdown(p.server.fd, SHUT_WR);
        EXPECT_EQ(r, c.result) << c.request.substr(0, 40);
        EXPECT_EQ(kt::read_all(p.client.fd, 1s), c.answer) << c.request.substr(0, 40);
        if (r == 1) {
            EXPECT_EQ(std::string(uri), c.uri);
        }
        EXPECT_LT(strlen(buf), sizeof(buf));
    }
}

TEST(StreamRequest, SilentAndTricklingClientsTimeOutWith408)
{
    {
        Pair p;
        p.timeout_ms(200);
        char buf[1024];
        EXPECT_EQ(read_http_request(p.server.fd, buf, sizeof(buf), nullptr, 0), 0);
        EXPECT_EQ(kt::read_some(p.client.fd, text_408.size(), 1s), text_408);
    }
    {
        // One byte every 50 ms would keep a per-read time-out alive for ever; the whole
        // request has to arrive within the time-out.
        Pair p;
        p.timeout_ms(300);
        std::atomic<bool> done{false};
        std::thread loris([&] {
            while (!done) {
                send(p.client.fd, "G", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(50ms);
            }
        });
        char buf[1024];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(read_http_request(p.server.fd, buf, sizeof(buf), nullptr, 0), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        done = true;
        loris.join();
        EXPECT_NE(kt::read_some(p.client.fd, 4096, 500ms).find("408 Request Timeout"),
                  std::string::npos);
    }
}

// ---- the checks ----

TEST(StreamRequest, BasicCheck)
{
    const std::string good = "dXNlcjpwYXNz"; // user:pass
    struct Case {
        std::string request;
        const char* userpass;
        int result;
    } cases[] = {
        {"GET / HTTP/1.0\r\nAuthorization: Basic " + good + "\r\n\r\n", "user:pass", 1},
        {"GET / HTTP/1.0\r\nHost: a\r\nAuthorization: Basic " + good + "\r\n\r\n", "user:pass", 1},
        {"GET / HTTP/1.0\r\nauthorization: basic " + good + "\r\n\r\n", "user:pass", 1},
        {"GET / HTTP/1.0\r\nAUTHORIZATION:  BASIC " + good + " \r\n\r\n", "user:pass", 1},
        {"GET / HTTP/1.0\r\n\r\nAuthorization: Basic " + good + "\r\n", "user:pass", 0}, // body
        {"GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNy\r\n\r\n", "user:pass", 0},
        {"GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYX\r\n\r\n", "user:pass", 0},
        {"GET / HTTP/1.0\r\nAuthorization: Basic " + good + "AA\r\n\r\n", "user:pass", 0},
        {"GET / HTTP/1.0\r\nAuthorization: Basic " + good, "user:pass", 0},
        {"GET / HTTP/1.0\r\nX-Authorization: Basic " + good + "\r\n\r\n", "user:pass", 0},
        {"GET / HTTP/1.0\r\n\r\n", "user:pass", 0},
        {"GET / HTTP/1.0\r\nAuthorization: Basic " + good + "\r\n\r\n", nullptr, 0},
        {"GET / HTTP/1.0\r\nAuthorization: Basic \r\n\r\n", "", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stream_basic_check(c.request.c_str(), c.userpass), c.result) << c.request;
}

std::string digest_line(const std::string& user, const std::string& pass, const std::string& nonce,
                        const std::string& uri, const std::string& extra = "")
{
    char resp[33];
    stream_digest_response(user.c_str(), pass.c_str(), nonce.c_str(), uri.c_str(), resp);
    return "Authorization: Digest username=\"" + user +
           "\", realm=\"Kestal Stream Security Access\", " + extra + "nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", response=\"" + resp + "\"\r\n";
}

TEST(StreamRequest, DigestCheck)
{
    const std::string n = "00112233aabbccdd";
    const std::string req = "GET /s HTTP/1.1\r\n";
    std::string good = digest_line("user", "pass", n, "/s");
    std::string upper = good;
    size_t r = upper.find("response=\"") + 10;
    for (size_t i = r; i < r + 32; i++)
        upper[i] = (char)toupper(upper[i]);
    struct Case {
        std::string request;
        int result;
    } cases[] = {
        {req + good + "\r\n", 1},
        {req + "authorization: digest" + good.substr(std::string("Authorization: Digest").size()) + "\r\n", 1},
        {req + digest_line("user", "pass", n, "/s", "cnonce=\"zz\", ") + "\r\n", 1},
        {req + digest_line("user", "wrong", n, "/s") + "\r\n", 0},
        {req + digest_line("user", "pass", "ffffffffffffffff", "/s") + "\r\n", 0}, // stale nonce
        {req + digest_line("user", "pass", n, "/other") + "\r\n", 0}, // computed for another path
        {req + upper + "\r\n", 0},
        {req + std::regex_replace(good, std::regex("realm=\"[^\"]*\", "), "") + "\r\n", 0},
        {req + std::regex_replace(good, std::regex("uri=\"/s\""), "uri=\"\"") + "\r\n", 0},
        {req + good.substr(0, good.size() - 2), 0}, // no line end
        {req + "\r\n", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stream_digest_check(c.request.c_str(), "user", "pass", n.c_str(), "/s"), c.result)
            << c.request;
}

// ---- the threads, with real clients ----

void set_auth(context* c, int method, const char* userpass)
{
    c->conf.stream_auth_method = method;
    c->conf.stream_authentication = userpass ? strdup(userpass) : nullptr;
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

TEST(StreamAuth, BasicWithCurl)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 1, "user:pass"); });
    ASSERT_TRUE(cam.start(20));
    std::string out;
    kt::run_command("curl -s -i --max-time 1.5 --basic -u user:pass " + url(cam.port), &out);
    ASSERT_EQ(out.compare(0, kt::stream_response_header().size(), kt::stream_response_header()), 0);
    kt::Multipart m = kt::parse_parts(out.substr(kt::stream_response_header().size()));
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE(m.jpegs.size(), 3u);

    kt::run_command("curl -s -i --max-time 3 --basic -u user:wrong " + url(cam.port), &out);
    EXPECT_EQ(out, basic_401);
    kt::run_command("curl -s -i --max-time 3 " + url(cam.port), &out);
    EXPECT_EQ(out, basic_401);
    EXPECT_TRUE(kt::wait_for([] { return stream_auth_threads() == 0; }, 2s));
    EXPECT_EQ(cam.clients(), 0);
}

TEST(StreamAuth, BasicWithoutConfiguredCredentialsRefusesAll)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 1, nullptr); });
    ASSERT_TRUE(cam.start(20));
    std::string out;
    kt::run_command("curl -s -i --max-time 3 --basic -u user:pass " + url(cam.port), &out);
    EXPECT_EQ(out, basic_401);
}

TEST(StreamAuth, DigestWithCurl)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 2, "user:pass"); });
    ASSERT_TRUE(cam.start(20));
    std::string out;
    kt::run_command("curl -s --max-time 1.5 --digest -u user:pass " + url(cam.port), &out);
    kt::Multipart m = kt::parse_parts(out);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_GE(m.jpegs.size(), 3u);

    kt::run_command("curl -s -D - -o /dev/null --max-time 3 --digest -u user:wrong " + url(cam.port), &out);
    EXPECT_EQ(out.rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("200 OK"), std::string::npos);
}

TEST(StreamAuth, DigestChallengeKeepsTheConnectionAndChangesTheNonce)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 2, "user:pass"); });
    ASSERT_TRUE(cam.start(20));
    Fd c(kt::connect_local(cam.port));
    ASSERT_GE(c.fd, 0);
    std::regex nonce_re("nonce=\"([0-9a-f]{16})\"");
    std::smatch sm;

    // A first request longer than the reader keeps: its rest is not taken for the next.
    ASSERT_TRUE(kt::send_text(c.fd, "GET /live HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                        std::string(2000, 'p') + "\r\n\r\n"));
    std::string a = kt::read_some(c.fd, digest_401("0123456789abcdef").size(), 3s);
    ASSERT_TRUE(std::regex_search(a, sm, nonce_re)) << a;
    std::string n1 = sm[1];
    EXPECT_EQ(a, digest_401(n1));

    // A wrong answer: another challenge with another nonce, on the same connection.
    ASSERT_TRUE(kt::send_text(c.fd, "GET /live HTTP/1.1\r\n" + digest_line("user", "nope", n1, "/live") + "\r\n"));
    std::string b = kt::read_some(c.fd, a.size(), 3s);
    ASSERT_TRUE(std::regex_search(b, sm, nonce_re)) << b;
    std::string n2 = sm[1];
    EXPECT_NE(n1, n2);
    EXPECT_EQ(b, digest_401(n2));

    ASSERT_TRUE(kt::send_text(c.fd, "GET /live HTTP/1.1\r\n" + digest_line("user", "pass", n2, "/live") + "\r\n"));
    std::string h = kt::read_some(c.fd, kt::stream_response_header().size(), 3s);
    EXPECT_EQ(h, kt::stream_response_header());
    EXPECT_TRUE(kt::wait_for([&] { return cam.clients() == 1; }, 2s));
}

std::string nonce_of(const std::string& answer)
{
    std::smatch sm;
    static const std::regex nonce_re("nonce=\"([0-9a-f]{16})\"");
    return std::regex_search(answer, sm, nonce_re) ? std::string(sm[1]) : std::string();
}

// Players answer a challenge on a new connection; a nonce is good there once, and an
// old or used one is refused as stale so that the client asks again by itself.
TEST(StreamAuth, DigestNonceIsGoodOnAnyConnectionOnceAndThenStale)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 2, "user:pass"); });
    ASSERT_TRUE(cam.start(20));
    const size_t len401 = digest_401("0123456789abcdef").size();
    auto challenge = [&] {
        Fd c(kt::connect_local(cam.port));
        kt::send_text(c.fd, "GET /live HTTP/1.1\r\n\r\n");
        return nonce_of(kt::read_some(c.fd, len401, 3s));
    };
    auto answer = [&](const std::string& pass, const std::string& nonce, size_t want) {
        auto c = std::make_unique<Fd>(kt::connect_local(cam.port));
        kt::send_text(c->fd, "GET /live HTTP/1.1\r\n" + digest_line("user", pass, nonce, "/live") + "\r\n");
        return std::make_pair(kt::read_some(c->fd, want, 3s), std::move(c));
    };

    std::string n1 = challenge();
    ASSERT_EQ(n1.size(), 16u);
    auto [admitted, keep] = answer("pass", n1, kt::stream_response_header().size());
    EXPECT_EQ(admitted, kt::stream_response_header());

    // The same answer again (a replay, or a player reconnecting): stale, with a new
    // nonce that is good on that connection.
    auto [replay, c2] = answer("pass", n1, len401 + 12);
    std::string n2 = nonce_of(replay);
    EXPECT_EQ(replay, digest_401(n2, true));
    kt::send_text(c2->fd, "GET /live HTTP/1.1\r\n" + digest_line("user", "pass", n2, "/live") + "\r\n");
    EXPECT_EQ(kt::read_some(c2->fd, kt::stream_response_header().size(), 3s), kt::stream_response_header());

    // A nonce never issued, or a wrong password: a plain refusal.
    for (auto [pass, nonce] : {std::pair<std::string, std::string>{"pass", "0123456789abcdef"},
                               {"wrong", challenge()}}) {
        auto [r, c] = answer(pass, nonce, len401 + 12);
        bool stale = pass == "pass";
        EXPECT_EQ(r, digest_401(nonce_of(r), stale)) << pass;
    }

    // An expired nonce is stale.
    stream_set_timeouts(0, 0, 300);
    std::string old = challenge();
    std::this_thread::sleep_for(600ms);
    auto [expired, c3] = answer("pass", old, len401 + 12);
    stream_set_timeouts(0, 0, 120000);
    EXPECT_EQ(expired, digest_401(nonce_of(expired), true));
    EXPECT_TRUE(kt::wait_for([&] { return cam.clients() == 2; }, 2s));
}

// Real players and a browser open a protected stream with the credentials in the URL;
// each is admitted as a client. VLC 3.0 answers every Digest challenge with Basic
// credentials (whatever the server), so it is shown with Basic.
TEST(StreamAuth, DigestPlayersGetIn)
{
    kt::TempDir dir;
    // VLC refuses to run as root.
    const std::string nobody = "env HOME=" + dir.path + " setpriv --reuid=65534 --regid=65534 --clear-groups ";
    struct Peer {
        const char* name;
        const char* probe;
        int method;
        std::string cmd; // the URL follows
    } peers[] = {
        {"ffmpeg", "ffmpeg", 2, "ffmpeg -nostdin -loglevel error -frames:v 3 -f null - -i "},
        {"ffplay", "ffplay", 2, "env SDL_AUDIODRIVER=dummy ffplay -nodisp -an -autoexit -loglevel error -t 2 "},
        {"vlc", "cvlc", 1, nobody + "cvlc -I dummy --vout=dummy --aout=dummy --run-time=3 --play-and-exit "},
        {"chromium", "chromium", 2,
         "chromium --headless --disable-gpu --no-sandbox --disable-background-networking "
         "--disable-component-update --disable-sync --no-first-run --disable-quic --user-data-dir=" +
             dir.path + "/chrome --timeout=3000 --screenshot=" + dir.path + "/shot.png "},
    };
    for (const Peer& peer : peers) {
        if (kt::run_command(std::string("command -v ") + peer.probe + " >/dev/null") != 0) {
            ADD_FAILURE() << peer.name << " is not installed (scripts/install-deps)";
            continue;
        }
        kt::StreamCamera cam(160, 120, [&](context* c) { set_auth(c, peer.method, "user:pass"); });
        ASSERT_TRUE(cam.start(20));
        std::string cmd = peer.cmd + "http://user:pass@127.0.0.1:" + std::to_string(cam.port) + "/live";
        std::string log = dir.path + "/" + peer.name + ".log";
        std::thread run([&] { kt::run_command("timeout -k 2 15 " + cmd + " >" + log + " 2>&1"); });
        bool in = kt::wait_for([&] { return cam.clients() >= 1; }, 15s);
        run.join();
        EXPECT_TRUE(in) << peer.name << ": " << kt::read_file(log);
    }
}

TEST(StreamAuth, DigestWithoutColonAnswers500)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 2, "nocolon"); });
    ASSERT_TRUE(cam.start(20));
    Fd c(kt::connect_local(cam.port));
    bool closed = false;
    EXPECT_EQ(kt::read_all(c.fd, 3s, &closed), internal_500);
    EXPECT_TRUE(closed);
}

TEST(StreamAuth, UnknownMethodClosesTheConnection)
{
    kt::StreamCamera cam(160, 120, [](context* c) { c->conf.stream_auth_method = 7; });
    ASSERT_TRUE(cam.start(20));
    Fd c(kt::connect_local(cam.port));
    bool closed = false;
    EXPECT_EQ(kt::read_all(c.fd, 3s, &closed), "");
    EXPECT_TRUE(closed);
}

TEST(StreamAuth, AtMostTenThreadsAndStopEndsThem)
{
    kt::StreamCamera cam(160, 120, [](context* c) { set_auth(c, 1, "user:pass"); });
    ASSERT_TRUE(cam.start(50));
    std::vector<std::unique_ptr<Fd>> waiting;
    for (int i = 0; i < 10; i++) {
        waiting.push_back(std::make_unique<Fd>(kt::connect_local(cam.port)));
        ASSERT_GE(waiting.back()->fd, 0);
    }
    ASSERT_TRUE(kt::wait_for([] { return stream_auth_threads() == 10; }, 3s));
    // The eleventh waits in the listen queue, neither answered nor reset.
    const std::string login = "GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n";
    Fd eleventh(kt::connect_local(cam.port));
    ASSERT_TRUE(kt::send_text(eleventh.fd, login));
    bool closed = false;
    EXPECT_EQ(kt::read_all(eleventh.fd, 1s, &closed), "");
    EXPECT_FALSE(closed);
    EXPECT_EQ(stream_auth_threads(), 10);

    // One logs in: its thread ends, and the eleventh gets a thread and is admitted.
    ASSERT_TRUE(kt::send_text(waiting[0]->fd, login));
    EXPECT_EQ(kt::read_some(waiting[0]->fd, kt::stream_response_header().size(), 3s),
              kt::stream_response_header());
    EXPECT_EQ(kt::read_some(eleventh.fd, kt::stream_response_header().size(), 3s),
              kt::stream_response_header());

    // The camera stops: the threads still waiting for requests end with it.
    cam.halt();
    stream_stop(cam.cnt);
    EXPECT_EQ(stream_auth_threads(), 0);
    for (int i = 1; i < 10; i++) {
        kt::read_all(waiting[i]->fd, 2s, &closed);
        EXPECT_TRUE(closed);
    }
}

TEST(StreamAuth, CredentialsNeverReachTheLog)
{
    kt::TempDir dir;
    FILE* log = set_logfile(dir.file("log").c_str());
    ASSERT_NE(log, nullptr);
    set_log_level(ALL);
    set_log_type(TYPE_ALL);
    {
        kt::StreamCamera basic(160, 120, [](context* c) { set_auth(c, 1, "user:s3cretpw"); });
        kt::StreamCamera digest(160, 120, [](context* c) { set_auth(c, 2, "user:s3cretpw"); });
        ASSERT_TRUE(basic.start(20));
        ASSERT_TRUE(digest.start(20));
        for (const char* pw : {"s3cretpw", "wr0ngpw"}) {
            kt::run_command(std::string("curl -s -o /dev/null --max-time 1 --basic -u user:") + pw + " " + url(basic.port));
            kt::run_command(std::string("curl -s -o /dev/null --max-time 1 --digest -u user:") + pw + " " + url(digest.port));
        }
        Fd broken(kt::connect_local(basic.port));
        kt::send_text(broken.fd, std::string(3000, 'x'));
    }
    fflush(log);
    std::string text = kt::read_file(dir.file("log"));
    EXPECT_NE(text.find("Closing kestal-stream listen socket"), std::string::npos); // log works
    for (const char* secret : {"s3cretpw", "wr0ngpw", "Authorization", "dXNlcjpzM2NyZXRwdw"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Guessing the stream's password from one address: after a few wrong logins the next
// ones from there are refused unchecked until a delay has passed (also the right one),
// while another address gets in at once; the guesser's address is logged at WRN once.
TEST(StreamAuth, WrongLoginsAreDelayedAndLoggedPerAddress)
{
    struct Case {
        int method;
        const char* curl;
    } cases[] = {{1, "--basic"}, {2, "--digest"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curl);
        webcontrol_login_reset();
        webcontrol_login_set_delays(3000, 0);
        kt::TempDir dir;
        FILE* log = set_logfile(dir.file("log").c_str());
        ASSERT_NE(log, nullptr);
        set_log_level(NTC);
        std::string text;
        {
            kt::StreamCamera cam(160, 120, [&](context* x) { set_auth(x, c.method, "user:pass"); });
            ASSERT_TRUE(cam.start(20));
            auto login = [&](const char* from, const char* pass) {
                std::string out;
                kt::run_command(std::string("curl -s -i --max-time 1 ") + c.curl + " -u user:" +
                                    pass + " --interface " + from + " " + url(cam.port),
                                &out);
                return out.find(kt::stream_response_header()) != std::string::npos;
            };
            for (int i = 0; i < 4; i++)
                EXPECT_FALSE(login("127.0.0.2", "guess"));
            EXPECT_FALSE(login("127.0.0.2", "pass")) << "not checked during the delay";
            EXPECT_TRUE(login("127.0.0.1", "pass")) << "another address is not held up";
            sockaddr_in guesser = {};
            guesser.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &guesser.sin_addr);
            ASSERT_TRUE(kt::wait_for([&] {
                return stream_login_wait((const sockaddr*)&guesser, http_now_ms()) == 0;
            }, 5s));
            EXPECT_TRUE(login("127.0.0.2", "pass")) << "checked once the delay has passed";
            fflush(log);
            text = kt::read_file(dir.file("log"));
        }
        set_log_mode(LOG_TO_SYSLOG);
        myfclose(log);
        EXPECT_EQ(kt::occurrences(text, "kestal-stream wrong login from 127.0.0.2 (1 in a row)"), 1u)
            << text;
        EXPECT_EQ(kt::occurrences(text, "wrong login from"), 1u) << "once a minute\n" << text;
        EXPECT_NE(text.find("[WRN] [STR]"), std::string::npos) << text;
    }
    webcontrol_login_set_delays(1000, 0);
    webcontrol_login_reset();
}

} // namespace
