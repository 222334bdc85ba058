// FTP and file cameras: the reply reader on raw text, the client against a scripted
// server that misbehaves in the ways real ones do, pyftpdlib and vsftpd serving a
// picture that ffmpeg rewrites (also across a server restart), and file cameras on
// files rewritten atomically and in place.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "camera/context.h"
#include "netcam/netcam.h"
#include "netcam/netcam_ftp.h"
#include "netcam_peer.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

using nt::LogFile;

using kt::occurrences;

// Reads one CR LF line from fd; false at the end of the connection or on stop.
bool read_line(int fd, const std::atomic<bool>& stop, std::string* line)
{
    line->clear();
    char c;
    while (!stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (recv(fd, &c, 1, 0) <= 0)
            return false;
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return true;
        }
        *line += c;
    }
    return false;
}

// A scripted FTP server. `answer` may replace the reply to any command line: "" keeps
// the usual reply, "!silent" sends none, "!nodata" (for RETR) starts the transfer but
// never sends a byte. In a PASV reply "%P" becomes the two port numbers of a fresh
// listening socket.
struct FakeFtp {
    std::string greeting = "220 fake ready\r\n";
    std::string picture = nt::make_jpeg(320, 240);
    std::string retr_end = "226 done\r\n";
    std::function<std::string(const std::string&)> answer;
    std::mutex lock;
    std::vector<std::string> commands;
    std::unique_ptr<nt::TestServer> srv;

    // Starts the server on first use: the script above is set before its thread runs.
    int port()
    {
        if (!srv)
            srv = std::make_unique<nt::TestServer>(
                [this](int fd, const std::string&, const std::atomic<bool>& stop) {
                    serve(fd, stop);
                },
                false);
        return srv->port;
    }
    ~FakeFtp()
    {
        if (srv)
            srv->stop();
    }

    void serve(int fd, const std::atomic<bool>& stop)
    {
        nt::send_all(fd, greeting);
        int data_listen = -1;
        std::string line;
        while (read_line(fd, stop, &line)) {
            {
                std::lock_guard<std::mutex> g(lock);
                commands.push_back(line);
            }
            std::string verb = line.substr(0, 4);
            std::string r = answer ? answer(line) : "";
            if (r == "!silent")
                continue;
            if (r.empty()) {
                if (verb == "USER")
                    r = "331 password please\r\n";
                else if (verb == "PASS")
                    r = "230 logged in\r\n";
                else if (verb == "PASV")
                    r = "227 Entering Passive Mode (127,0,0,1,%P)\r\n";
                else if (verb == "RETR")
                    r = "150 here it comes\r\n";
                else
                    r = "200 ok\r\n";
            }
            size_t at = r.find("%P");
            if (at != std::string::npos) {
                if (data_listen >= 0)
                    close(data_listen);
                int port = 0;
                data_listen = kt::listen_local(&port, 1);
                r.replace(at, 2, std::to_string(port / 256) + "," + std::to_string(port % 256));
            }
            bool nodata = r == "!nodata";
            if (nodata)
                r = "150 here it comes\r\n";
            if (!nt::send_all(fd, r))
                break;
            if (verb == "RETR" && r[0] == '1' && data_listen >= 0) {
                pollfd p = {data_listen, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0)
                    continue;
                int dfd = accept(data_listen, nullptr, nullptr);
                if (nodata) {
                    char c;
                    while (!stop) {
                        pollfd q = {dfd, POLLIN, 0};
                        if (poll(&q, 1, 50) > 0 && recv(dfd, &c, 1, 0) <= 0)
                            break;
                    }
                }
                else {
                    nt::send_all(dfd, picture);
                }
                close(dfd);
                nt::send_all(fd, retr_end);
            }
        }
        if (data_listen >= 0)
            close(data_listen);
    }

    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return commands;
    }
};

// An FTP client record with short waits, driven directly.
struct Client {
    netcam_context* netcam = netcam_new_context(nullptr);
    Client(int port, const char* user, const char* pass)
    {
        netcam->connect_host = strdup("127.0.0.1");
        netcam->connect_port = port;
        netcam_use_source(netcam, &netcam_ftp_source);
        ftp_context* ftp = netcam_ftp(netcam);
        ftp->path = strdup("snap.jpg");
        ftp->user = user ? strdup(user) : nullptr;
        ftp->passwd = pass ? strdup(pass) : nullptr;
        ftp->timeout_ms = 1000;
        ftp->reply_timeout_ms = 1500;
    }
    ~Client() { netcam_cleanup(netcam, 1); }
};

// Feeds chunks of control text (paced, so that a reply may arrive split) and collects
// what ftp_get_response returns until it fails.
std::vector<int> replies_of(const std::vector<std::string>& chunks, std::string* last_text)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread writer([&] {
        for (const std::string& c : chunks) {
            nt::send_all(sv[1], c);
            usleep(30000);
        }
        shutdown(sv[1], SHUT_WR);
    });
    ftp_context* ctxt = ftp_new_context();
    ctxt->control_file_desc = sv[0];
    ctxt->reply_timeout_ms = 3000;
    std::vector<int> got;
    for (int r; got.size() < 16 && (r = ftp_get_response(ctxt)) > 0;) {
        got.push_back(r);
        *last_text = ctxt->reply_text;
    }
    writer.join();
    ftp_free_context(ctxt); // closes sv[0]
    close(sv[1]);
    return got;
}

TEST(FtpReplies, ReadsFinalRepliesOnly)
{
    LogFile log(EMG);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<int> want;
        const char* last; // text of the last reply
    };
    const Case cases[] = {
        {"plain", {"220 ready\r\n"}, {2}, "220 ready"},
        {"two in one receive", {"150 go\r\n226 done\r\n"}, {1, 2}, "226 done"},
        {"multi-line", {"220-Welcome\r\n220-more\r\n text\r\n220 ready\r\n"}, {2}, "220 ready"},
        {"inner line with another code",
         {"230-Hello\r\n123 not the end\r\n230 in\r\n"}, {2}, "230 in"},
        {"split across receives", {"22", "6 Transfer", " complete\r\n"}, {2}, "226 Transfer complete"},
        {"bare line feeds", {"331 pw\n230 ok\n"}, {3, 2}, "230 ok"},
        {"noise before", {"hello there\r\n\r\n12\r\n550 no\r\n"}, {5}, "550 no"},
        {"no code digit", {"999 odd\r\n200 ok\r\n"}, {2}, "200 ok"},
        {"line longer than the buffer",
         {"226 " + std::string(3000, 'x') + "\r\n", "200 ok\r\n"}, {2}, "200 ok"},
        {"unfinished at the end", {"22"}, {}, ""},
        {"binary", {std::string("\0\xff\x01\r\n", 5), "421 bye\x01\r\n"}, {4}, "421 bye?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string last;
        EXPECT_EQ(replies_of(c.chunks, &last), c.want);
        EXPECT_EQ(last, c.last);
    }
}

TEST(FtpClient, LogsInAndFetchesWithMultiLineReplies)
{
    LogFile log(DBG);
    FakeFtp srv;
    srv.greeting = "220-Welcome\r\n220-to the camera\r\n 230 not a reply\r\n220 ready\r\n";
    srv.answer = [](const std::string& l) -> std::string {
        return l.rfind("PASS", 0) == 0 ? "230-hi\r\n230 in\r\n" : "";
    };
    Client c(srv.port(), "cam", "S3cr3tPw");
    ASSERT_EQ(ftp_connect(c.netcam), 0) << log.text();
    ASSERT_EQ(ftp_send_type(netcam_ftp(c.netcam), 'i'), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(netcam_read_ftp_jpeg(c.netcam), 0) << log.text();
        EXPECT_EQ(c.netcam->latest->used, srv.picture.size());
    }
    std::vector<std::string> seen = srv.seen();
    std::vector<std::string> want = {"USER cam", "PASS S3cr3tPw", "TYPE I", "PASV", "RETR snap.jpg",
                                     "PASV", "RETR snap.jpg"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(log.text().find("S3cr3tPw"), std::string::npos) << "password logged";
}

TEST(FtpClient, AnonymousLogin)
{
    LogFile log;
    FakeFtp srv;
    Client c(srv.port(), nullptr, nullptr);
    ASSERT_EQ(ftp_connect(c.netcam), 0) << log.text();
    std::vector<std::string> seen = srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "USER anonymous");
    EXPECT_EQ(seen[1], "PASS anonymous@");
}

// Faulty servers: each fault gives its message and a failed login or picture, and the
// client can log in and fetch again afterwards.
TEST(FtpClient, FaultyServers)
{
    LogFile log;
    struct Case {
        const char* name;
        std::string greeting;
        std::function<std::string(const std::string&)> answer;
        std::string picture;
        std::string retr_end;
        int login; // expected result of ftp_connect
        const char* message;
    };
    std::string jpeg = nt::make_jpeg(320, 240);
    auto on = [](const char* verb, std::string reply) {
        return [verb, reply](const std::string& l) {
            return l.rfind(verb, 0) == 0 ? reply : std::string();
        };
    };
    const Case cases[] = {
        {"account wanted", "220 hi\r\n", on("PASS", "332 account?\r\n"), jpeg, "226 ok\r\n", -1,
         "FTP server asking for ACCT on anonymous"},
        {"wrong password", "220 hi\r\n", on("PASS", "530 Login incorrect.\r\n"), jpeg, "226 ok\r\n",
         -1, "ftp server refused the login (530 Login incorrect.)"},
        {"no greeting", "hello\r\n", nullptr, jpeg, "226 ok\r\n", -1,
         "no reply from the ftp server within 1 seconds"},
        {"greeting refused", "421 too many users\r\n", nullptr, jpeg, "226 ok\r\n", -1,
         "ftp server greeting refused (421 too many users)"},
        {"no passive mode", "220 hi\r\n", on("PASV", "502 not here\r\n"), jpeg, "226 ok\r\n", 0,
         "ftp server refused passive mode (502 not here)"},
        {"unreadable passive reply", "220 hi\r\n", on("PASV", "227 somewhere\r\n"), jpeg,
         "226 ok\r\n", 0, "unreadable passive mode reply (227 somewhere)"},
        {"passive port not open", "220 hi\r\n", on("PASV", "227 =127,0,0,1,0,1\r\n"), jpeg,
         "226 ok\r\n", 0, "data connection to port 1 failed"},
        {"transfer never started", "220 hi\r\n", on("RETR", "!silent"), jpeg, "226 ok\r\n", 0,
         "no reply from the ftp server within 1 seconds"},
        {"data never sent", "220 hi\r\n", on("RETR", "!nodata"), jpeg, "226 ok\r\n", 0,
         "no data from the ftp server within 1 seconds"},
        {"no such file", "220 hi\r\n", on("RETR", "550 No such file.\r\n"), jpeg, "226 ok\r\n", 0,
         "ftp server refused to send snap.jpg (550 No such file.)"},
        {"half a picture", "220 hi\r\n", nullptr, jpeg.substr(0, jpeg.size() / 2), "226 ok\r\n", 0,
         "snap.jpg is not a complete JPEG picture"},
        {"not a picture", "220 hi\r\n", nullptr, "<html>hello</html>", "226 ok\r\n", 0,
         "snap.jpg is not a complete JPEG picture"},
        {"transfer failed", "220 hi\r\n", nullptr, jpeg, "426 aborted\r\n", 0,
         "transfer failed (426 aborted)"},
    };
    FakeFtp sound;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp srv;
        srv.greeting = c.greeting;
        srv.answer = c.answer;
        srv.picture = c.picture;
        srv.retr_end = c.retr_end;
        Client cl(srv.port(), "cam", "pw");
        size_t before = log.text().size();
        int login = ftp_connect(cl.netcam);
        EXPECT_EQ(login, c.login);
        if (login == 0) {
            EXPECT_EQ(netcam_read_ftp_jpeg(cl.netcam), -1);
        }
        EXPECT_NE(log.text().find(c.message, before), std::string::npos) << log.text().substr(before);
        // The same record logs in and fetches again from a sound server.
        ftp_disconnect(netcam_ftp(cl.netcam));
        cl.netcam->connect_port = sound.port();
        ASSERT_EQ(ftp_connect(cl.netcam), 0);
        EXPECT_EQ(netcam_read_ftp_jpeg(cl.netcam), 0) << log.text();
    }
}

// The camera URL's credentials and path reach the server; netcam_userpass takes
// precedence over the URL's credentials; without any the login is anonymous.
TEST(FtpCamera, CredentialsAndPathFromTheUrl)
{
    LogFile log;
    struct Case {
        std::string auth;     // in the URL, before the host
        const char* userpass; // the option
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"u1:pw:with:colons@", nullptr,
         {"USER u1", "PASS pw:with:colons", "TYPE I", "PASV", "RETR images/snap.jpg"}},
        {"u1:pw1@", "u2:pw2", {"USER u2", "PASS pw2", "TYPE I", "PASV", "RETR images/snap.jpg"}},
        {"", "onlyuser", {"USER onlyuser", "PASS anonymous@", "TYPE I", "PASV", "RETR images/snap.jpg"}},
        {"", nullptr, {"USER anonymous", "PASS anonymous@", "TYPE I", "PASV", "RETR images/snap.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auth);
        FakeFtp srv;
        nt::Cam cam("ftp://" + c.auth + "127.0.0.1:" + std::to_string(srv.port()) +
                    "/images/snap.jpg");
        if (c.userpass)
            cam.cnt->conf.netcam_userpass = mystrdup(c.userpass);
        ASSERT_EQ(cam.start(), 0) << log.text();
        std::vector<std::string> seen = srv.seen();
        seen.resize(std::min(seen.size(), c.want.size()));
        EXPECT_EQ(seen, c.want);
        cam.stop();
    }
    EXPECT_EQ(log.text().find("pw1"), std::string::npos);
    EXPECT_EQ(log.text().find("pw2"), std::string::npos);
}

// A server that never confirms the transfer: the picture stands, the control
// connection is dropped, and the next picture logs in again (with the binary type).
TEST(FtpClient, NoTransferCompleteReplyMeansANewLogin)
{
    LogFile log;
    FakeFtp srv;
    srv.retr_end = "";
    Client c(srv.port(), "cam", "pw");
    netcam_ftp(c.netcam)->close_timeout_ms = 1000;
    ASSERT_EQ(ftp_connect(c.netcam), 0);
    ASSERT_EQ(ftp_send_type(netcam_ftp(c.netcam), 'I'), 0);
    EXPECT_EQ(netcam_read_ftp_jpeg(c.netcam), 0) << log.text();
    EXPECT_LT(netcam_ftp(c.netcam)->control_file_desc, 0);
    EXPECT_NE(log.text().find("no transfer-complete reply within 1 seconds"), std::string::npos);
    EXPECT_EQ(netcam_read_ftp_jpeg(c.netcam), 0) << log.text();
    std::vector<std::string> want = {"USER cam", "PASS pw", "TYPE I", "PASV", "RETR snap.jpg",
                                     "USER cam", "PASS pw", "TYPE I", "PASV", "RETR snap.jpg"};
    EXPECT_EQ(srv.seen(), want);
}

// A server that sends the start and the end of a transfer in one packet: the end is
// read from what is held, not waited for, and the login stays open.
TEST(FtpClient, TransferCompleteInTheSamePacketAsItsStart)
{
    LogFile log;
    FakeFtp srv;
    srv.retr_end = "";
    srv.answer = [](const std::string& l) -> std::string {
        return l.rfind("RETR", 0) == 0 ? "150 here it comes\r\n226 done\r\n" : "";
    };
    Client c(srv.port(), "cam", "pw");
    netcam_ftp(c.netcam)->close_timeout_ms = 3000;
    ASSERT_EQ(ftp_connect(c.netcam), 0);
    ASSERT_EQ(ftp_send_type(netcam_ftp(c.netcam), 'I'), 0);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(netcam_read_ftp_jpeg(c.netcam), 0) << log.text();
    EXPECT_GE(netcam_ftp(c.netcam)->control_file_desc, 0);
    EXPECT_EQ(log.text().find("no transfer-complete reply"), std::string::npos) << log.text();
    std::vector<std::string> want = {"USER cam", "PASS pw", "TYPE I", "PASV", "RETR snap.jpg",
                                     "PASV", "RETR snap.jpg"};
    EXPECT_EQ(srv.seen(), want);
}

// A passive reply naming another host is not followed: the data connection goes to
// the server of the control connection.
TEST(FtpClient, PassiveReplyNamingAnotherHostIsNotFollowed)
{
    LogFile log;
    FakeFtp srv;
    srv.answer = [](const std::string& l) -> std::string {
        return l == "PASV" ? "227 Entering Passive Mode (192,0,2,7,%P)\r\n" : "";
    };
    Client c(srv.port(), "cam", "pw");
    ASSERT_EQ(ftp_connect(c.netcam), 0);
    EXPECT_EQ(netcam_read_ftp_jpeg(c.netcam), 0) << log.text();
}

std::string ffmpeg_writer(const std::string& file, int rate = 5)
{
    return "exec ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=" +
           std::to_string(rate) + " -q:v 5 -f image2 -update 1 -atomic_writing 1 " + file;
}

std::string pyftpd(int port, const std::string& dir, const char* pass)
{
    return std::string("exec /usr/bin/python3 -m pyftpdlib -D -i 127.0.0.1 -p ") +
           std::to_string(port) + " -d " + dir + " -u cam -P " + pass;
}

// Asks for pictures until the log shows `needle`.
bool wait_log(nt::Cam& cam, const LogFile& log, const std::string& needle,
              std::chrono::milliseconds timeout)
{
    return kt::wait_for([&] {
        cam.next();
        return log.text().find(needle) != std::string::npos;
    }, timeout);
}

// Pictures keep coming: imgcnt grows while netcam_next delivers frames.
void expect_pictures(nt::Cam& cam, int more, std::chrono::milliseconds timeout, const LogFile& log)
{
    auto pictures = [&] {
        netcam_context* n = cam.cnt->capture.netcam;
        pthread_mutex_lock(&n->mutex);
        int count = n->imgcnt;
        pthread_mutex_unlock(&n->mutex);
        return count;
    };
    int start = pictures();
    EXPECT_TRUE(kt::wait_for([&] {
        cam.next();
        return pictures() >= start + more;
    }, timeout)) << log.text();
    EXPECT_EQ(cam.next_until(0, 5s), 0);
}

TEST(FtpCamera, PyftpdlibWithRestartAndWrongPassword)
{
    LogFile log;
    kt::TempDir dir;
    nt::Proc writer(ffmpeg_writer(dir.file("snap.jpg")));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(dir.file("snap.jpg")); }, 10s));
    int port = kt::free_port();
    std::string srvlog = dir.file("ftpd.log");
    auto srv = std::make_unique<nt::Proc>(pyftpd(port, dir.path, "Pw0rdFtp"), srvlog);
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    std::string at = "@127.0.0.1:" + std::to_string(port) + "/snap.jpg";

    {
        nt::Cam bad("ftp://cam:WrongPw9" + at);
        EXPECT_EQ(bad.start(), -1);
        EXPECT_NE(log.text().find("ftp server refused the login (530"), std::string::npos)
            << log.text();
    }

    nt::Cam cam("ftp://cam:Pw0rdFtp" + at);
    ASSERT_EQ(cam.start(), 0) << log.text();
    EXPECT_EQ(cam.cnt->imgs.width, 320);
    expect_pictures(cam, 3, 10s, log);

    // The server goes away and comes back on the same port.
    const uint64_t reconnects = metrics_camera(cam.cnt->threadnr)->reconnects;
    srv.reset();
    ASSERT_TRUE(wait_log(cam, log, "Trying to re-connect", 15s)) << log.text();
    EXPECT_GT(metrics_camera(cam.cnt->threadnr)->reconnects, reconnects);
    srv = std::make_unique<nt::Proc>(pyftpd(port, dir.path, "Pw0rdFtp"), srvlog);
    ASSERT_TRUE(nt::wait_listening(port, 10s));
    expect_pictures(cam, 3, 20s, log);
    cam.stop();
    EXPECT_NE(log.text().find("camera delivers pictures again after"), std::string::npos);

    std::string text = log.text();
    EXPECT_EQ(text.find("Pw0rdFtp"), std::string::npos) << "password logged";
    EXPECT_EQ(text.find("WrongPw9"), std::string::npos) << "password logged";
    // Every login is followed by the binary type, also after the restart.
    std::string served = kt::read_file(srvlog);
    EXPECT_GE(occurrences(served, "USER 'cam' logged in"), 2u) << served;
    EXPECT_EQ(occurrences(served, "<- TYPE I"), occurrences(served, "USER 'cam' logged in")) << served;
}

TEST(FtpCamera, Vsftpd)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "vsftpd logs in through PAM and needs a system user: run as root";
    if (access("/usr/sbin/vsftpd", X_OK) != 0)
        GTEST_SKIP() << "vsftpd is not installed";
    LogFile log;
    kt::TempDir dir;
    chmod(dir.path.c_str(), 0755);
    std::string user = "kcam" + std::to_string(getpid() % 100000);
    ASSERT_EQ(kt::run_command("useradd -M -d " + dir.path + " -s /bin/sh " + user +
                              " && echo '" + user + ":Vsf7pPw' | chpasswd"),
              0);
    struct UserGone {
        std::string name;
        ~UserGone() { kt::run_command("userdel " + name + " 2>/dev/null"); }
    } gone{user};
    mkdir(dir.file("empty").c_str(), 0755);
    int port = kt::free_port();
    kt::write_file(dir.file("vsftpd.conf"),
                   "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                       std::to_string(port) +
                       "\nbackground=NO\nlocal_enable=YES\nanonymous_enable=NO\n"
                       "pasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\n"
                       "secure_chroot_dir=" + dir.file("empty") + "\n"
                       "log_ftp_protocol=YES\nxferlog_enable=YES\n"
                       "vsftpd_log_file=" + dir.file("vsftpd.log") + "\n");
    nt::Proc writer(ffmpeg_writer(dir.file("snap.jpg")));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(dir.file("snap.jpg")); }, 10s));
    nt::Proc srv("exec /usr/sbin/vsftpd " + dir.file("vsftpd.conf"), dir.file("vsftpd.out"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));

    nt::Cam cam("ftp://" + user + ":Vsf7pPw@127.0.0.1:" + std::to_string(port) + "/snap.jpg");
    ASSERT_EQ(cam.start(), 0) << log.text() << kt::read_file(dir.file("vsftpd.out"));
    expect_pictures(cam, 3, 15s, log);
    cam.stop();
    EXPECT_EQ(log.text().find("Vsf7pPw"), std::string::npos) << "password logged";
    std::string served = kt::read_file(dir.file("vsftpd.log"));
    EXPECT_NE(served.find("\"TYPE I\""), std::string::npos) << served;
    EXPECT_NE(served.find("\"RETR snap.jpg\""), std::string::npos) << served;
}

TEST(FileCamera, FileRewrittenByFfmpeg)
{
    LogFile log;
    kt::TempDir dir;
    nt::Proc writer(ffmpeg_writer(dir.file("snap.jpg")));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(dir.file("snap.jpg")); }, 10s));
    nt::Cam cam("file://" + dir.file("snap.jpg"));
    ASSERT_EQ(cam.start(), 0) << log.text();
    EXPECT_EQ(cam.cnt->imgs.width, 320);
    EXPECT_EQ(cam.cnt->imgs.height, 240);
    // The modification time counts in whole seconds: about one picture a second.
    expect_pictures(cam, 3, 15s, log);
    EXPECT_EQ(log.text().find("is not a complete JPEG picture"), std::string::npos);
}

// A file rewritten in place is sometimes caught half written: that picture is refused
// with a message and the camera goes on with the next one.
TEST(FileCamera, FileRewrittenInPlace)
{
    LogFile log;
    kt::TempDir dir;
    std::string path = dir.file("snap.jpg");
    std::string jpeg = nt::make_jpeg(320, 240);
    kt::write_file(path, jpeg);
    nt::Cam cam("file://" + path);
    ASSERT_EQ(cam.start(), 0) << log.text();
    std::atomic<bool> stop{false};
    struct Joined {
        std::atomic<bool>& stop;
        std::thread t;
        ~Joined()
        {
            stop = true;
            t.join();
        }
    } rewriter{stop, std::thread([&] {
        for (int i = 0; !stop; i++) {
            std::string pic = nt::make_jpeg(320, 240, 8 + (i % 30) * 8, 8);
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            ssize_t w = write(fd, pic.data(), pic.size() / 2);
            // Long enough for the reader's half-second checks to see the half file.
            for (int t = 0; t < 24 && !stop; t++)
                usleep(50000);
            w += write(fd, pic.data() + pic.size() / 2, pic.size() - pic.size() / 2);
            (void)w;
            close(fd);
            for (int t = 0; t < 24 && !stop; t++)
                usleep(50000);
        }
    })};
    bool half = wait_log(cam, log, "is not a complete JPEG picture", 20s);
    EXPECT_TRUE(half) << log.text();
    expect_pictures(cam, 2, 20s, log);
}

// A file that is replaced by something else, then vanishes: messages, a bounded number
// of them, and pictures again when it is back.
TEST(FileCamera, NotAJpegThenGoneThenBack)
{
    LogFile log;
    kt::TempDir dir;
    std::string path = dir.file("snap.jpg");
    kt::write_file(path, nt::make_jpeg(320, 240));
    // Modification times count in whole seconds: the first picture is dated back, so
    // that the file written next differs from it.
    struct timeval back[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
    utimes(path.c_str(), back);
    nt::Cam cam("file://" + path);
    ASSERT_EQ(cam.start(), 0) << log.text();

    kt::write_file(path + ".new", "this is no picture\n");
    rename((path + ".new").c_str(), path.c_str());
    ASSERT_TRUE(wait_log(cam, log, "snap.jpg is not a complete JPEG picture", 10s)) << log.text();
    unlink(path.c_str());
    int frames = 0; // pictures delivered from here on
    auto next = [&] { frames += cam.next() == 0; };
    ASSERT_TRUE(kt::wait_for([&] {
        next();
        return log.text().find("camera keeps failing") != std::string::npos;
    }, 15s)) << log.text();
    // Several more failures pass without more stat messages.
    kt::wait_for([&] {
        next();
        return false;
    }, 3500ms);
    EXPECT_LE(log.count("stat(" + path + ") error"), 3u) << log.text();
    EXPECT_EQ(frames, 0);

    kt::write_file(path, nt::make_jpeg(320, 240));
    EXPECT_TRUE(kt::wait_for([&] {
        next();
        return frames > 0 && log.text().find("camera delivers pictures again after") != std::string::npos;
    }, 15s)) << log.text();
}

} // namespace

namespace {

size_t jpegs(const std::string& dir) { return kt::count_files(dir, ".jpg"); }

std::string daemon_conf(const std::string& url, const std::string& pics)
{
    return "netcam_url " + url + "\nframerate 5\nthreshold 300\nevent_gap 1\n"
           "output_pictures on\nffmpeg_output_movies off\nlog_level 6\ntarget_dir " + pics + "\n";
}

// The built daemon saves pictures of motion from an FTP camera and from a file camera,
// also after a restart by SIGHUP.
TEST(FtpFileDaemon, SavesPicturesFromFtpAndFileCameras)
{
    kt::TempDir dir;
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    nt::Proc writer(ffmpeg_writer(src + "/snap.jpg", 10));
    ASSERT_TRUE(kt::wait_for([&] { return kt::file_exists(src + "/snap.jpg"); }, 10s));
    int port = kt::free_port();
    nt::Proc srv(pyftpd(port, src, "Dm0nPw"), dir.file("ftpd.log"));
    ASSERT_TRUE(nt::wait_listening(port, 10s));

    const std::string urls[] = {
        "ftp://cam:Dm0nPw@127.0.0.1:" + std::to_string(port) + "/snap.jpg",
        "file://" + src + "/snap.jpg",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        std::string name = url.substr(0, 3);
        std::string log = dir.file(name + ".log");
        std::string pics = dir.file(name + "-pics");
        kt::write_file(dir.file(name + ".conf"), daemon_conf(url, pics));
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file(name + ".conf"), "-l", log}));
        EXPECT_TRUE(kt::wait_for([&] { return jpegs(pics) >= 2; }, 30s)) << kt::read_file(log);
        // A restart with the configuration read anew brings the camera up again.
        size_t before = jpegs(pics);
        d.signal(SIGHUP);
        EXPECT_TRUE(kt::wait_for([&] { return jpegs(pics) >= before + 2; }, 30s))
            << kt::read_file(log);
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);
        std::string text = kt::read_file(log);
        EXPECT_EQ(text.find("Dm0nPw"), std::string::npos) << "password logged";
        EXPECT_EQ(text.find("No response from camera handler"), std::string::npos) << text;
    }
}

// SIGTERM ends the daemon at once while its camera waits: on an FTP server that never
// starts the transfer, on one that never greets (while the camera starts), and on a
// file that does not change.
TEST(FtpFileDaemon, SigtermStopsAWaitingCamera)
{
    kt::TempDir dir;
    FakeFtp ftp;
    std::atomic<int> retr{0};
    ftp.answer = [&](const std::string& l) -> std::string {
        if (l.rfind("RETR", 0) == 0 && retr++ > 0)
            return "!silent";
        return "";
    };
    FakeFtp mute;
    mute.greeting = "";
    kt::write_file(dir.file("still.jpg"), nt::make_jpeg(320, 240));
    struct Case {
        std::string url;
        std::string waiting; // in the log once the camera waits
    };
    const Case cases[] = {
        {"ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/snap.jpg", ""},
        {"ftp://127.0.0.1:" + std::to_string(mute.port()) + "/snap.jpg",
         "Network Camera thread starting"},
        {"file://" + dir.file("still.jpg"), "waiting new file image timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string log = dir.file("kestal.log");
        unlink(log.c_str());
        kt::write_file(dir.file("kestal.conf"), daemon_conf(c.url, dir.file("pics")));
        kt::Daemon d;
        ASSERT_TRUE(d.start(dir.path, {"-n", "-c", dir.file("kestal.conf"), "-l", log}));
        if (c.waiting.empty())
            ASSERT_TRUE(kt::wait_for([&] { return retr >= 2; }, 15s)) << kt::read_file(log);
        else
            ASSERT_TRUE(kt::wait_for_text(log, c.waiting, 15s)) << kt::read_file(log);
        auto t0 = std::chrono::steady_clock::now();
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(20s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << kt::read_file(log);
        EXPECT_EQ(kt::read_file(log).find("No response from camera handler"), std::string::npos);
    }
}

} // namespace
