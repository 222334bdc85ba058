// A private MariaDB server for the database tests: its own data folder, 127.0.0.1 on a
// free port, a database "kestal" with the `security` table of the default statement and
// a user "u" for it. Stopped (TERM, then KILL) when the object goes, also on failure.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_util.h"

namespace mdb {

inline const char* const password = "Pw-never-in-the-log-7";

struct server {
    kt::TempDir dir;
    int port = kt::free_port();
    pid_t pid = -1;
    bool installed = false;

    // Root's statements through the server's socket; the rows, tab-separated, in *out.
    int sql(const std::string& statements, std::string* out = nullptr) const
    {
        kt::write_file(dir.file("q.sql"), statements);
        return kt::run_command("mariadb --no-defaults --socket=" + dir.file("mysqld.sock") +
                                   " -uroot -N -B -r < " + dir.file("q.sql") + " 2>" +
                                   dir.file("client.err"),
                               out);
    }

    bool start()
    {
        // a temporary folder of its own: parallel installs collide in /tmp
        kt::run_command("mkdir -p " + dir.file("tmp"));
        std::string tmpdir = "--tmpdir=" + dir.file("tmp");
        if (!installed) {
            if (kt::run_command("mariadb-install-db --no-defaults --user=root " + tmpdir +
                                " --datadir=" + dir.file("data") +
                                " --auth-root-authentication-method=normal --skip-test-db "
                                ">" + dir.file("install.log") + " 2>&1") != 0)
                return false;
        }
        std::string datadir = "--datadir=" + dir.file("data");
        std::string portarg = "--port=" + std::to_string(port);
        std::string sock = "--socket=" + dir.file("mysqld.sock");
        std::string pidf = "--pid-file=" + dir.file("mysqld.pid");
        std::string err = "--log-error=" + dir.file("error.log");
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/usr/sbin/mariadbd", "mariadbd", "--no-defaults", "--user=root",
                  datadir.c_str(), tmpdir.c_str(), "--bind-address=127.0.0.1", portarg.c_str(), sock.c_str(),
                  pidf.c_str(), err.c_str(), "--skip-name-resolve",
                  "--innodb-buffer-pool-size=64M", "--skip-log-bin", (char*)nullptr);
            _exit(127);
        }
        if (pid < 0)
            return false;
        using namespace std::chrono_literals;
        bool up = kt::wait_for(
            [&] {
                return kt::run_command("mariadb-admin --no-defaults --socket=" +
                                       dir.file("mysqld.sock") + " -uroot ping >/dev/null 2>&1") ==
                       0;
            },
            30s);
        if (up && !installed) {
            std::string pw = password;
            up = sql("create database kestal;\n"
                     "create user 'u'@'127.0.0.1' identified by '" + pw + "';\n"
                     "create user 'u'@'localhost' identified by '" + pw + "';\n"
                     "grant all on kestal.* to 'u'@'127.0.0.1';\n"
                     "grant all on kestal.* to 'u'@'localhost';\n"
                     "create table kestal.security (camera int, filename char(255) not null, "
                     "frame int, file_type int, time_stamp timestamp(6), "
                     "event_time_stamp char(64));\n") == 0;
            installed = up;
        }
        return up;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status;
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(50000);
        }
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
    }

    // The configuration lines that connect a camera to this server over TCP.
    std::string camera_conf() const
    {
        return "database_type mysql\ndatabase_dbname kestal\ndatabase_host 127.0.0.1\n"
               "database_port " + std::to_string(port) + "\ndatabase_user u\n"
               "database_password " + std::string(password) + "\n";
    }

    // What the installer, the server and the client said, for a failure message.
    std::string diagnostics() const
    {
        return kt::read_file(dir.file("install.log")) + kt::read_file(dir.file("error.log")) +
               kt::read_file(dir.file("client.err"));
    }

    ~server() { stop(); }
};

} // namespace mdb
