// The web page's server side in the built daemon, driven with curl: its files served
// without the login, the login form and its session cookie, the page's token on
// changes, Basic for scripts, the options through the API with the control's
// messages, the logout, the failed-login delay on the form; and the control over TLS
// with a certificate of a test CA (curl --cacert), no plain text on its port, a client
// that never shakes hands holding up nobody, and the files that keep the daemon from
// starting. About 3 s each; the TLS start cases 1 s each.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "test_server.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

struct Http {
    int status = 0;
    std::string headers, body;
    bool has(const std::string& text) const { return headers.find(text) != std::string::npos; }
};

std::string field(const std::string& json, const std::string& key)
{
    std::smatch m;
    std::regex re("\"" + key + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|[^,}\\]]*)");
    if (!std::regex_search(json, m, re))
        return "(none)";
    return m[2].matched ? m[2].str() : m[1].str();
}

// The daemon with one HTTP camera of the test (a still picture), webcontrol_page on and
// a login; `extra` goes into the main file.
struct PageDaemon {
    kt::TempDir dir;
    kt::Daemon d;
    std::unique_ptr<kt::TestServer> camera;
    int port = 0;
    bool tls = false;

    bool write_conf(const std::string& extra)
    {
        if (kt::run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=320x240 -frames:v 1 '" +
                            dir.file("cam.jpg") + "'") != 0)
            return false;
        const std::string picture = kt::read_file(dir.file("cam.jpg"));
        camera = std::make_unique<kt::TestServer>(
            [picture](int c, const std::string&, const std::atomic<bool>&) {
                kt::send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                    std::to_string(picture.size()) + "\r\n\r\n" + picture);
            });
        port = kt::free_port();
        kt::write_file(dir.file("kestal.conf"),
                       "netcam_url http://127.0.0.1:" + std::to_string(camera->port) +
                           "/snap.jpg\nframerate 5\noutput_pictures off\nwebcontrol_port " +
                           std::to_string(port) + "\nwebcontrol_html_output off\n"
                           "webcontrol_authentication admin:s3cret\nwebcontrol_page on\ntarget_dir " +
                           dir.file("target") + "\n" + extra);
        return camera->port > 0;
    }
    bool start(const std::string& extra = "")
    {
        return write_conf(extra) &&
               d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", dir.file("kestal.log")}) &&
               kt::wait_for_text(dir.file("kestal.log"), "waiting for data on", 10s);
    }
    std::string base() const
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }
    Http call(const std::string& path, const std::string& curl_args = "") const
    {
        Http h;
        std::string code;
        kt::run_command("curl -s --max-time 10 -o '" + dir.file("body") + "' -D '" + dir.file("head") +
                            "' -w '%{http_code}' " + (tls ? "--cacert '" + dir.file("ca.crt") + "' " : "") +
                            curl_args + " '" + base() + path + "'",
                        &code);
        h.status = atoi(code.c_str());
        h.headers = kt::read_file(dir.file("head"));
        h.body = kt::read_file(dir.file("body"));
        unlink(dir.file("body").c_str());
        unlink(dir.file("head").c_str());
        return h;
    }
    // Logs in on the form: the session's cookie ("kestal_session=...") and its token.
    bool log_in(std::string* cookie, std::string* token, Http* answer = nullptr) const
    {
        Http h = call("/api/v1/session", "-X POST --data 'user=admin&password=s3cret'");
        if (answer)
            *answer = h;
        std::smatch m;
        if (h.status != 200 || !std::regex_search(h.headers, m, std::regex("Set-Cookie: (kestal_session=[0-9a-f]+);")))
            return false;
        *cookie = m[1];
        *token = field(h.body, "token");
        return token->size() == 32;
    }
    std::string log() const { return kt::read_file(dir.file("kestal.log")); }
};

TEST(PageDaemon, FilesComeWithoutTheLoginAndTheFormGivesASession)
{
    PageDaemon p;
    ASSERT_TRUE(p.start("log_level 7\n")) << p.log();
    // The page's files: no data in them, so no login; never framed, never fetched from
    // elsewhere.
    Http page = p.call("/ui/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.has("Content-Security-Policy: default-src 'self'"));
    EXPECT_TRUE(page.has("X-Frame-Options: DENY"));
    EXPECT_NE(page.body.find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
    EXPECT_EQ(p.call("/ui/app.js").status, 200);
    EXPECT_EQ(p.call("/ui").status, 301);
    EXPECT_EQ(p.call("/ui/../kestal.conf", "--path-as-is").status, 404);
    EXPECT_EQ(p.call("/ui/nothing.js").status, 404);

    // Without the login: the browser's own login window only for a navigation, not for
    // the page's fetches.
    Http none = p.call("/api/v1/cameras");
    EXPECT_EQ(none.status, 401);
    EXPECT_TRUE(none.has("WWW-Authenticate: Basic"));
    Http fetched = p.call("/api/v1/session", "-H 'Sec-Fetch-Mode: cors'");
    EXPECT_EQ(fetched.status, 401);
    EXPECT_FALSE(fetched.has("WWW-Authenticate"));

    EXPECT_EQ(p.call("/api/v1/session", "-X POST --data 'user=admin&password=wrong'").status, 401);
    std::string cookie, token;
    Http login;
    ASSERT_TRUE(p.log_in(&cookie, &token, &login)) << login.headers << login.body;
    EXPECT_TRUE(login.has("; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400\r\n")) << login.headers;
    EXPECT_FALSE(login.has("Secure"));
    EXPECT_EQ(field(login.body, "login"), "session");
    const std::string with = "-H 'Cookie: other=1; " + cookie + "' ";
    Http cams = p.call("/api/v1/cameras", with);
    EXPECT_EQ(cams.status, 200);
    EXPECT_EQ(field(p.call("/api/v1/session", with).body, "token"), token);

    // Changes of a session carry its token; Basic (a script) needs none.
    EXPECT_EQ(p.call("/api/v1/cameras/1/pause", with + "-X POST").status, 403);
    EXPECT_EQ(p.call("/api/v1/cameras/1/pause", with + "-X POST -H 'X-Kestal-Token: " +
                                                     std::string(32, '0') + "'").status, 403);
    EXPECT_EQ(p.call("/api/v1/cameras/1/pause", with + "-X POST -H 'X-Kestal-Token: " + token + "'").status, 200);
    EXPECT_EQ(field(p.call("/api/v1/cameras/1", "-u admin:s3cret").body, "detection"), "paused");
    EXPECT_EQ(p.call("/api/v1/cameras/1/resume", "-u admin:s3cret -X POST").status, 200);
    // A made-up cookie is no session.
    EXPECT_EQ(p.call("/api/v1/cameras", "-H 'Cookie: kestal_session=" + std::string(64, 'a') + "'").status, 401);

    // The logout ends the session and takes the cookie away.
    Http out = p.call("/api/v1/session/logout", with + "-X POST -H 'X-Kestal-Token: " + token + "'");
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.has("Set-Cookie: kestal_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"));
    EXPECT_EQ(p.call("/api/v1/cameras", with).status, 401);
    EXPECT_EQ(p.call("/api/v1/session/logout", "-u admin:s3cret").status, 405);

    const std::string t = p.log();
    EXPECT_NE(t.find("127.0.0.1 logged in on the page"), std::string::npos);
    EXPECT_EQ(t.find("s3cret"), std::string::npos);
    EXPECT_EQ(t.find(cookie.substr(15)), std::string::npos);
}

// The settings through the API: listed from the option table, set with the very
// messages of the control's config/set.
TEST(PageDaemon, OptionsAreListedAndSetWithTheControlsMessages)
{
    PageDaemon p;
    ASSERT_TRUE(p.start("mqtt_password hidden1\n")) << p.log();
    std::string cookie, token;
    ASSERT_TRUE(p.log_in(&cookie, &token));
    const std::string with = "-H 'Cookie: " + cookie + "' -H 'X-Kestal-Token: " + token + "' ";
    Http list = p.call("/api/v1/options", with);
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("{\"name\":\"threshold\",\"type\":\"int\",\"min\":0,\"max\":2147483647,"
                             "\"value\":\"1500\",\"default\":\"1500\",\"default_meaning\":null,"
                             "\"help\":\"Changed pixels in a frame that mean motion. Default 1500.\""),
              std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"name\":\"output_pictures\",\"type\":\"word\",\"words\":[\"on\",\"off\",\"first\",\"best\",\"center\"]"),
              std::string::npos);
    EXPECT_NE(list.body.find("\"name\":\"mqtt_password\",\"type\":\"string\",\"value\":\"********\""),
              std::string::npos);
    EXPECT_EQ(list.body.find("hidden1"), std::string::npos);
    EXPECT_NE(list.body.find("\"name\":\"tls_enabled\",\"type\":\"bool\",\"value\":\"off\",\"default\":\"off\""),
              std::string::npos);
    EXPECT_NE(list.body.find("\"restart\":true,\"process\":true,\"needs_login\":true,\"changeable\":true}"),
              std::string::npos);

    struct Case {
        const char* form;
        int status;
    } cases[] = {
        {"name=threshold&value=many", 400}, {"name=threshold&value=-4", 400},
        {"name=output_pictures&value=sometimes", 400}, {"name=nothing&value=1", 404},
        {"value=1", 400}, {"name=threshold&value=77", 200},
    };
    for (const Case& c : cases) {
        Http h = p.call("/api/v1/options", with + "-X POST --data '" + c.form + "'");
        EXPECT_EQ(h.status, c.status) << c.form << ": " << h.body;
        // The control's own message for the same value.
        std::string form = c.form;
        if (c.status == 400 && form.rfind("name=", 0) == 0) {
            std::string name = form.substr(5, form.find('&') - 5), value = form.substr(form.find("value=") + 6);
            std::string control = p.call("/0/config/set?" + name + "=" + value, "-u admin:s3cret").body;
            const std::string error = std::regex_replace(field(h.body, "error"), std::regex("\\\\\""), "\"");
            EXPECT_NE(control.find(error), std::string::npos) << control << " / " << h.body;
        }
    }
    EXPECT_NE(p.call("/api/v1/options", with).body.find("\"name\":\"threshold\",\"type\":\"int\",\"min\":0,\"max\":2147483647,\"value\":\"77\""),
              std::string::npos);
    Http restart = p.call("/api/v1/cameras/1/options", with + "-X POST --data 'name=stream_port&value=0'");
    EXPECT_EQ(restart.status, 200) << restart.body;
    EXPECT_EQ(field(restart.body, "restart"), "true");
    EXPECT_NE(field(restart.body, "message").find("next restart"), std::string::npos);
    EXPECT_EQ(p.call("/api/v1/options/write", with + "-X POST").status, 200);
    EXPECT_NE(kt::read_file(p.dir.file("kestal.conf")).find("threshold 77"), std::string::npos);
    EXPECT_EQ(p.call("/api/v1/options", "-X PUT -u admin:s3cret").status, 405);
    EXPECT_EQ(p.call("/api/v1/cameras/9/options", with).status, 404);
}

// Wrong passwords on the form count as wrong Basic logins do: after four from an
// address, its next login waits out the delay, even a right one.
TEST(PageDaemon, TheFormIsSlowedDownAfterWrongPasswords)
{
    PageDaemon p;
    ASSERT_TRUE(p.start()) << p.log();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p.call("/api/v1/session", "--interface 127.0.0.2 -X POST --data 'user=admin&password=guess'").status, 401);
    EXPECT_EQ(p.call("/api/v1/session", "--interface 127.0.0.2 --max-time 0.5 -X POST "
                                        "--data 'user=admin&password=s3cret'").status, 0);
    // Another address is not held up.
    std::string cookie, token;
    EXPECT_TRUE(p.log_in(&cookie, &token));
}

// A test CA and a certificate for 127.0.0.1 signed by it, and a key of another pair.
bool make_certificates(const kt::TempDir& dir)
{
    const std::string d = "'" + dir.path + "'/";
    return kt::run_command(
               "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=test CA' "
               "-keyout ca.key -out ca.crt 2>/dev/null && openssl req -newkey rsa:2048 -nodes "
               "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && printf "
               "'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in "
               "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out "
               "server.crt 2>/dev/null && openssl genrsa -out other.key 2048 2>/dev/null && "
               "printf 'not a certificate\\n' > junk.pem") == 0;
}

TEST(PageDaemon, TheControlSpeaksTlsAndNothingElse)
{
    PageDaemon p;
    ASSERT_TRUE(make_certificates(p.dir));
    ASSERT_TRUE(p.start("tls_enabled on\ntls_cert_file " + p.dir.file("server.crt") +
                        "\ntls_key_file " + p.dir.file("server.key") + "\n")) << p.log();
    p.tls = true;
    EXPECT_NE(p.log().find("(TLS)"), std::string::npos);
    // A client that connects and never shakes hands holds up nobody.
    int idle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)p.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, (sockaddr*)&a, sizeof(a)), 0);

    Http page = p.call("/ui/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("app.js"), std::string::npos);
    std::string cookie, token;
    Http login;
    ASSERT_TRUE(p.log_in(&cookie, &token, &login)) << login.headers;
    EXPECT_TRUE(login.has("SameSite=Strict; Max-Age=86400; Secure\r\n")) << login.headers;
    EXPECT_EQ(p.call("/api/v1/cameras", "-H 'Cookie: " + cookie + "'").status, 200);
    EXPECT_EQ(p.call("/0/config/list", "-u admin:s3cret").status, 200);
    // A large answer over TLS, whole (the options list is some 100 kB).
    Http big = p.call("/api/v1/options", "-u admin:s3cret");
    EXPECT_EQ(big.status, 200);
    EXPECT_GT(big.body.size(), 30000u);
    EXPECT_EQ(big.body.back(), '\n');

    // Plain text gets no answer, and a client that does not trust the CA gets none either.
    p.tls = false;
    EXPECT_EQ(p.call("/ui/").status, 0);
    EXPECT_EQ(kt::run_command("curl -s --max-time 5 -o /dev/null https://127.0.0.1:" +
                              std::to_string(p.port) + "/ui/"), 60); // the peer's certificate
    close(idle);
}

// The live stream over TLS with the control's certificate: without a login, with Basic
// and with Digest (each shaken hands with in its authentication thread); a viewer that
// never shakes hands holds up nobody, and plain text gets no stream.
TEST(PageDaemon, TheStreamSpeaksTls)
{
    kt::TempDir certs;
    ASSERT_TRUE(make_certificates(certs));
    struct Case {
        const char* conf;
        const char* curl;
    } cases[] = {
        {"", ""},
        {"stream_auth_method 1\nstream_authentication v:w\n", "-u v:w"},
        {"stream_auth_method 2\nstream_authentication v:w\n", "--digest -u v:w"},
    };
    for (const Case& c : cases) {
        PageDaemon p;
        const int stream = kt::free_port();
        ASSERT_TRUE(p.start("tls_enabled on\ntls_cert_file " + certs.file("server.crt") +
                            "\ntls_key_file " + certs.file("server.key") + "\nstream_port " +
                            std::to_string(stream) + "\nstream_localhost on\n" + c.conf))
            << p.log();
        ASSERT_TRUE(kt::wait_for_text(p.dir.file("kestal.log"), "Started kestal-stream server", 10s));
        int idle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)stream);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(idle, (sockaddr*)&a, sizeof(a)), 0);
        const std::string url = "://127.0.0.1:" + std::to_string(stream) + "/";
        std::string out;
        kt::run_command("curl -s -i --max-time 3 --cacert '" + certs.file("ca.crt") + "' " + c.curl +
                            " 'https" + url + "' | head -c 100000 | grep -a -c 'Content-type: image/jpeg'",
                        &out);
        EXPECT_GE(atoi(out.c_str()), 3) << c.conf << p.log();
        kt::run_command("curl -s -i --max-time 2 " + std::string(c.curl) + " 'http" + url +
                            "' | grep -a -c 'image/jpeg'",
                        &out);
        EXPECT_EQ(atoi(out.c_str()), 0) << c.conf;
        if (*c.curl) {
            std::string code;
            kt::run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 3 --cacert '" +
                                certs.file("ca.crt") + "' -u v:x 'https" + url + "'",
                            &code);
            EXPECT_EQ(code, "401") << c.conf;
        }
        close(idle);
    }
}

// A reload (SIGHUP) with a new login ends the sessions of the old one; one whose key
// no longer fits keeps the certificate loaded before, over TLS still. About 10 s.
TEST(PageDaemon, AReloadEndsTheOldLoginsSessionsAndKeepsAGoodCertificate)
{
    PageDaemon p;
    ASSERT_TRUE(make_certificates(p.dir));
    ASSERT_TRUE(p.start("tls_enabled on\ntls_cert_file " + p.dir.file("server.crt") +
                        "\ntls_key_file " + p.dir.file("server.key") + "\n")) << p.log();
    p.tls = true;
    std::string cookie, token;
    ASSERT_TRUE(p.log_in(&cookie, &token));
    const std::string with = "-H 'Cookie: " + cookie + "'";
    ASSERT_EQ(p.call("/api/v1/cameras", with).status, 200);
    std::string conf = kt::read_file(p.dir.file("kestal.conf"));
    conf.replace(conf.find("admin:s3cret"), 12, "admin:n3w");
    conf.replace(conf.find("/server.key"), 11, "/other.key");
    kt::write_file(p.dir.file("kestal.conf"), conf);
    p.d.signal(SIGHUP);
    ASSERT_TRUE(kt::wait_for_text(p.dir.file("kestal.log"), "the certificate loaded before stays in use", 30s))
        << p.log();
    EXPECT_TRUE(kt::wait_for([&] { return p.call("/api/v1/cameras", "-u admin:n3w").status == 200; }, 30s))
        << p.log();
    EXPECT_EQ(p.call("/api/v1/cameras", with).status, 401);
    EXPECT_EQ(p.call("/api/v1/cameras", "-u admin:s3cret").status, 401);
}

// Certificate files that are missing or wrong: the daemon does not start, and says
// which file and what is wrong.
TEST(PageDaemon, WrongCertificateFilesKeepTheDaemonFromStarting)
{
    kt::TempDir certs;
    ASSERT_TRUE(make_certificates(certs));
    struct Case {
        std::string cert, key, says;
    } cases[] = {
        {"server.crt", "other.key", "tls_key_file " + certs.file("other.key") +
                                        ": does not match the certificate of tls_cert_file " +
                                        certs.file("server.crt")},
        {"missing.crt", "server.key", "tls_cert_file " + certs.file("missing.crt") + ": No such file or directory"},
        {"junk.pem", "server.key", "tls_cert_file " + certs.file("junk.pem") + ": not a PEM certificate"},
        {"server.crt", "junk.pem", "tls_key_file " + certs.file("junk.pem") + ": not a PEM private key"},
        {"", "server.key", "tls_cert_file is not set"},
    };
    for (const Case& c : cases) {
        PageDaemon p;
        ASSERT_TRUE(p.write_conf("tls_enabled on\n" + (c.cert.empty() ? "" : "tls_cert_file " + certs.file(c.cert) + "\n") +
                                 "tls_key_file " + certs.file(c.key) + "\n"));
        ASSERT_TRUE(p.d.start(p.dir.path, {"-n", "-c", p.dir.file("kestal.conf"), "-l", p.dir.file("kestal.log")}));
        EXPECT_EQ(p.d.wait_exit(10s), 1) << c.says;
        const std::string t = p.log();
        EXPECT_NE(t.find("Exit kestal: tls_enabled is on but " + c.says), std::string::npos) << t;
        EXPECT_EQ(t.find("waiting for data on"), std::string::npos);
    }
}

} // namespace
