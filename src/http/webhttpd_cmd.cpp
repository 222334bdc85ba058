// The command tree of the web control: /thread/section/command?arguments.
#include <ctype.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "camera/camera_requests.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "http/webhttpd_cmd.h"
#include "http/webhttpd_metrics.h"
#include "http/webhttpd_page.h"
#include "track/track.h"

#ifndef KESTAL_OPTION_REFERENCE
// Where the [help] links of the option pages point: the commented example
// configuration as installed.
#define KESTAL_OPTION_REFERENCE "file://" KESTAL_SYSCONFDIR "/kestal/kestal.conf"
#endif

bool webcontrol_has_auth = false;

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    if (n < (int)sizeof(buf))
        return std::string(buf, n > 0 ? (size_t)n : 0);
    std::string big((size_t)n + 1, '\0');
    va_start(ap, f);
    vsnprintf(big.data(), big.size(), f, ap);
    va_end(ap);
    big.resize((size_t)n);
    return big;
}

// Option values may hold any character; on a page they are shown as text.
std::string html_escape(const char* s)
{
    std::string out;
    for (; s && *s; s++) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&#39;"; break;
        case '"': out += "&quot;"; break;
        default: out += *s;
        }
    }
    return out;
}

// One request's state: the socket, the list and the form of the answers.
struct req {
    int client;
    context** list;
    int count;
    int html;
    unsigned short t;
    unsigned int keep_serving = 1; // 0: the daemon restarts or quits
};

// The text of a page whose head is sent (a page's own or an error's): HTML with the
// page end, or raw.
void page_body(const req& r, const std::string& text)
{
    if (r.html) {
        send_template(r.client, text.c_str());
        send_template_end_client(r.client);
    } else {
        send_template_raw(r.client, text.c_str());
    }
}

void page(const req& r, const std::string& text, bool set_template = false)
{
    if (r.html)
        send_template_ini_client(r.client, webcontrol_text(set_template ? WEB_SET_TEMPLATE
                                                                        : WEB_INI_TEMPLATE, 1));
    else
        send_template_ini_client_raw(r.client);
    page_body(r, text);
}

// An answer in the configured form: the HTML text or the raw one.
void answer(const req& r, const std::string& html, const std::string& raw)
{
    page(r, r.html ? html : raw);
}

void error(const req& r, int which, const std::string& back = {})
{
    response_client(r.client, webcontrol_text(which, r.html),
                    r.html && !back.empty() ? back.c_str() : nullptr);
}

size_t run_of(const char* p, const char* extra)
{
    size_t n = 0;
    while (p[n] && (islower((unsigned char)p[n]) || (extra && strchr(extra, p[n]))))
        n++;
    return n;
}

size_t lower_run(const char* p) { return run_of(p, nullptr); }

bool allowed(int i, unsigned short t) { return t == 0 || !config_params[i].main_thread; }

// The option allowed for thread t with exactly this name (case ignored), or -1.
int find_allowed(const std::string& name, unsigned short t)
{
    for (int i = 0; config_params[i].param_name; i++)
        if (allowed(i, t) && strcasecmp(config_params[i].param_name, name.c_str()) == 0)
            return i;
    return -1;
}

// The value shown for option i of thread t (secrets and the passwords of URLs masked);
// none when it has none.
std::string value_of(const req& r, int i, bool* has = nullptr)
{
    char buf[4096 + 64];
    const char* v = conf_value_text(r.list, i, r.t, buf, sizeof(buf));
    if (has)
        *has = v != nullptr;
    return v ? v : "";
}

std::string help_of(int i)
{
    const char* help = conf_help(i);
    const char* from = strstr(help, "#\n\n#");
    if (!from)
        from = strchr(help, '#');
    if (!from)
        return "";
    from++;
    char* h = replace(from, "\n#", "<br>");
    std::string out = h;
    free(h);
    return out;
}

// ---- config ----

void config_list(req& r, const char*)
{
    unsigned short t = r.t;
    if (!r.html) {
        std::string text;
        for (int i = 0; config_params[i].param_name; i++) {
            bool has;
            std::string v = value_of(r, i, &has);
            text += fmt("%s = %s\n", config_params[i].param_name, has ? v.c_str() : "(null)");
        }
        page(r, text);
        return;
    }
    std::string text = fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<ul>",
                           t, t);
    for (int i = 0; config_params[i].param_name; i++) {
        if (!allowed(i, t))
            continue;
        const char* name = config_params[i].param_name;
        std::string shown;
        if (config_type_of(&config_params[i]) == CONF_TYPE_THREAD) {
            char* threads = nullptr;
            config_params[i].print(r.list, &threads, i, t);
            if (!threads) {
                shown = "(not defined)";
            } else if (!*threads) {
                shown = "No threads";
            } else {
                for (const char* line = threads; *line;) {
                    const char* nl = strchr(line, '\n');
                    size_t n = nl ? (size_t)(nl - line) : strlen(line);
                    shown += html_escape(std::string(line, n).c_str()) + "<br>";
                    line += n + (nl ? 1 : 0);
                }
            }
            free(threads);
        } else {
            bool has;
            std::string v = value_of(r, i, &has);
            shown = has ? html_escape(v.c_str()) : "(not defined)";
        }
        text += fmt("<li><a href=/%hu/config/set?%s>%s</a> = %s</li>\n", t, name, name,
                    shown.c_str());
    }
    text += fmt("</ul><a href=/%hu/config>&lt;&ndash; back</a>", t);
    page(r, text);
}

std::string option_lines(unsigned short t)
{
    std::string s;
    for (int i = 0; config_params[i].param_name; i++)
        if (allowed(i, t))
            s += fmt("<option value='%s'>%s</option>\n", config_params[i].param_name,
                     config_params[i].param_name);
    return s;
}

void config_edit_form(const req& r, int i)
{
    unsigned short t = r.t;
    const char* name = config_params[i].param_name;
    bool has;
    std::string v = value_of(r, i, &has);
    if (config_params[i].flags & CONF_SECRET)
        v = ""; // a secret is replaced, never shown
    std::string text;
    if (config_type_of(&config_params[i]) == CONF_TYPE_BOOL) {
        const char* choices = v == "on" ? "<option value='on' selected>on</option>\n<option "
                                          "value='off'>off</option>\n"
                                        : "<option value='on'>on</option>\n<option value='off' "
                                          "selected>off</option>\n";
        text = fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n"
                   "<form action=set?>\n<b>%s</b>&nbsp;<select name='%s'>\n%s</select><input "
                   "type='submit' value='set'>\n&nbsp;&nbsp;&nbsp;&nbsp;<a href='%s#%s' "
                   "target=_blank>[help]</a></form>\n<hr><i>%s</i>",
                   t, t, name, name, choices, KESTAL_OPTION_REFERENCE, name, help_of(i).c_str());
    } else {
        text = fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n"
                   "<form action=set?>\n<b>%s</b>&nbsp;<input type=text name='%s' value='%s' "
                   "size=80>\n<input type='submit' value='set'>\n&nbsp;&nbsp;&nbsp;&nbsp;<a "
                   "href='%s#%s' target=_blank>[help]</a></form>\n<hr><i>%s</i>",
                   t, t, name, name, html_escape(v.c_str()).c_str(), KESTAL_OPTION_REFERENCE, name,
                   help_of(i).c_str());
    }
    page(r, text);
}

} // namespace

int webcontrol_option_set(context** list, unsigned short t, int i, const std::string& value,
                          std::string* shown, std::string* msg)
{
    const config_param& row = config_params[i];
    const conf_type type = config_type_of(&row);
    // Options that run commands or name files, that send data or secrets to a peer, that
    // decide who may connect or what is deleted would hand all that to anyone who
    // reaches the port (or to a web page in the user's browser): they change only
    // behind the web control's own credentials.
    if ((row.flags & CONF_NEEDS_LOGIN) && !webcontrol_has_auth) {
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: refused to change %s of thread %hu: webcontrol_authentication is not set",
                   "config", row.param_name, t);
        *msg = fmt("%s can only be changed when webcontrol_authentication is set", row.param_name);
        return WEB_OPTION_NEEDS_LOGIN;
    }
    const char* set_to = value.c_str();
    *shown = value;
    const bool reset = value.empty();
    if (reset) {
        switch (type) {
        case CONF_TYPE_STRING:
        case CONF_TYPE_WORD:
            set_to = nullptr;
            *shown = "(null)";
            break;
        case CONF_TYPE_INT:
            set_to = "0";
            *shown = "0";
            break;
        case CONF_TYPE_BOOL:
            set_to = "off";
            *shown = "off";
            break;
        default:
            set_to = nullptr;
            *shown = "unknown";
        }
    }
    char why[512];
    int refused = 0;
    if ((row.flags & CONF_URL) && set_to && conf_url_password_masked(set_to)) {
        // The masked value shown in the list and the form, sent back unchanged.
        snprintf(why, sizeof(why), "%s: the password is shown masked; give it in full",
                 row.param_name);
        refused = -1;
    } else {
        refused = conf_set(list + t, i, set_to, why, sizeof(why));
    }
    if (refused != 0) {
        *msg = why;
        return WEB_OPTION_REFUSED;
    }
    if (row.flags & CONF_RESTART)
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: %s of thread %hu takes effect at the next restart",
                   "config", row.param_name, t);
    if (row.flags & CONF_SECRET && !reset)
        *shown = CONF_MASK;
    if ((row.flags & CONF_URL) && !reset) {
        char masked[1024 + 64];
        *shown = conf_url_masked(value.c_str(), masked, sizeof(masked)) ? masked : CONF_MASK;
    }
    return WEB_OPTION_SET;
}

namespace {

// `args` is what follows "set": "?name" (the edit form) or "?name=value".
void config_set(req& r, const char* args)
{
    unsigned short t = r.t;
    args++; // the "?"
    size_t nlen = run_of(args, "0123456789-_");
    if (nlen > 255) {
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    std::string name(args, nlen);
    int i = find_allowed(name, t);
    if (i < 0) {
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    const config_param& row = config_params[i];
    name = row.param_name;
    const char* rest = args + nlen;
    if (*rest != '=') {
        if (*rest || !r.html)
            error(r, WEB_NOT_VALID_COMMAND);
        else
            config_edit_form(r, i);
        return;
    }
    rest++;
    size_t vlen = strlen(rest);
    if (vlen > 1023) {
        error(r, WEB_NOT_VALID_SYNTAX);
        return;
    }
    std::string value(rest, vlen);
    url_decode(value.data(), value.size());
    value.resize(strlen(value.c_str()));
    conf_type type = config_type_of(&row);
    if (type == CONF_TYPE_THREAD) {
        // Camera contexts are made only while the configuration is read.
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    std::string shown, msg;
    const int done = webcontrol_option_set(r.list, t, i, value, &shown, &msg);
    if (done == WEB_OPTION_NEEDS_LOGIN) {
        msg += "\n";
        if (r.html)
            msg = fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n%s", t, msg.c_str());
        error(r, WEB_FORBIDDEN);
        page_body(r, msg);
        return;
    }
    if (done == WEB_OPTION_REFUSED) {
        error(r, WEB_ERROR_VALUE);
        std::string text = r.html ? fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n%s",
                                        t, html_escape(msg.c_str()).c_str())
                                  : fmt("\n%s\n", msg.c_str());
        page_body(r, text);
        return;
    }
    const bool reset = value.empty();
    if (reset)
        answer(r,
               fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<ul>"
                   "<li><a href=/%hu/config/set?%s>%s</a>= %s</li></ul><br><b>Done</b>",
                   t, t, t, name.c_str(), name.c_str(), shown.c_str()),
               fmt("%s = %s\nDone\n", name.c_str(), shown.c_str()));
    else
        answer(r,
               fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<ul>"
                   "<li><a href=/%hu/config/set?%s>%s</a> = %s</li></ul><b>Done</b>",
                   t, t, t, name.c_str(), name.c_str(), html_escape(shown.c_str()).c_str()),
               fmt("%s = %s\nDone\n", name.c_str(), shown.c_str()));
}

// The form, or the value of one option: `args` is what follows "get" ("" or
// "?query=name"). A query other than "query=" gets no answer at all (the connection is
// just closed).
void config_get(req& r, const char* args)
{
    unsigned short t = r.t;
    size_t l = strlen(args);
    if (l == 0) {
        answer(r,
               fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>\n"
                   "<form action=get>\n<select name='query'>\n%s</select>\n<input type='submit' "
                   "value='get'>\n</form>\n",
                   t, t, option_lines(t).c_str()),
               "get needs param_name\n");
        return;
    }
    // No query, or no room for "?query=" and a name.
    if (l <= 7 || args[0] != '?') {
        error(r, WEB_NOT_VALID_SYNTAX);
        return;
    }
    const char* q = args + 1;
    size_t qlen = run_of(q, "0123456789-");
    if (qlen != 5 || strncmp(q, "query", 5) != 0 || q[qlen] != '=')
        return;
    const char* name = q + qlen + 1;
    size_t nlen = run_of(name, "0123456789-_");
    int i = name[nlen] ? -1 : find_allowed(std::string(name, nlen), t);
    if (i < 0 || config_type_of(&config_params[i]) == CONF_TYPE_THREAD) {
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    bool has;
    std::string v = value_of(r, i, &has);
    const char* pn = config_params[i].param_name;
    answer(r,
           fmt("<a href=/%hu/config/get>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>\n"
               "<ul><li>%s = %s &nbsp;&nbsp;&nbsp;&nbsp;<a href='%s#%s' "
               "target=_blank>[help]</a></li></ul><hr><i>%s</i>",
               t, t, pn, has ? html_escape(v.c_str()).c_str() : "(not defined)",
               KESTAL_OPTION_REFERENCE, pn, help_of(i).c_str()),
           fmt("%s = %s\nDone\n", pn, has ? v.c_str() : "(null)"));
}

void config_set_page(req& r, const char*)
{
    unsigned short t = r.t;
    if (!r.html) {
        page(r, "set needs param_name=value\n");
        return;
    }
    page(r,
         fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<form "
             "name='n'>\n<select name='onames'>\n%s</select>\n</form>\n<form action=set "
             "name='s'ONSUBMIT='if (!this.submitted) return false; else return true;'>\n"
             "<input type=text name='valor' value=''>\n<input type='button' value='set' "
             "onclick='javascript:show()'>\n</form>\n",
             t, t, option_lines(t).c_str()),
         true);
}

// In HTML a question first; the plain text form writes at once.
void config_write(req& r, const char*)
{
    unsigned short t = r.t;
    if (!r.html)
        conf_print(r.list);
    answer(r,
           fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
               "href=/%hu/config/writeyes>Yes</a>\n",
               t, t),
           fmt("Thread %hu write\nDone\n", t));
}

void config_writeyes(req& r, const char*)
{
    unsigned short t = r.t;
    conf_print(r.list);
    answer(r,
           fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>  write "
               "done !\n",
               t, t),
           fmt("Thread %hu write\nDone\n", t));
}

// ---- detection ----

const char* status_text(context* c)
{
    if (!c->running)
        return "NOT RUNNING";
    return c->detect.pause ? "PAUSE" : "ACTIVE";
}

const char* connection_text(context* c)
{
    if (!c->running)
        return "NOT RUNNING";
    return c->lost_connection ? "Lost connection" : "Connection OK";
}

// Thread 0 stands for every camera.
template <class F>
void each_camera(const req& r, F&& f)
{
    if (r.t == 0)
        for (int j = 0; r.list[j]; j++)
            f(r.list[j]);
    else
        f(r.list[r.t]);
}

// The camera carries the change out at its next turn; the answer waits for it (a
// while at most), so that the status asked next already shows it.
void set_pause(const req& r, unsigned int v)
{
    each_camera(r, [v](context* c) { camera_requests_wait(c, camera_request_pause(c, (int)v)); });
}

void detection_status(req& r, const char*)
{
    unsigned short t = r.t;
    const char* status = status_text(r.list[t]);
    answer(r,
           fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br><b>Thread %hu</b> "
               "Detection status %s\n",
               t, t, status),
           fmt("Thread %hu Detection status %s\n", t, status));
}

void detection_start(req& r, const char*)
{
    unsigned short t = r.t;
    set_pause(r, 0);
    answer(r,
           fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
               "Detection resumed\n",
               t, t),
           fmt("Thread %hu Detection resumed\nDone\n", t));
}

void detection_pause(req& r, const char*)
{
    unsigned short t = r.t;
    set_pause(r, 1);
    answer(r,
           fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
               "Detection paused\n",
               t, t),
           fmt("<b>Thread %hu</b> Detection paused\nDone\n", t));
}

void detection_connection(req& r, const char*)
{
    unsigned short t = r.t;
    std::string html = fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n", t);
    std::string raw;
    if (t == 0) {
        for (unsigned short j = 0; r.list[j]; j++) {
            html += fmt("<b>Thread %hu</b> %s<br>\n", j, connection_text(r.list[j]));
            raw += fmt("Thread %hu %s\n", j, connection_text(r.list[j]));
        }
    } else {
        html += fmt("<b>Thread %hu</b> %s\n", t, connection_text(r.list[t]));
        raw += fmt("Thread %hu %s\n", t, connection_text(r.list[t]));
    }
    answer(r, html, raw);
}

// ---- action ----

void action_done(const req& r, const char* what)
{
    answer(r,
           fmt("<a href=/%hu/action>&lt;&ndash; back</a><br><br>\n%s for thread %hu "
               "done<br>\n",
               r.t, what, r.t),
           fmt("%s for thread %hu\nDone\n", what, r.t));
}

void action_makemovie(req& r, const char*)
{
    each_camera(r, [](context* c) { camera_request_makemovie(c); });
    action_done(r, "makemovie");
}

void action_snapshot(req& r, const char*)
{
    each_camera(r, [](context* c) { camera_request_snapshot(c); });
    action_done(r, "snapshot");
}

// Thread 0 restarts the whole daemon, and the server stops.
void action_restart(req& r, const char*)
{
    unsigned short t = r.t;
    const char* who = "action";
    if (t == 0) {
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd is going to restart", who);
        answer(r, "restart in progress ... bye<br>\n<a href='/'>Home</a>",
               "restart in progress ...\nDone\n");
        kill(getpid(), SIGHUP);
        r.keep_serving = 0;
        return;
    }
    context* c = r.list[t];
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd is going to restart thread %d", who, t);
    camera_request_restart(c);
    action_done(r, "restart");
}

// Thread 0 ends the daemon, and the server stops.
void action_quit(req& r, const char*)
{
    unsigned short t = r.t;
    const char* who = "action";
    if (t == 0) {
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd quits", who);
        answer(r, "quit in progress ... bye", "quit in progress ... bye\nDone\n");
        kill(getpid(), SIGQUIT);
        r.keep_serving = 0;
        return;
    }
    context* c = r.list[t];
    kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd quits thread %d", who, t);
    camera_request_quit(c);
    action_done(r, "quit");
}

// ---- track ----

// Reads "name=value" at p: name a run of lower-case letters, value at most 10 digits
// or "-". Returns the characters read, 0 when there is no "name=".
size_t track_param(const char* p, std::string* name, std::string* value)
{
    size_t n = lower_run(p);
    *name = std::string(p, n);
    if (n == 0 || p[n] != '=')
        return 0;
    size_t v = 0;
    while (v < 10 && (isdigit((unsigned char)p[n + 1 + v]) || p[n + 1 + v] == '-'))
        v++;
    *value = std::string(p + n + 1, v);
    return n + 1 + v;
}

bool has_number(const std::string& v)
{
    return !v.empty() && v.find_first_of("0123456789-") != std::string::npos;
}

void race(int n, const req& r, int which)
{
    kestal_log(INF, TYPE_STR, NO_ERRNO, "%s: httpd debug race %d", "track", n);
    error(r, which);
}

// Asks the camera for a mount move and waits for its answer: the frames it treats as
// still, 0 when the mount did not move (or the camera did not answer in time).
unsigned int mount_move_asked(context* c, const mount_move& m)
{
    bool answered = false;
    const unsigned int moved = camera_request_mount(c, m, &answered);
    if (!answered)
        kestal_log(WRN, TYPE_STR, NO_ERRNO, "%s: camera %d did not carry out the mount move in time",
                   "track", c->threadnr);
    return moved;
}

void track_set(const req& r, const char* args)
{
    unsigned short t = r.t;
    context* c = r.list[t];
    std::string back = fmt("<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b>\n", t, t);
    std::string n1, v1, n2, v2;
    size_t used = track_param(args, &n1, &v1);
    if (used == 0)
        return race(1, r, WEB_NOT_VALID_SYNTAX);
    if (n1 != "pan" && n1 != "tilt" && n1 != "x" && n1 != "y")
        return race(2, r, WEB_NOT_VALID_SYNTAX);
    if (!has_number(v1))
        return race(3, r, WEB_ERROR_VALUE);
    const char* rest = args + used;
    auto fail = [&]() {
        error(r, WEB_TRACK_ERROR, back);
    };
    if (!*rest) {
        int val = atoi(v1.c_str());
        mount_move m;
        std::string h, raw;
        if (n1 == "pan" || n1 == "tilt") {
            m.kind = n1 == "pan" ? MOUNT_TURN_PAN : MOUNT_TURN_TILT;
            m.x = n1 == "pan" ? val : 0;
            m.y = n1 == "tilt" ? val : 0;
            h = n1 == "pan" ? fmt("track set relative pan=%s<br>\n", v1.c_str())
                            : fmt("track set relative tilt=%s\n", v1.c_str());
            raw = fmt("track set relative %s=%s\nDone\n", n1.c_str(), v1.c_str());
        } else {
            m.kind = MOUNT_GOTO;
            m.x = n1 == "x" ? val : 1000;
            m.y = n1 == "x" ? 1000 : val;
            h = n1 == "x" ? fmt("track set absolute x=%s\n", v1.c_str())
                          : fmt("track set absolute y=%s<br>\n", v1.c_str());
            raw = fmt("track set absolute %s=%s\nDone\n", n1.c_str(), v1.c_str());
        }
        if (!mount_move_asked(c, m))
            return fail();
        answer(r, fmt("<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>\n", t, t) + h,
               raw);
        return;
    }
    if (rest[0] != '&' || !islower((unsigned char)rest[1]))
        return race(4, r, strchr(rest, '&') ? WEB_ERROR_VALUE : WEB_NOT_VALID_SYNTAX);
    size_t used2 = track_param(rest + 1, &n2, &v2);
    if (n2 == "pan" && n1 != "tilt")
        return race(5, r, WEB_NOT_VALID_SYNTAX);
    if (n2 == "tilt" && n1 != "pan")
        return race(6, r, WEB_NOT_VALID_SYNTAX);
    if (n2 == "x" && n1 != "y")
        return race(7, r, WEB_NOT_VALID_SYNTAX);
    if (n2 == "y" && n1 != "x")
        return race(8, r, WEB_NOT_VALID_SYNTAX);
    if (n2 != "pan" && n2 != "tilt" && n2 != "x" && n2 != "y")
        return race(9, r, WEB_NOT_VALID_SYNTAX);
    if (used2 == 0)
        return race(10, r, WEB_NOT_VALID_SYNTAX);
    if (!has_number(v2))
        return race(11, r, WEB_ERROR_VALUE);
    if (rest[1 + used2])
        return race(12, r, WEB_ERROR_VALUE);
    const std::string& pan = n1 == "pan" ? v1 : v2;
    const std::string& tilt = n1 == "tilt" ? v1 : v2;
    const std::string& xs = n1 == "x" ? v1 : v2;
    const std::string& ys = n1 == "y" ? v1 : v2;
    std::string head = fmt("<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>\n", t, t);
    if (n1 == "pan" || n1 == "tilt") {
        mount_move m;
        m.kind = MOUNT_TURN_PAN_TILT;
        m.x = atoi(pan.c_str());
        m.y = atoi(tilt.c_str());
        if (!mount_move_asked(c, m))
            return fail();
        answer(r, head + fmt("track relative pan=%s tilt=%s\n", pan.c_str(), tilt.c_str()),
               fmt("track relative pan=%s tilt=%s\nDone\n", pan.c_str(), tilt.c_str()));
    } else {
        mount_move m;
        m.kind = MOUNT_GOTO;
        m.x = atoi(xs.c_str());
        m.y = atoi(ys.c_str());
        if (!mount_move_asked(c, m))
            return fail();
        answer(r, head + fmt("track absolute set x=%s y=%s<br>\n", xs.c_str(), ys.c_str()),
               fmt("track absolute set x=%s y=%s\nDone\n", xs.c_str(), ys.c_str()));
    }
}

std::string track_back(const req& r)
{
    return fmt("<a href=/%hu/track>&lt;&ndash; back</a><br><br>", r.t);
}

const char* track_state(const req& r)
{
    return r.list[r.t]->track.active ? "enabled" : "disabled";
}

void track_set_form(req& r, const char*)
{
    answer(r,
           track_back(r) +
               fmt("\n<b>Thread %hu</b><br>\n<form action='set'>\nPan<input type=text "
                   "name='pan' value=''>\nTilt<input type=text name='tilt' value=''>\n"
                   "<input type=submit value='set relative'>\n</form>\n<form "
                   "action='set'>\nX<input type=text name='x' value=''>\nY<input "
                   "type=text name='y' value=''>\n<input type=submit value='set "
                   "absolute'>\n</form>\n",
                   r.t),
           "set needs a pan/tilt or x/y values\n");
}

// `args` is what follows "set": "?" and at least two characters of moves.
void track_set_move(req& r, const char* args)
{
    if (strlen(args) < 3) {
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    track_set(r, args + 1);
}

void track_center_cmd(req& r, const char*)
{
    mount_move m;
    m.kind = MOUNT_GOTO;
    mount_move_asked(r.list[r.t], m);
    answer(r, track_back(r) + fmt("\n<b>Thread %hu</b><br>track set center", r.t),
           fmt("Thread %hu\n track set center\nDone\n", r.t));
}

void track_status(req& r, const char*)
{
    answer(r, track_back(r) + fmt("\n<b>Thread %hu</b><br>track auto %s", r.t, track_state(r)),
           fmt("Thread %hu\n track auto %s\nDone\n", r.t, track_state(r)));
}

void track_auto_form(req& r, const char*)
{
    bool on = r.list[r.t]->track.active;
    answer(r,
           track_back(r) +
               fmt("\n<b>Thread %hu</b>\n<form action='auto'><select name='value'>\n"
                   "<option value='0' %s>Disable</option><option value='1' "
                   "%s>Enable</option>\n<option value='status'>status</option>\n"
                   "</select><input type=submit value='set'>\n</form>\n",
                   r.t, on ? "" : "selected", on ? "selected" : ""),
           "auto accepts only 0,1 or status as valid value\n");
}

// `args` is what follows "auto": "?value=" and 0, 1 or status.
void track_auto_set(req& r, const char* args)
{
    unsigned short t = r.t;
    const char* q = args + 1;
    size_t n = lower_run(q);
    if (std::string(q, n) != "value" || q[n] != '=') {
        error(r, WEB_NOT_VALID_COMMAND);
        return;
    }
    const char* v = q + n + 1;
    size_t vl = run_of(v, "0123456789-");
    std::string value(v, vl);
    if (v[vl] || value.empty()) {
        error(r, WEB_NOT_VALID_COMMAND);
    } else if (value == "status") {
        answer(r, track_back(r) + fmt("<b>Thread %hu</b><br>track auto %s", t, track_state(r)),
               fmt("Thread %hu\n track auto %s\nDone\n", t, track_state(r)));
    } else if (value == "0" || value == "1") {
        r.list[t]->track.active = (unsigned int)(value[0] - '0');
        const char* now = track_state(r);
        answer(r, track_back(r) + fmt("<b>Thread %hu</b><br>track auto %s<br>", t, now),
               fmt("track auto %s\nDone\n", now));
    } else {
        error(r, WEB_NOT_VALID_COMMAND);
    }
}

// ---- pages ----

void main_page(const req& r)
{
    if (!r.html) {
        std::string text = fmt("Kestal " KESTAL_VERSION " Running [%hu] Threads\n0\n",
                               (unsigned short)r.count);
        for (unsigned short t = 1; t < r.count; t++)
            text += fmt("%hu\n", t);
        page(r, text);
        return;
    }
    std::string text = fmt("<b>Kestal " KESTAL_VERSION " Running [%hu] Threads</b><br>\n<a "
                           "href='/0/'>All</a>\n",
                           (unsigned short)r.count);
    for (unsigned short t = 1; t < r.count; t++) {
        text += fmt("<a href='/%hu/'>Thread %hu</a>\n", t, t);
        // a line break after the fifth link and after every sixth from there on
        if (t + 1 < r.count && (t == 5 || (t > 5 && (t - 5) % 6 == 0)))
            text += "<br>";
    }
    text += "<br>";
    char host[1024] = "";
    gethostname(host, sizeof(host) - 1);
    for (int j = 0; r.list[j]; j++) {
        const config& conf = r.list[j]->conf;
        if (!conf.stream_port)
            continue;
        if (conf.stream_preview_newline)
            text += "<br>";
        text += fmt("<a href=http://%s:%d> <img src=http://%s:%d/ border=0 width=%d%%></a/n>",
                    host, (int)conf.stream_port, host, (int)conf.stream_port,
                    (int)conf.stream_preview_scale);
    }
    page(r, text);
}

// ---- the tree ----

// A section of a thread's page: /thread/section, its menu and its commands.
struct web_section {
    const char* name;
    const char* link_prefix; // before each command's text in the HTML menu
    bool back_on_error;      // a path cut short in the section links back to the thread
    bool needs_tracking;     // only for a camera with a mount (track_type)
};

// The thread's page lists the sections in this order.
const web_section web_sections[] = {
    {"config", "", false, false},
    {"action", "", false, false},
    {"detection", "", false, false},
    {"track", "track ", true, true},
};

typedef void (*web_handler)(req& r, const char* args);

// One command: /thread/section/command followed by what `args` allows, which the
// handler reads (everything after the command's name). `args` is a pattern in which
// "*" stands for any text: "" the name ends the path, "?*" a query follows, "*"
// anything. The first row whose section, name and pattern fit the path serves it.
struct web_path {
    const char* section;
    const char* command; // a run of lower-case letters
    const char* args;
    const char* menu;    // the command's line in its section's menu, null: not in the menu
    bool changes;        // changes state: refused from a page of another site
    web_handler handler;
};

// The commands in the order of their sections' menus.
const web_path web_paths[] = {
    {"config", "list", "", "list", false, config_list},
    {"config", "write", "", "write", true, config_write},
    {"config", "writeyes", "", nullptr, true, config_writeyes},
    {"config", "set", "", "set", false, config_set_page},
    {"config", "set", "?*=*", nullptr, true, config_set},
    {"config", "set", "?*", nullptr, false, config_set}, // the edit form of one option
    {"config", "get", "*", "get", false, config_get},
    {"action", "makemovie", "", "makemovie", true, action_makemovie},
    {"action", "snapshot", "", "snapshot", true, action_snapshot},
    {"action", "restart", "", "restart", true, action_restart},
    {"action", "quit", "", "quit", true, action_quit},
    {"detection", "status", "", "status", false, detection_status},
    {"detection", "start", "", "start", true, detection_start},
    {"detection", "pause", "", "pause", true, detection_pause},
    {"detection", "connection", "", "connection", false, detection_connection},
    {"track", "set", "", "set pan/tilt", false, track_set_form},
    {"track", "set", "?*", nullptr, true, track_set_move},
    {"track", "center", "", "center", true, track_center_cmd},
    {"track", "auto", "", "auto", false, track_auto_form},
    {"track", "auto", "?value=status", nullptr, false, track_auto_set},
    {"track", "auto", "?*", nullptr, true, track_auto_set},
    {"track", "status", "", "status", false, track_status},
};

// Whether `text` fits `pattern`, in which "*" stands for any text.
bool fits(const char* pattern, const char* text)
{
    if (*pattern == '*' && !pattern[1])
        return true;
    if (*pattern == '*')
        return fits(pattern + 1, text) || (*text && fits(pattern, text + 1));
    if (*pattern != *text)
        return false;
    return !*pattern || fits(pattern + 1, text + 1);
}

const web_section* find_section(const std::string& name)
{
    for (const web_section& sec : web_sections)
        if (name == sec.name)
            return &sec;
    return nullptr;
}

// The row for `command` (the text after "section/"), or null.
const web_path* find_path(const web_section& sec, const char* command)
{
    size_t n = lower_run(command);
    for (const web_path& p : web_paths)
        if (strcmp(p.section, sec.name) == 0 && strlen(p.command) == n &&
            strncmp(p.command, command, n) == 0 && fits(p.args, command + n))
            return &p;
    return nullptr;
}

// The length of the section's shortest command name.
size_t shortest_command(const web_section& sec)
{
    size_t n = SIZE_MAX;
    for (const web_path& p : web_paths)
        if (strcmp(p.section, sec.name) == 0)
            n = std::min(n, strlen(p.command));
    return n;
}

// Where a path below /thread leads. `rest` is the path after the thread number and its
// slash.
struct web_route {
    enum { THREAD_PAGE, MENU, COMMAND, UNKNOWN_SECTION, SECTION_ERROR, UNKNOWN_COMMAND } to;
    const web_section* section = nullptr;
    const web_path* path = nullptr;
    const char* args = nullptr;
};

web_route route(const char* rest)
{
    web_route r{web_route::THREAD_PAGE};
    if (!*rest)
        return r;
    size_t n = lower_run(rest);
    r.section = find_section(std::string(rest, n));
    if (!r.section) {
        r.to = web_route::UNKNOWN_SECTION;
        return r;
    }
    const char* after = rest + n;
    if (!*after) {
        r.to = web_route::MENU;
        return r;
    }
    const char* command = after + 1;
    // A command shorter than any of the section's names is the path cut short.
    if (*after != '/' || strlen(command) < shortest_command(*r.section)) {
        r.to = web_route::SECTION_ERROR;
        return r;
    }
    r.path = find_path(*r.section, command);
    if (!r.path) {
        r.to = web_route::UNKNOWN_COMMAND;
        return r;
    }
    r.to = web_route::COMMAND;
    r.args = command + strlen(r.path->command);
    return r;
}

// The thread's own page lists its sections, a section's menu its commands.
void menu(const req& r, const web_section* sec)
{
    short t = (short)r.t;
    std::string html = sec ? fmt("<a href=/%hd/>", t) : std::string("<a href=/>");
    html += fmt("&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n", t);
    std::string raw = fmt("Thread %hd\n", t);
    if (!sec) {
        for (const web_section& s : web_sections) {
            html += fmt("<a href='/%hd/%s'>%s</a><br>\n", t, s.name, s.name);
            raw += std::string(s.name) + "\n";
        }
    } else {
        for (const web_path& p : web_paths) {
            if (strcmp(p.section, sec->name) != 0 || !p.menu)
                continue;
            html += fmt("<a href=/%hd/%s/%s>%s%s</a><br>\n", t, sec->name, p.command,
                        sec->link_prefix, p.menu);
            raw += std::string(p.menu) + "\n";
        }
    }
    answer(r, html, raw);
}

} // namespace

void url_decode(char* urlencoded, size_t length)
{
    char* data = urlencoded;
    char* out = urlencoded;
    char* end = urlencoded + length;
    while (data < end && *data) {
        if (*data == '%' && data + 2 < end && isxdigit((unsigned char)data[1]) &&
            isxdigit((unsigned char)data[2])) {
            char hex[3] = {data[1], data[2], 0};
            int c = (int)strtol(hex, nullptr, 16);
            if (c < 128 && c != 0) {
                *out++ = (char)c;
                data += 3;
                continue;
            }
            // codes of 128 and up, and zero, stay as the three characters
            *out++ = *data++;
            continue;
        }
        if (*data == '+' || *data == '<' || *data == '>')
            *out++ = ' ';
        else
            *out++ = *data;
        data++;
    }
    if (out < end)
        *out = '\0';
}

char* replace(const char* str, const char* old, const char* new_)
{
    std::string out;
    size_t olen = strlen(old);
    const char* p = str;
    for (const char* q; olen && (q = strstr(p, old)); p = q + olen) {
        out.append(p, (size_t)(q - p));
        out += new_;
    }
    out += p;
    char* r = (char*)malloc(out.size() + 1);
    if (r)
        memcpy(r, out.c_str(), out.size() + 1);
    return r;
}

bool webcontrol_changes_state(const char* url)
{
    if (strcmp(url, "/") == 0 || webcontrol_is_metrics(url))
        return false;
    if (url[0] != '/')
        return true;
    const char* p = url + 1;
    size_t digits = 0;
    while (isdigit((unsigned char)p[digits]))
        digits++;
    if (digits == 0 || digits > 3)
        return true;
    p += digits;
    if (*p == '/')
        p++;
    web_route to = route(p);
    switch (to.to) {
    case web_route::THREAD_PAGE:
    case web_route::MENU:
        return false;
    case web_route::COMMAND:
        return to.path->changes;
    default:
        return true; // a path it does not know
    }
}

unsigned int handle_get(int client_socket, const char* url, void* userdata)
{
    context** list = (context**)userdata;
    req r;
    r.client = client_socket;
    r.list = list;
    r.count = 0;
    while (list[r.count])
        r.count++;
    r.html = list[0]->conf.webcontrol_html_output ? 1 : 0;
    r.t = 0;

    if (url[0] != '/') {
        error(r, WEB_NOT_FOUND);
        return 1;
    }
    if (strcmp(url, "/") == 0) {
        main_page(r);
        return 1;
    }
    // Thread numbers of up to three digits; anything else is not a thread.
    const char* p = url + 1;
    size_t digits = 0;
    while (isdigit((unsigned char)p[digits]))
        digits++;
    int thread = digits && digits <= 3 ? atoi(std::string(p, digits).c_str()) : -1;
    if (thread < 0 || thread >= r.count) {
        error(r, WEB_NOT_VALID, "<a href=/>&lt;&ndash; back</a>\n");
        return 1;
    }
    r.t = (unsigned short)thread;
    const char* rest = p + digits;
    if (*rest == '/')
        rest++;
    web_route to = route(rest);
    std::string back = fmt("<a href=/%hd/>&lt;&ndash; back</a>\n", (short)r.t);
    if (to.section && to.section->needs_tracking && list[r.t]->track.type == 0) {
        error(r, WEB_NOT_TRACK, back);
        return 1;
    }
    switch (to.to) {
    case web_route::THREAD_PAGE:
        menu(r, nullptr);
        break;
    case web_route::MENU:
        menu(r, to.section);
        break;
    case web_route::COMMAND:
        to.path->handler(r, to.args);
        break;
    case web_route::UNKNOWN_SECTION:
        error(r, WEB_NOT_VALID_COMMAND, back);
        break;
    case web_route::SECTION_ERROR:
        error(r, WEB_NOT_VALID_COMMAND, to.section->back_on_error ? back : std::string());
        break;
    case web_route::UNKNOWN_COMMAND:
        error(r, WEB_NOT_VALID_COMMAND);
        break;
    }
    return r.keep_serving;
}
