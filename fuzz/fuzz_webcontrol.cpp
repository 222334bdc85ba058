// Fuzzes the web control: the request reader, the checks of the Host and of where a
// request comes from, the whole command tree and the JSON API (its paths, parameters
// and byte ranges; the event index is off), the web page's files, login form, session
// cookie and options, fed through a real socket pair, on a main
// context and two cameras. Restart and quit of the whole daemon send signals to
// the own process, which are ignored here.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/helpers.h"
#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "core/camera_init.h"
#include "core/camera_work.h"
#include "http/http_range.h"
#include "http/http_request.h"
#include "http/webhttpd.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_origin.h"

static context** make_list()
{
    context** list = (context**)mymalloc(sizeof(context*) * 4);
    for (int i = 0; i < 3; i++) {
        list[i] = new context();
        context_init(list[i]);
        list[i]->conf = conf_template;
        malloc_strings(list[i]);
        list[i]->threadnr = i;
    }
    list[3] = nullptr;
    // The cameras' owner, as the camera threads are: it carries out what the web control
    // asks of them (which the control's answer may wait for).
    std::thread([list] {
        for (;;) {
            for (int i = 0; list[i]; i++) {
                camera_work_run(list[i]);
                camera_supervise(list[i]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).detach();
    return list;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static context** list = [] {
        set_log_level(EMG);
        signal(SIGHUP, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        return make_list();
    }();
    if (size < 1 || size > 4096)
        return 0;
    // The first byte chooses the form of the answers, whether credentials are set,
    // which names webcontrol_hosts adds, whether the API answers and whether the page.
    list[0]->conf.webcontrol_html_output = data[0] & 1;
    list[0]->conf.webcontrol_api = (data[0] >> 4) & 1;
    list[0]->conf.webcontrol_page = (data[0] >> 5) & 1;
    const char* userpass = (data[0] & 2) ? "user:pass" : nullptr;
    static const char* const hosts[] = {nullptr, "cam.lan, 192.0.2.7", "[::1]:80 a..b,,", "*"};
    list[0]->conf.webcontrol_hosts = (char*)hosts[(data[0] >> 2) & 3];
    list[0]->conf.webcontrol_port = 8080;
    data++;
    size--;

    // The checks on the whole text, beyond what the reader keeps.
    std::string text((const char*)data, size);
    text = text.c_str();
    std::string host, why;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    webcontrol_host_allowed(text.c_str(), list[0]->conf.webcontrol_hosts, (sockaddr*)&local, &host);
    webcontrol_foreign_site(text.c_str(), list[0]->conf.webcontrol_hosts, (sockaddr*)&local, 8080, &why);
    webcontrol_changes_state(text.c_str());
    std::string value;
    http_form_value(text.data(), text.size(), "password", &value);
    long long first, last;
    http_range_parse(text.data(), text.size(), (long long)size * 1000, &first, &last);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (size)
        send(sv[1], data, size, MSG_NOSIGNAL);
    shutdown(sv[1], SHUT_WR);
    read_client(sv[0], list, userpass);
    close(sv[0]);
    char buf[65536];
    while (read(sv[1], buf, sizeof(buf)) > 0) {
    }
    close(sv[1]);
    list[0]->conf.webcontrol_hosts = nullptr; // not the list's own
    // Nothing else reads the options here, so replaced texts can go at once.
    conf_free_retired();
    return 0;
}
