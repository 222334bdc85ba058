// The command tree of the web control: /thread/section/command?arguments.
#include <ctype.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "base/logger.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "http/webhttpd_cmd.h"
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
    const char* help = config_params[i].param_help;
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

void config_list(const req& r)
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

void config_set(const req& r, const char* args)
{
    unsigned short t = r.t;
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
    // Options that run commands or name files, that send data or secrets to a peer, that
    // decide who may connect or what is deleted would hand all that to anyone who
    // reaches the port (or to a web page in the user's browser): they change only
    // behind the web control's own credentials.
    if ((row.flags & CONF_NEEDS_LOGIN) && !webcontrol_has_auth) {
        kestal_log(WRN, TYPE_STR, NO_ERRNO,
                   "%s: refused to change %s of thread %hu: webcontrol_authentication is not set",
                   "config", row.param_name, t);
        std::string msg = fmt("%s can only be changed when webcontrol_authentication is set\n",
                              row.param_name);
        if (r.html)
            msg = fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n%s", t, msg.c_str());
        error(r, WEB_FORBIDDEN);
        page_body(r, msg);
        return;
    }

    const char* set_to = value.c_str();
    std::string shown = value;
    bool reset = value.empty();
    if (reset) {
        switch (type) {
        case CONF_TYPE_STRING:
        case CONF_TYPE_WORD:
            set_to = nullptr;
            shown = "(null)";
            break;
        case CONF_TYPE_INT:
            set_to = "0";
            shown = "0";
            break;
        case CONF_TYPE_BOOL:
            set_to = "off";
            shown = "off";
            break;
        default:
            set_to = nullptr;
            shown = "unknown";
        }
    }
    char msg[512];
    int refused = 0;
    if ((row.flags & CONF_URL) && set_to && conf_url_password_masked(set_to)) {
        // The masked value shown in the list and the form, sent back unchanged.
        snprintf(msg, sizeof(msg), "%s: the password is shown masked; give it in full",
                 row.param_name);
        refused = -1;
    } else {
        refused = conf_set(r.list + t, i, set_to, msg, sizeof(msg));
    }
    if (refused != 0) {
        error(r, WEB_ERROR_VALUE);
        std::string text = r.html ? fmt("<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n%s",
                                        t, html_escape(msg).c_str())
                                  : fmt("\n%s\n", msg);
        page_body(r, text);
        return;
    }
    if (row.flags & CONF_RESTART)
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: %s of thread %hu takes effect at the next restart",
                   "config", row.param_name, t);
    if (row.flags & CONF_SECRET && !reset)
        shown = CONF_MASK;
    if ((row.flags & CONF_URL) && !reset) {
        char masked[1024 + 64];
        shown = conf_url_masked(value.c_str(), masked, sizeof(masked)) ? masked : CONF_MASK;
    }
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

// 0: no answer at all (the connection is just closed).
void config_get(const req& r, const char* pointer)
{
    unsigned short t = r.t;
    size_t l = strlen(pointer);
    if (l == 3) {
        answer(r,
               fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>\n"
                   "<form action=get>\n<select name='query'>\n%s</select>\n<input type='submit' "
                   "value='get'>\n</form>\n",
                   t, t, option_lines(t).c_str()),
               "get needs param_name\n");
        return;
    }
    if (l <= 10 || pointer[3] != '?') {
        error(r, WEB_NOT_VALID_SYNTAX);
        return;
    }
    const char* q = pointer + 4;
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

void config_cmd(const req& r, const char* pointer)
{
    unsigned short t = r.t;
    size_t clen = lower_run(pointer);
    std::string cmd(pointer, clen);
    if (strcmp(pointer, "list") == 0) {
        config_list(r);
    } else if (strcmp(pointer, "set") == 0) {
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
    } else if (cmd == "set" && pointer[3] == '?') {
        config_set(r, pointer + 4);
    } else if (cmd == "get") {
        config_get(r, pointer);
    } else if (strcmp(pointer, "write") == 0) {
        if (!r.html)
            conf_print(r.list);
        answer(r,
               fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
                   "href=/%hu/config/writeyes>Yes</a>\n",
                   t, t),
               fmt("Thread %hu write\nDone\n", t));
    } else if (strcmp(pointer, "writeyes") == 0) {
        conf_print(r.list);
        answer(r,
               fmt("<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>  write "
                   "done !\n",
                   t, t),
               fmt("Thread %hu write\nDone\n", t));
    } else {
        error(r, WEB_NOT_VALID_COMMAND);
    }
}

// ---- detection ----

const char* status_text(context* c)
{
    if (!c->running)
        return "NOT RUNNING";
    return c->pause ? "PAUSE" : "ACTIVE";
}

const char* connection_text(context* c)
{
    if (!c->running)
        return "NOT RUNNING";
    return c->lost_connection ? "Lost connection" : "Connection OK";
}

void set_pause(const req& r, unsigned int v)
{
    if (r.t == 0)
        for (int j = 0; r.list[j]; j++)
            r.list[j]->pause = v;
    else
        r.list[r.t]->pause = v;
}

void detection_cmd(const req& r, const char* pointer)
{
    unsigned short t = r.t;
    context* c = r.list[t];
    if (strcmp(pointer, "status") == 0) {
        answer(r,
               fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br><b>Thread %hu</b> "
                   "Detection status %s\n",
                   t, t, status_text(c)),
               fmt("Thread %hu Detection status %s\n", t, status_text(c)));
    } else if (strcmp(pointer, "start") == 0) {
        set_pause(r, 0);
        answer(r,
               fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
                   "Detection resumed\n",
                   t, t),
               fmt("Thread %hu Detection resumed\nDone\n", t));
    } else if (strcmp(pointer, "pause") == 0) {
        set_pause(r, 1);
        answer(r,
               fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
                   "Detection paused\n",
                   t, t),
               fmt("<b>Thread %hu</b> Detection paused\nDone\n", t));
    } else if (strcmp(pointer, "connection") == 0) {
        std::string html = fmt("<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n", t);
        std::string raw;
        if (t == 0) {
            for (unsigned short j = 0; r.list[j]; j++) {
                html += fmt("<b>Thread %hu</b> %s<br>\n", j, connection_text(r.list[j]));
                raw += fmt("Thread %hu %s\n", j, connection_text(r.list[j]));
            }
        } else {
            html += fmt("<b>Thread %hu</b> %s\n", t, connection_text(c));
            raw += fmt("Thread %hu %s\n", t, connection_text(c));
        }
        answer(r, html, raw);
    } else {
        error(r, WEB_NOT_VALID_COMMAND);
    }
}

// ---- action ----

unsigned int action_cmd(const req& r, const char* pointer)
{
    unsigned short t = r.t;
    const char* who = "action";
    auto each = [&](auto&& f) {
        if (t == 0)
            for (int j = 0; r.list[j]; j++)
                f(r.list[j]);
        else
            f(r.list[t]);
    };
    auto done = [&](const char* what) {
        answer(r,
               fmt("<a href=/%hu/action>&lt;&ndash; back</a><br><br>\n%s for thread %hu "
                   "done<br>\n",
                   t, what, t),
               fmt("%s for thread %hu\nDone\n", what, t));
    };
    if (strcmp(pointer, "makemovie") == 0) {
        each([](context* c) { c->makemovie = 1; });
        done("makemovie");
    } else if (strcmp(pointer, "snapshot") == 0) {
        each([](context* c) { c->snapshot = 1; });
        done("snapshot");
    } else if (strcmp(pointer, "restart") == 0) {
        if (t == 0) {
            kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd is going to restart", who);
            answer(r, "restart in progress ... bye<br>\n<a href='/'>Home</a>",
                   "restart in progress ...\nDone\n");
            kill(getpid(), SIGHUP);
            return 0;
        }
        context* c = r.list[t];
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd is going to restart thread %d", who, t);
        if (c->running) {
            c->makemovie = 1;
            c->finish = 1;
        }
        c->restart = 1;
        done("restart");
    } else if (strcmp(pointer, "quit") == 0) {
        if (t == 0) {
            kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd quits", who);
            answer(r, "quit in progress ... bye", "quit in progress ... bye\nDone\n");
            kill(getpid(), SIGQUIT);
            return 0;
        }
        context* c = r.list[t];
        kestal_log(NTC, TYPE_STR, NO_ERRNO, "%s: httpd quits thread %d", who, t);
        c->restart = 0;
        c->makemovie = 1;
        c->finish = 1;
        c->watchdog = WATCHDOG_DISABLED;
        done("quit");
    } else {
        error(r, WEB_NOT_VALID_COMMAND);
    }
    return 1;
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
        unsigned int moved;
        std::string h, raw;
        if (n1 == "pan" || n1 == "tilt") {
            coord cent;
            cent.width = c->imgs.width;
            cent.height = c->imgs.height;
            cent.x = n1 == "pan" ? val : 0;
            cent.y = n1 == "tilt" ? val : 0;
            moved = track_move(c, c->video_dev, &cent, &c->imgs, 1);
            h = n1 == "pan" ? fmt("track set relative pan=%s<br>\n", v1.c_str())
                            : fmt("track set relative tilt=%s\n", v1.c_str());
            raw = fmt("track set relative %s=%s\nDone\n", n1.c_str(), v1.c_str());
        } else {
            moved = n1 == "x" ? track_center(c, c->video_dev, 1, val, 1000)
                              : track_center(c, c->video_dev, 1, 1000, val);
            h = n1 == "x" ? fmt("track set absolute x=%s\n", v1.c_str())
                          : fmt("track set absolute y=%s<br>\n", v1.c_str());
            raw = fmt("track set absolute %s=%s\nDone\n", n1.c_str(), v1.c_str());
        }
        c->moved = moved;
        if (!moved)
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
        coord cent;
        cent.width = c->imgs.width;
        cent.height = c->imgs.height;
        cent.x = atoi(pan.c_str());
        unsigned int moved = track_move(c, c->video_dev, &cent, &c->imgs, 1);
        if (moved) {
            coord cent2;
            cent2.width = c->imgs.width;
            cent2.height = c->imgs.height;
            cent2.y = atoi(tilt.c_str());
            moved = track_move(c, c->video_dev, &cent2, &c->imgs, 1);
        }
        c->moved = moved;
        if (!moved)
            return fail();
        answer(r, head + fmt("track relative pan=%s tilt=%s\n", pan.c_str(), tilt.c_str()),
               fmt("track relative pan=%s tilt=%s\nDone\n", pan.c_str(), tilt.c_str()));
    } else {
        unsigned int moved = track_center(c, c->video_dev, 1, atoi(xs.c_str()), atoi(ys.c_str()));
        c->moved = moved;
        if (!moved)
            return fail();
        answer(r, head + fmt("track absolute set x=%s y=%s<br>\n", xs.c_str(), ys.c_str()),
               fmt("track absolute set x=%s y=%s\nDone\n", xs.c_str(), ys.c_str()));
    }
}

void track_cmd(const req& r, const char* pointer)
{
    unsigned short t = r.t;
    context* c = r.list[t];
    size_t clen = lower_run(pointer);
    std::string cmd(pointer, clen);
    char sep4 = pointer[clen];
    size_t l = strlen(pointer) + 6; // from "track" on
    const char* state = c->track.active ? "enabled" : "disabled";
    std::string back = fmt("<a href=/%hu/track>&lt;&ndash; back</a><br><br>", t);
    if (cmd == "set" && l == 9) {
        answer(r,
               back + fmt("\n<b>Thread %hu</b><br>\n<form action='set'>\nPan<input type=text "
                          "name='pan' value=''>\nTilt<input type=text name='tilt' value=''>\n"
                          "<input type=submit value='set relative'>\n</form>\n<form "
                          "action='set'>\nX<input type=text name='x' value=''>\nY<input "
                          "type=text name='y' value=''>\n<input type=submit value='set "
                          "absolute'>\n</form>\n",
                          t),
               "set needs a pan/tilt or x/y values\n");
    } else if (cmd == "set" && l >= 12 && sep4 == '?') {
        track_set(r, pointer + 4);
    } else if (cmd == "center" && l == 12) {
        c->moved = track_center(c, c->video_dev, 1, 0, 0);
        answer(r, back + fmt("\n<b>Thread %hu</b><br>track set center", t),
               fmt("Thread %hu\n track set center\nDone\n", t));
    } else if (cmd == "status" && l == 12) {
        answer(r, back + fmt("\n<b>Thread %hu</b><br>track auto %s", t, state),
               fmt("Thread %hu\n track auto %s\nDone\n", t, state));
    } else if (cmd == "auto" && l == 10) {
        answer(r,
               back + fmt("\n<b>Thread %hu</b>\n<form action='auto'><select name='value'>\n"
                          "<option value='0' %s>Disable</option><option value='1' "
                          "%s>Enable</option>\n<option value='status'>status</option>\n"
                          "</select><input type=submit value='set'>\n</form>\n",
                          t, c->track.active ? "" : "selected", c->track.active ? "selected" : ""),
               "auto accepts only 0,1 or status as valid value\n");
    } else if (cmd == "auto" && sep4 == '?') {
        const char* q = pointer + 5;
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
            answer(r, back + fmt("<b>Thread %hu</b><br>track auto %s", t, state),
                   fmt("Thread %hu\n track auto %s\nDone\n", t, state));
        } else if (value == "0" || value == "1") {
            c->track.active = (unsigned int)(value[0] - '0');
            const char* now = c->track.active ? "enabled" : "disabled";
            answer(r, back + fmt("<b>Thread %hu</b><br>track auto %s<br>", t, now),
                   fmt("track auto %s\nDone\n", now));
        } else {
            error(r, WEB_NOT_VALID_COMMAND);
        }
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

// The menus of a thread's page and of its sections: what lies below each, by the name in
// its URL and the line of the plain text answer (the track menu's links say "track" too).
struct menu_item {
    const char* path;
    const char* text;
};
struct menu_page {
    const char* section; // "thread": the thread's own page
    const char* label_prefix;
    menu_item items[4];
};
const menu_page menu_pages[] = {
    {"thread", "",
     {{"config", "config"}, {"action", "action"}, {"detection", "detection"}, {"track", "track"}}},
    {"config", "", {{"list", "list"}, {"write", "write"}, {"set", "set"}, {"get", "get"}}},
    {"action", "",
     {{"makemovie", "makemovie"}, {"snapshot", "snapshot"}, {"restart", "restart"}, {"quit", "quit"}}},
    {"detection", "",
     {{"status", "status"}, {"start", "start"}, {"pause", "pause"}, {"connection", "connection"}}},
    {"track", "track ",
     {{"set", "set pan/tilt"}, {"center", "center"}, {"auto", "auto"}, {"status", "status"}}},
};

// Any other section gets the track menu.
void menu(const req& r, const char* section)
{
    short t = (short)r.t;
    const menu_page* m = &menu_pages[std::size(menu_pages) - 1];
    for (const menu_page& p : menu_pages)
        if (strcmp(section, p.section) == 0)
            m = &p;
    const bool own = m == &menu_pages[0];
    std::string html = own ? std::string("<a href=/>") : fmt("<a href=/%hd/>", t);
    html += fmt("&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n", t);
    std::string raw = fmt("Thread %hd\n", t);
    for (const menu_item& i : m->items) {
        if (own)
            html += fmt("<a href='/%hd/%s'>%s%s</a><br>\n", t, i.path, m->label_prefix, i.text);
        else
            html += fmt("<a href=/%hd/%s/%s>%s%s</a><br>\n", t, m->section, i.path,
                        m->label_prefix, i.text);
        raw += i.text;
        raw += '\n';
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
    if (!*rest) {
        menu(r, "thread");
        return 1;
    }
    size_t slen = lower_run(rest);
    std::string section(rest, slen);
    char sep2 = rest[slen];
    size_t l = strlen(rest);
    std::string back = fmt("<a href=/%hd/>&lt;&ndash; back</a>\n", (short)r.t);
    if (section == "config" && l == 6) {
        menu(r, "config");
    } else if (section == "config" && l >= 10 && sep2 == '/') {
        config_cmd(r, rest + 7);
    } else if (section == "action" && l == 6) {
        menu(r, "action");
    } else if (section == "action" && l >= 11 && sep2 == '/') {
        return action_cmd(r, rest + 7);
    } else if (section == "detection" && l == 9) {
        menu(r, "detection");
    } else if (section == "detection" && l >= 15 && sep2 == '/') {
        detection_cmd(r, rest + 10);
    } else if (section == "track" && list[r.t]->track.type == 0) {
        error(r, WEB_NOT_TRACK, back);
    } else if (section == "track" && l == 5) {
        menu(r, "track");
    } else if (section == "track" && l >= 9 && sep2 == '/') {
        track_cmd(r, rest + 6);
    } else if (section == "config" || section == "action" || section == "detection") {
        error(r, WEB_NOT_VALID_COMMAND);
    } else {
        error(r, WEB_NOT_VALID_COMMAND, back);
    }
    return 1;
}
