/*
 * Turns one request below /api into a complete answer held in memory: either JSON text, or a
 * header block with an open file and the byte range to send. webcontrol_api_answer splits the
 * address, finds a row of the routes table, checks the body size, the list and the numbers of the
 * path, and calls the row's handler with an api_call. The handlers read the context list, the
 * event index or the option table and finish through json_answer, error or serve_file.
 * find_camera, number_param and options_thread set the error answer themselves, so a handler that
 * gets their failure simply returns. An opened file belongs to an http_file_body, which closes it
 * unless it is moved on into the answer.
 */
#include "http/webhttpd_api.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "base/file_below.h"
#include "base/helpers.h"
#include "base/json_out.h"
#include "base/metrics.h"
#include "base/version.h"
#include "camera/camera_requests.h"
#include "camera/context.h"
#include "conf/conf.h"
#include "http/http_range.h"
#include "http/http_request.h"
#include "http/webhttpd_cmd.h"
#include "index/index.h"
#include "index/index_query.h"

namespace {

// Used both ways: webcontrol_api_answer compares requests with it, and the addresses given out (an
// event's picture, a file's url, the next page) start with it, so the two cannot drift apart.
constexpr const char* PREFIX = "/api/v1";

// A status without a case here gets the text of 500, which is how serve_file's 500 finds its
// words; a new status needs its own case.
const char* reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    }
    return "Internal Server Error";
}

// `headers` is zero or more whole lines, each ended by \r\n, because the blank line that ends the
// block follows it directly. `length` must be the exact number of body bytes that will be sent
// after it.
std::string head(int status, const char* type, long long length, const std::string& headers)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
           "\r\nServer: Kestal-httpd/" KESTAL_VERSION "\r\nConnection: close\r\n"
           "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Type: " +
           type + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers + "\r\n";
}

// The JSON body goes into out->head together with the header block; out->body is for files and
// stays without one here.
void json_answer(api_answer* out, int status, const json_out& j)
{
    out->head = webcontrol_api_json(status, j);
}

// Replaces whatever head was set before, so a caller may overwrite a general message with a better
// one, as api_events does for `before`.
void error(api_answer* out, int status, const std::string& message, const std::string& headers = "")
{
    out->head = webcontrol_api_error(status, message, headers);
}

// ---- the request ----

// One request as the handlers see it.
struct api_call {
    // A reference, so a call must not outlive its request; webcontrol_api_answer keeps both only
    // while the handler runs.
    const api_request& rq;
    std::string query;        // after the "?", undecoded
    // A number of 0 in the path is refused before the handler runs, so a 0 here means that the
    // path had no number; options_thread relies on this.
    long long ids[2] = {0, 0}; // the numbers of the path, in order
};

// A path segment as a positive number; false when it is not one.
bool parse_id(const std::string& s, long long* out)
{
    // At most 18 digits, leading zeros included: the largest such number, 999999999999999999, fits
    // a long long, so the sum below cannot overflow.
    if (s.empty() || s.size() > 18)
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // "12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. A plain "0" passes as 0, and the caller
        // refuses it.
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// A text of the API that repeats what the client sent: printable, short.
std::string shown(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (out.size() >= 40) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

// The camera context of camera `id` (numbered as the web control's threads: 1 and up),
// or none.
context* camera_of(context** list, long long id)
{
    // With one context, list[0] is itself camera 1. With more, list[0] is only the main
    // configuration and camera N is list[N]: of {main, a, b}, id 2 is b. list[1] is read before
    // list[0] is tested, so the list must hold at least one context.
    const int first = list[1] ? 1 : 0;
    for (int i = first; list[i]; i++)
        if ((i ? i : 1) == id)
            return list[i];
    return nullptr;
}

// The pointer returned may point into the configuration of `c`, so it is for use at once, not for
// keeping.
const char* target_dir_of(const context* c)
{
    return is_set(c->conf.filepath) ? (const char*)c->conf.filepath : ".";
}

// ---- cameras ----

// The name users know the camera by: its thread file's, without the folder and
// ".conf"; else "camera N".
std::string camera_name(context** list, const context* c, int id)
{
    const char* file = c->conf_filename;
    // The main configuration's file says nothing about a camera, so a lone camera in list[0] is
    // named by its number.
    if (c != list[0] && file[0]) {
        const char* base = strrchr(file, '/');
        std::string name = base ? base + 1 : file;
        // "/etc/cams/door.conf" becomes "door". The size must be above 5, so a file called just
        // ".conf" keeps its name instead of ending up with none.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
            name.resize(name.size() - 5);
        // A path that ends in "/" leaves no name, and the number is used instead.
        if (!name.empty())
            return name;
    }
    return "camera " + std::to_string(id);
}

// What kind of source the camera reads: the scheme of its netcam_url (never the URL,
// which may hold a password), or "device".
std::string camera_kind(const context* c)
{
    const char* url = c->conf.netcam_url;
    if (!is_set(url))
        return "device";
    const char* sep = strstr(url, "://");
    std::string scheme;
    for (const char* p = url; sep && p < sep && scheme.size() < 16; p++) {
        if (!isalnum((unsigned char)*p) && *p != '+' && *p != '-' && *p != '.')
            return "network";
        scheme += (char)tolower((unsigned char)*p);
    }
    return scheme.empty() ? "network" : scheme;
}

// The host a client named the server by (the Host header without its port), for the
// stream addresses; the server let only its own names through.
std::string request_host(const char* text)
{
    size_t len = 0;
    const char* v = http_header(text, "Host", &len);
    std::string host = v ? std::string(v, len) : "";
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        host = close == std::string::npos ? "" : host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    // The host is put into the stream's address as it is, so a character that would change the
    // meaning of the address, such as "/" or "@", makes the whole name give way to 127.0.0.1.
    for (char c : host)
        if (!isalnum((unsigned char)c) && !strchr(".-_:[]", c))
            return "127.0.0.1";
    return host.empty() ? "127.0.0.1" : host;
}

// Writes one complete object into `j`, so it serves as an element of the array in api_cameras and
// as the entire answer in api_camera. `stream_token` may be null.
void camera_json(json_out* j, context** list, const context* c, int id, const std::string& host,
                 const char* stream_token)
{
    const camera_metrics* m = metrics_camera(id);
    // The three states are read once, so that the members made from them below agree with each
    // other even if the camera changes meanwhile.
    const bool running = c->running;
    const bool lost = running && c->lost_connection;
    const bool paused = c->detect.pause;
    json_object_begin(j);
    json_int(j, "id", id);
    json_string(j, "name", camera_name(list, c, id).c_str());
    json_string(j, "kind", camera_kind(c).c_str());
    // The first that holds wins: a paused camera that lost its source shows "lost connection"
    // here, while `detection` still says "paused".
    json_string(j, "state", !running ? "not running" : lost ? "lost connection" : paused ? "paused" : "active");
    json_bool(j, "running", running);
    json_bool(j, "connected", running && !lost);
    json_string(j, "detection", paused ? "paused" : "on");
    // A camera that is not running reports 0, whatever rate its metrics still hold.
    json_int(j, "frame_rate", running ? (long long)m->frame_rate.load() : 0LL);
    // Microseconds become whole seconds: 2500000 gives 2. A value of 0 means no frame yet and is
    // shown as null, not as a time.
    long long last_us = m->last_frame_us.load();
    if (last_us > 0)
        json_int(j, "last_frame", last_us / 1000000);
    else
        json_null(j, "last_frame");
    const int port = c->conf.stream_port;
    if (port > 0) {
        const bool tls = c->conf.tls_enabled;
        const bool login = c->conf.stream_auth_method != 0;
        std::string url = (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
        json_object_begin(j, "stream");
        json_int(j, "port", port);
        json_bool(j, "tls", tls);
        json_bool(j, "login", login);
        // Must be written before the token is added to `url` below, so that this member stays free
        // of it.
        json_string(j, "url", url.c_str());
        // The page's own address of the pictures: its session's token stands for the
        // stream's login, which the page does not know.
        if (login && stream_token)
            url += std::string("?token=") + stream_token;
        // Null when the stream wants a login and there is no token: the page could not open the
        // address.
        json_string(j, "page_url", !login || stream_token ? url.c_str() : nullptr);
        json_object_end(j);
    } else {
        json_null(j, "stream");
    }
    json_object_end(j);
}

void api_cameras(const api_call& call, api_answer* out)
{
    context** list = call.rq.list;
    const std::string host = request_host(call.rq.text);
    json_out j;
    json_object_begin(&j);
    json_array_begin(&j, "cameras");
    // The same start and numbering as in camera_of, so each id listed here is the one that
    // /cameras/N takes.
    const int first = list[1] ? 1 : 0;
    for (int i = first; list[i]; i++)
        camera_json(&j, list, list[i], i ? i : 1, host, call.rq.stream_token);
    json_array_end(&j);
    json_object_end(&j);
    json_answer(out, 200, j);
}

// On null the 404 is already in `out`, and the caller only has to return.
context* find_camera(const api_call& call, api_answer* out)
{
    context* c = camera_of(call.rq.list, call.ids[0]);
    if (!c)
        error(out, 404, "there is no camera " + std::to_string(call.ids[0]));
    return c;
}

void api_camera(const api_call& call, api_answer* out)
{
    context* c = find_camera(call, out);
    if (!c)
        return;
    json_out j;
    camera_json(&j, call.rq.list, c, (int)call.ids[0], request_host(call.rq.text),
                call.rq.stream_token);
    json_answer(out, 200, j);
}

// pause, resume, snapshot, makemovie
void action_answer(const api_call& call, api_answer* out, const char* action, int status)
{
    // Not tested for null: the callers come here only after find_camera found this same id. The
    // two states are read after the request was made, so they show what it has done so far.
    context* c = camera_of(call.rq.list, call.ids[0]);
    json_out j;
    json_object_begin(&j);
    json_int(&j, "camera", call.ids[0]);
    json_string(&j, "action", action);
    json_bool(&j, "running", c->running);
    json_string(&j, "detection", c->detect.pause ? "paused" : "on");
    json_object_end(&j);
    json_answer(out, status, j);
}

// The wait takes what camera_request_pause returned. Since it ends after a while in any case,
// `detection` in the answer tells whether the pause was really carried out, and a client should
// read it rather than rely on the 200.
void api_pause(const api_call& call, api_answer* out)
{
    if (context* c = find_camera(call, out)) {
        // carried out at the camera's next turn; the answer waits for it (a while at most)
        camera_requests_wait(c, camera_request_pause(c, 1));
        action_answer(call, out, "pause", 200);
    }
}

// The same path as api_pause with the flag 0, so the same holds for its `detection`.
void api_resume(const api_call& call, api_answer* out)
{
    if (context* c = find_camera(call, out)) {
        camera_requests_wait(c, camera_request_pause(c, 0));
        action_answer(call, out, "resume", 200);
    }
}

// Only asks for the picture and does not wait for it, hence 202: the file may not exist yet when
// the client reads the answer.
void api_snapshot(const api_call& call, api_answer* out)
{
    if (context* c = find_camera(call, out)) {
        camera_request_snapshot(c);
        action_answer(call, out, "snapshot", 202);
    }
}

// Answers 202 for the same reason as api_snapshot.
void api_makemovie(const api_call& call, api_answer* out)
{
    if (context* c = find_camera(call, out)) {
        camera_request_makemovie(c);
        action_answer(call, out, "makemovie", 202);
    }
}

// ---- events ----

// The answer for a read of the index that did not give its rows.
void index_error(api_answer* out, int rc, const std::string& why, const std::string& missing)
{
    // `missing` is used for a row that is not there, `why` for other failures. These last are
    // treated as passing: they give 503 and ask the client to come back after 5 seconds.
    if (rc == INDEX_QUERY_OFF)
        error(out, 404, "the event index is off: set event_index on");
    else if (rc == INDEX_QUERY_NOT_FOUND)
        error(out, 404, missing);
    else
        error(out, 503, why.empty() ? "the event index cannot be read now" : why, "Retry-After: 5\r\n");
}

std::string event_path(long long id) { return std::string(PREFIX) + "/events/" + std::to_string(id); }

// A negative value stands for "none" in the index rows and becomes null; 0 is a value and is
// written as a number.
void opt_member(json_out* j, const char* key, long long v)
{
    if (v >= 0)
        json_int(j, key, v);
    else
        json_null(j, key);
}

// Writes into an object that the caller has opened and will close, so api_event can add the files
// to the same object.
void event_members(json_out* j, const index_event_row& e)
{
    json_int(j, "id", e.id);
    json_int(j, "camera", e.camera);
    json_int(j, "event_nr", e.event_nr);
    json_int(j, "start", e.start_time);
    opt_member(j, "end", e.end_time);
    json_int(j, "diffs", e.diffs);
    json_object_begin(j, "box");
    json_int(j, "x", e.minx);
    json_int(j, "y", e.miny);
    // Corners 100 and 260 give a width of 160. Corners that are equal or the wrong way round give
    // 0, never a negative size.
    json_int(j, "width", e.maxx > e.minx ? e.maxx - e.minx : 0);
    json_int(j, "height", e.maxy > e.miny ? e.maxy - e.miny : 0);
    json_object_end(j);
    opt_member(j, "best_time", e.best_time);
    // The id only decides whether there is a link. The link names the event, not the file, and
    // event_file looks the file up again when it is fetched.
    json_string(j, "picture", e.picture_id >= 0 ? (event_path(e.id) + "/picture").c_str() : nullptr);
    json_string(j, "movie", e.movie_id >= 0 ? (event_path(e.id) + "/movie").c_str() : nullptr);
}

// A number parameter within [min, max]; false (and the answer set) when it is not one.
bool number_param(const std::string& name, const std::string& v, long long min, long long max,
                  long long* out, api_answer* answer)
{
    long long n = 0;
    // The same limit of 18 digits as in parse_id, so the sum cannot overflow before it is compared
    // with the range. A sign, a space or an empty text is refused, and `out` is then left as it
    // was.
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v)
        ok = ok && c >= '0' && c <= '9';
    if (ok) {
        for (char c : v)
            n = n * 10 + (c - '0');
        ok = n >= min && n <= max;
    }
    if (!ok) {
        error(answer, 400, "bad " + name + " '" + shown(v) + "': " + name + " is a number from " +
                               std::to_string(min) + " to " + std::to_string(max));
        return false;
    }
    *out = n;
    return true;
}

// GET /events?camera=N&from=T&to=T&limit=L&before=CURSOR
void api_events(const api_call& call, api_answer* out)
{
    index_event_query q;
    q.limit = API_PAGE_DEFAULT;
    bool has_from = false, has_to = false;
    // Walks the pairs between the "&" signs. Empty ones, as in "limit=5&&camera=1", are skipped,
    // and of a name given twice the last one counts. The values are not decoded, which numbers and
    // a dot do not need.
    for (size_t at = 0; at < call.query.size();) {
        size_t amp = call.query.find('&', at);
        if (amp == std::string::npos)
            amp = call.query.size();
        std::string pair = call.query.substr(at, amp - at);
        at = amp + 1;
        if (pair.empty())
            continue;
        // Without "=" the whole pair is the name and the value is empty, which number_param then
        // refuses.
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        long long n;
        if (name == "camera") {
            if (!number_param(name, value, 0, INT_MAX, &n, out))
                return;
            q.camera = (int)n;
        } else if (name == "from" || name == "to") {
            // 0 is a valid time, so has_from and has_to record that a bound was given, for the
            // order check and for the next page's address.
            if (!number_param(name, value, 0, LLONG_MAX / 2, &n, out))
                return;
            (name == "from" ? q.from : q.to) = n;
            (name == "from" ? has_from : has_to) = true;
        } else if (name == "limit") {
            if (!number_param(name, value, 1, API_PAGE_MAX, &n, out))
                return;
            q.limit = (int)n;
        } else if (name == "before") {
            // The cursor is the start time and the id of the last event shown: "1700000000.42"
            // gives after_start 1700000000 and after_id 42. The id is needed because several
            // events may start in the same second. The error below replaces the one number_param
            // has set, since the client got the cursor from us and did not write it.
            size_t dot = value.find('.');
            if (dot == std::string::npos ||
                !number_param("before", value.substr(0, dot), 0, LLONG_MAX / 2, &q.after_start, out) ||
                !number_param("before", value.substr(dot + 1), 1, LLONG_MAX / 2, &q.after_id, out)) {
                error(out, 400, "bad before '" + shown(value) +
                                    "': use the 'next' address of the page before");
                return;
            }
        } else {
            error(out, 400, "unknown parameter '" + shown(name) +
                                "': the events take camera, from, to, limit and before");
            return;
        }
    }
    // Equal times are refused as well, not answered with an empty page.
    if (has_from && has_to && q.from >= q.to) {
        error(out, 400, "from must come before to");
        return;
    }
    index_event_query ask = q;
    ask.limit = q.limit + 1; // one more tells whether another page follows
    std::vector<index_event_row> rows;
    std::string why;
    int rc = index_events(ask, &rows, &why);
    if (rc != INDEX_QUERY_OK) {
        index_error(out, rc, why, "");
        return;
    }
    // With a limit of 50, 51 rows are asked for: 51 back means that more follow and the last is
    // dropped; 50 back means that this page is the last.
    const bool more = rows.size() > (size_t)q.limit;
    if (more)
        rows.resize((size_t)q.limit);
    json_out j;
    json_object_begin(&j);
    json_array_begin(&j, "events");
    for (const index_event_row& e : rows) {
        json_object_begin(&j);
        event_members(&j, e);
        json_object_end(&j);
    }
    json_array_end(&j);
    if (more) {
        // The address repeats the filters and the limit, so that following it keeps the same
        // selection. Its cursor is the last row kept, not the dropped one, which has yet to be
        // shown. There is such a row: the limit is at least 1.
        std::string next = std::string(PREFIX) + "/events?";
        if (q.camera >= 0)
            next += "camera=" + std::to_string(q.camera) + "&";
        if (has_from)
            next += "from=" + std::to_string(q.from) + "&";
        if (has_to)
            next += "to=" + std::to_string(q.to) + "&";
        next += "limit=" + std::to_string(q.limit) + "&before=" +
                std::to_string(rows.back().start_time) + "." + std::to_string(rows.back().id);
        json_string(&j, "next", next.c_str());
    } else {
        json_null(&j, "next");
    }
    json_object_end(&j);
    json_answer(out, 200, j);
}

// A type without a case here is still listed, as a plain "file".
const char* type_name(int type)
{
    switch (type) {
    case FILETYPE_PICTURE: return "picture";
    case FILETYPE_SNAPSHOT: return "snapshot";
    case FILETYPE_DEBUG_PICTURE: return "debug picture";
    case FILETYPE_MOVIE: return "movie";
    case FILETYPE_DEBUG_MOVIE: return "debug movie";
    case FILETYPE_TIMELAPSE: return "timelapse";
    }
    return "file";
}

// The target_dir of the list that `path` lies below, and where its part below starts;
// none when it lies below none.
const char* top_of(context** list, const std::string& path, size_t* rel)
{
    // The first match in list order wins, and list[0] is asked first. With /srv for the main
    // configuration and /srv/door for a camera, /srv/door/a.jpg is found below /srv, and its part
    // below is door/a.jpg. `rel` is set only when a folder is returned.
    for (int i = 0; list[i]; i++) {
        const char* top = target_dir_of(list[i]);
        size_t r = below_relative_start(path, top);
        if (r != std::string::npos) {
            *rel = r;
            return top;
        }
    }
    return nullptr;
}

// The name a file is shown by: its path below its target_dir, or its own name.
std::string file_name(context** list, const std::string& path)
{
    size_t rel;
    if (top_of(list, path, &rel))
        return path.substr(rel);
    // A file outside every target_dir is shown by its last part only, so that the answer does not
    // tell the folders it lies in.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void api_event(const api_call& call, api_answer* out)
{
    index_event_row e;
    std::vector<index_file_row> files;
    std::string why;
    // One row more than is listed, as in api_events: it shows that the list was cut and is dropped
    // again below.
    int rc = index_event(call.ids[0], &e, &files, &why, API_EVENT_FILES_MAX + 1);
    if (rc != INDEX_QUERY_OK) {
        index_error(out, rc, why, "there is no event " + std::to_string(call.ids[0]) + " in the index");
        return;
    }
    const bool cut = files.size() > (size_t)API_EVENT_FILES_MAX;
    if (cut)
        files.resize(API_EVENT_FILES_MAX);
    json_out j;
    json_object_begin(&j);
    event_members(&j, e);
    json_bool(&j, "files_cut", cut); // more files than listed
    json_array_begin(&j, "files");
    for (const index_file_row& f : files) {
        json_object_begin(&j);
        json_int(&j, "id", f.id);
        json_string(&j, "type", type_name(f.type));
        json_string(&j, "name", file_name(call.rq.list, f.path).c_str());
        json_int(&j, "size", f.size);
        json_int(&j, "created", f.created);
        opt_member(&j, "closed", f.closed);
        json_string(&j, "url", (std::string(PREFIX) + "/files/" + std::to_string(f.id)).c_str());
        json_object_end(&j);
    }
    json_array_end(&j);
    json_object_end(&j);
    json_answer(out, 200, j);
}

// ---- files ----

const char* content_type(const std::string& path)
{
    static const struct {
        const char* ext;
        const char* type;
    } types[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"ppm", "image/x-portable-pixmap"},
        {"mp4", "video/mp4"},        {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
        {"mov", "video/quicktime"},  {"ogg", "video/ogg"},       {"flv", "video/x-flv"},
        {"swf", "application/x-shockwave-flash"},
    };
    // The dot must come after the last slash, or a folder's name would decide: "a.mp4/clip" has no
    // extension. Case does not matter, so "CLIP.MP4" is video/mp4.
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        for (const auto& t : types)
            if (strcasecmp(path.c_str() + dot + 1, t.ext) == 0)
                return t.type;
    return "application/octet-stream";
}

// A name that may stand in a Content-Disposition header as it is.
bool plain_name(const std::string& name)
{
    // A quote or a line break would end the value or the header early. A name with such a
    // character, or with a space, is still served, only without the Content-Disposition header.
    if (name.empty() || name.size() > 200)
        return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && !strchr("._-", c))
            return false;
    return true;
}

// The file of the index row `f` (`what` names it for the messages), from below its
// target_dir, whole or the range the request asks for.
void serve_file(const api_call& call, const index_file_row& f, const std::string& what,
                api_answer* out)
{
    // The steps build on each other: find the target_dir, open the file below it, check what was
    // opened, work out the range, then hand the descriptor to the answer. An error leaves
    // out->body without a file.
    size_t rel;
    const char* top = top_of(call.rq.list, f.path, &rel);
    if (!top) {
        error(out, 404, what + " lies outside every target_dir and is not served");
        return;
    }
    const std::string name = f.path.substr(rel);
    const char* leaf;
    int fd = -1;
    int dfd = below_open_parent(top, f.path.c_str(), false, &leaf);
    if (dfd >= 0) {
        // The last part is opened relative to its folder. O_NOFOLLOW makes a link there fail with
        // ELOOP. O_NONBLOCK keeps the open of a named pipe from waiting for a writer, which would
        // hold up every connection of the one server thread; the check for a regular file refuses
        // the pipe afterwards. O_CLOEXEC keeps the descriptor out of programs the daemon starts.
        fd = openat(dfd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // close may change errno, and the messages below are chosen by the error of openat.
        int err = errno;
        close(dfd);
        errno = err;
    }
    http_file_body body;
    // From here `body` owns the descriptor, so each early return below closes it.
    body.fd = fd;
    struct stat st;
    // fstat looks at the opened file, not at the path again, so what is checked is what will be
    // sent even if the name is given to another file meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // With an open descriptor the file is of the wrong kind or fstat failed, and errno is not
        // consulted; the other branches are for a failed open.
        if (fd >= 0)
            error(out, 404, what + " (" + name + ") is not a file");
        else if (errno == ENOENT || errno == ENOTDIR)
            error(out, 404, what + " (" + name + ") is no longer on disk");
        else if (errno == ELOOP)
            error(out, 404, what + " (" + name + ") is a link, which is not followed");
        else
            error(out, 500, what + " (" + name + ") cannot be read: " + strerror(errno));
        return;
    }
    const long long size = (long long)st.st_size;
    size_t rlen = 0;
    const char* range = http_header(call.rq.text, "Range", &rlen);
    // Starts as the whole file. For an empty file `last` is -1, which gives a length of 0 and an
    // end of 0 below.
    long long first = 0, last = size - 1;
    http_range_result r = http_range_parse(range, rlen, size, &first, &last);
    const char* type = content_type(f.path);
    std::string headers = "Accept-Ranges: bytes\r\n";
    size_t slash = name.rfind('/');
    // The header takes the file's own name, without the folders below the target_dir.
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (plain_name(base))
        headers += "Content-Disposition: inline; filename=\"" + base + "\"\r\n";
    if (r == HTTP_RANGE_UNSATISFIABLE) {
        error(out, 416, "the range " + shown(std::string(range, rlen)) + " lies past the end of " +
                            what + " (" + std::to_string(size) + " bytes)",
              "Accept-Ranges: bytes\r\nContent-Range: bytes */" + std::to_string(size) + "\r\n");
        return;
    }
    int status = 200;
    // Of a file of 1000 bytes, "bytes=200-299" gives first 200 and last 299, so Content-Range is
    // "bytes 200-299/1000", the length is 100, and the body runs from 200 to 300.
    if (r == HTTP_RANGE_PART) {
        status = 206;
        headers += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                   "/" + std::to_string(size) + "\r\n";
    } else {
        // Without a usable range the whole file goes out with 200, whatever the parse left in the
        // two.
        first = 0;
        last = size - 1;
    }
    out->head = head(status, type, last - first + 1, headers);
    body.pos = first;
    // `end` is one past the last byte, while `last` is the last byte itself.
    body.end = last + 1;
    // Hands over the descriptor; the local `body` is left with -1 and closes nothing when it goes
    // out of scope.
    out->body = std::move(body);
}

// The number is the index's own id of the file, as the `url` members of api_event give it.
void api_file(const api_call& call, api_answer* out)
{
    index_file_row f;
    std::string why;
    const std::string what = "file " + std::to_string(call.ids[0]);
    int rc = index_file(call.ids[0], &f, &why);
    if (rc != INDEX_QUERY_OK) {
        index_error(out, rc, why, "there is no " + what + " in the index");
        return;
    }
    serve_file(call, f, what, out);
}

// The picture or the movie of an event.
void event_file(const api_call& call, api_answer* out, bool movie)
{
    // Two reads of the index: the event gives the id of its picture or movie, and that id gives
    // the path. The event's list of files is not needed, hence the nullptr.
    index_event_row e;
    std::string why;
    const std::string event = "event " + std::to_string(call.ids[0]);
    int rc = index_event(call.ids[0], &e, nullptr, &why);
    if (rc != INDEX_QUERY_OK) {
        index_error(out, rc, why, "there is no " + event + " in the index");
        return;
    }
    const char* kind = movie ? "movie" : "picture";
    const long long id = movie ? e.movie_id : e.picture_id;
    if (id < 0) {
        error(out, 404, event + " has no " + kind);
        return;
    }
    index_file_row f;
    // An id whose file row is no longer in the index gives the same 404 as an event that never had
    // one.
    rc = index_file(id, &f, &why);
    if (rc != INDEX_QUERY_OK) {
        index_error(out, rc, why, event + " has no " + kind);
        return;
    }
    serve_file(call, f, std::string("the ") + kind + " of " + event, out);
}

void api_event_picture(const api_call& call, api_answer* out) { event_file(call, out, false); }
void api_event_movie(const api_call& call, api_answer* out) { event_file(call, out, true); }

// The index's state is reported here as part of a 200, so a client can learn why the event
// addresses fail. The reason is added only for "failed".
void api_root(const api_call&, api_answer* out)
{
    std::string path, why;
    index_status s = index_status_now(&path, &why, nullptr);
    json_out j;
    json_object_begin(&j);
    json_string(&j, "api", "v1");
    json_string(&j, "version", KESTAL_VERSION);
    json_string(&j, "event_index", s == INDEX_OFF       ? "off"
                                   : s == INDEX_OPENING ? "opening"
                                   : s == INDEX_READY   ? "on"
                                                        : "failed");
    if (s == INDEX_FAILED)
        json_string(&j, "event_index_error", why.c_str());
    json_object_end(&j);
    json_answer(out, 200, j);
}

// ---- the options ----

// The position in the list of the options of a request: 0 (the main configuration) for
// /options, the camera's for /cameras/N/options; -1 (answered) when there is no such
// camera.
int options_thread(const api_call& call, api_answer* out)
{
    if (call.ids[0] == 0)
        return 0;
    context* c = camera_of(call.rq.list, call.ids[0]);
    if (!c) {
        error(out, 404, "there is no camera " + std::to_string(call.ids[0]));
        return -1;
    }
    // A camera's number and its place in the list differ when there is one context: camera 1 is
    // then at position 0, so its options are the main configuration's. With more contexts, camera
    // 2 is at position 2.
    for (int i = 0; call.rq.list[i]; i++)
        if (call.rq.list[i] == c)
            return i;
    return -1;
}

// Whether row i is an option of list position t: the main configuration has every
// option, a camera's file those that are not process-wide.
bool option_of(int i, int t)
{
    // Rows of CONF_TYPE_THREAD are left out at every position, the main configuration's included.
    return config_type_of(&config_params[i]) != CONF_TYPE_THREAD &&
           (t == 0 || !config_params[i].main_thread);
}

// The help text of row i without its comment marks, and without the heading of the
// section that the first option of a section carries.
std::string help_text(int i)
{
    std::string out;
    const char* help = conf_help(i);
    // A heading ends in a "#" line and an empty line before the option's own text. Skipping 3
    // characters passes "#\n\n" and lands on the "#" that starts that text.
    if (const char* below = strstr(help, "#\n\n#"))
        help = below + 3;
    for (const char* line = help; *line;) {
        const char* nl = strchr(line, '\n');
        const size_t n = nl ? (size_t)(nl - line) : strlen(line);
        std::string l(line, n);
        // Keeps only comment lines with something to say: "#####" and "#  " are dropped. What
        // passes has at least two characters, so l[1] below exists.
        if (!l.empty() && l[0] == '#' && l.find_first_not_of("#") != std::string::npos &&
            l.find_first_not_of("# ") != std::string::npos) {
            // "# Text" and "#Text" both become "Text"; deeper indentation is kept. The lines are
            // joined with single spaces into one paragraph.
            l.erase(0, l[1] == ' ' ? 2 : 1);
            out += (out.empty() ? "" : " ") + l;
        }
        // Steps over the newline only when there is one, so that the last line stops at the end of
        // the text and not past it.
        line += n + (nl ? 1 : 0);
    }
    return out;
}

// Types without a case here are shown as "string".
const char* type_text(conf_type t)
{
    switch (t) {
    case CONF_TYPE_BOOL: return "bool";
    case CONF_TYPE_INT: return "int";
    case CONF_TYPE_WORD: return "word";
    default: return "string";
    }
}

void option_json(json_out* j, context** list, int i, int t)
{
    const config_param& row = config_params[i];
    const conf_type type = config_type_of(&row);
    json_object_begin(j);
    json_string(j, "name", row.param_name);
    json_string(j, "type", type_text(type));
    // A minimum and maximum that are both 0 mean that the row has no range, so none is reported.
    if (type == CONF_TYPE_INT && (row.min || row.max)) {
        json_int(j, "min", row.min);
        json_int(j, "max", row.max);
    }
    if (row.words) {
        json_array_begin(j, "words");
        for (const char* const* w = row.words; *w; w++)
            json_string(j, nullptr, *w);
        json_array_end(j);
    }
    // Room for conf_value_text to build the value in; it must stay in place until json_string has
    // read the text.
    char buf[4096 + 64];
    json_string(j, "value", conf_value_text(list, i, t, buf, sizeof(buf)));
    // A secret's default is no secret, but it is shown as the value is: masked when set.
    json_string(j, "default", row.def.value && (row.flags & CONF_SECRET) ? CONF_MASK : row.def.value);
    json_string(j, "default_meaning", row.def.meaning);
    json_string(j, "help", help_text(i).c_str());
    json_bool(j, "secret", (row.flags & CONF_SECRET) != 0);
    json_bool(j, "restart", (row.flags & CONF_RESTART) != 0);
    json_bool(j, "process", row.main_thread != 0);
    json_bool(j, "needs_login", (row.flags & CONF_NEEDS_LOGIN) != 0);
    // Tells a client beforehand what it may change. The refusal itself comes from
    // webcontrol_option_set, which api_option_set turns into a 403.
    json_bool(j, "changeable", !(row.flags & CONF_NEEDS_LOGIN) || webcontrol_has_auth);
    json_object_end(j);
}

// Serves /options and /cameras/N/options alike. `thread` is the position in the list, not the
// camera's number: for a lone camera, /cameras/1/options says 0.
void api_options(const api_call& call, api_answer* out)
{
    const int t = options_thread(call, out);
    if (t < 0)
        return;
    json_out j;
    json_object_begin(&j);
    json_int(&j, "thread", t);
    json_array_begin(&j, "options");
    for (int i = 0; config_params[i].param_name; i++)
        if (option_of(i, t))
            option_json(&j, call.rq.list, i, t);
    json_array_end(&j);
    json_object_end(&j);
    json_answer(out, 200, j);
}

// Sets one option from the form "name=...&value=..." through the same checks as the
// configuration file and the control's config/set, so the messages are theirs.
void api_option_set(const api_call& call, api_answer* out)
{
    const int t = options_thread(call, out);
    if (t < 0)
        return;
    // A request without a body is treated as an empty form and gets the 400 below.
    const char* body = call.rq.body ? call.rq.body : "";
    std::string name, value;
    if (!http_form_value(body, strlen(body), "name", &name) || name.empty()) {
        error(out, 400, "the form names no option: send name=OPTION&value=VALUE");
        return;
    }
    // The result is not looked at: a form without "value" passes an empty text on, and
    // webcontrol_option_set decides whether the option takes it.
    http_form_value(body, strlen(body), "value", &value);
    int i = conf_find(name.c_str());
    // The name must be spelled exactly as in the table, even if conf_find gives a row for another
    // spelling. A process-wide option asked for through a camera counts as not found.
    if (i < 0 || !option_of(i, t) || strcmp(config_params[i].param_name, name.c_str()) != 0) {
        error(out, 404, "there is no option " + shown(name) +
                            (t ? " in a camera's configuration" : ""));
        return;
    }
    std::string set, msg;
    // `set` receives the text that the answer reports as the new value, and `msg` the reason when
    // the option is not set.
    const int done = webcontrol_option_set(call.rq.list, (unsigned short)t, i, value, &set, &msg);
    if (done == WEB_OPTION_NEEDS_LOGIN) {
        error(out, 403, msg);
        return;
    }
    if (done != WEB_OPTION_SET) {
        error(out, 400, msg);
        return;
    }
    // Only chooses the wording and the `restart` member; the value has been set by now in both
    // cases.
    const bool restart = (config_params[i].flags & CONF_RESTART) != 0;
    json_out j;
    json_object_begin(&j);
    json_string(&j, "name", config_params[i].param_name);
    json_string(&j, "value", set.c_str());
    json_bool(&j, "restart", restart);
    json_string(&j, "message",
                restart ? "set: it takes effect at the next restart, and lasts past it once the "
                          "configuration is written"
                        : "set: it takes effect now, and lasts past a restart once the "
                          "configuration is written");
    json_object_end(&j);
    json_answer(out, 200, j);
}

// Writes the configuration files, as the control's config/write does.
void api_options_write(const api_call& call, api_answer* out)
{
    conf_print(call.rq.list);
    json_out j;
    json_object_begin(&j);
    json_string(&j, "message", "the configuration files are written");
    json_object_end(&j);
    json_answer(out, 200, j);
}

// ---- the routes ----

// A path below /api/v1 ('#' a number) with its one method.
struct api_route {
    // Without slashes at either end, because the request's path is stripped of them before it is
    // compared.
    const char* pattern;
    const char* method;
    void (*handler)(const api_call&, api_answer*);
    // Must be set in every row whose pattern has a "#": the message for a bad number makes a
    // string of it, which a null pointer would break.
    const char* id_name; // what the numbers name, for the messages
};

// A path may stand here once per method, as "options" does; the first row that fits both path and
// method is used. The numbers reach the handler through `ids`, which has room for two.
const api_route routes[] = {
    {"", "GET", api_root, nullptr},
    {"cameras", "GET", api_cameras, nullptr},
    {"cameras/#", "GET", api_camera, "camera"},
    {"cameras/#/pause", "POST", api_pause, "camera"},
    {"cameras/#/resume", "POST", api_resume, "camera"},
    {"cameras/#/snapshot", "POST", api_snapshot, "camera"},
    {"cameras/#/makemovie", "POST", api_makemovie, "camera"},
    {"events", "GET", api_events, nullptr},
    {"events/#", "GET", api_event, "event"},
    {"events/#/picture", "GET", api_event_picture, "event"},
    {"events/#/movie", "GET", api_event_movie, "event"},
    {"files/#", "GET", api_file, "file"},
    {"options", "GET", api_options, nullptr},
    {"options", "POST", api_option_set, nullptr},
    {"options/write", "POST", api_options_write, nullptr},
    {"cameras/#/options", "GET", api_options, "camera"},
    {"cameras/#/options", "POST", api_option_set, "camera"},
};

// "cameras/2" gives "cameras" and "2", and an empty path gives no segments, which is how the root
// route matches. A double slash inside leaves an empty segment: "a//b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Whether the segments match the pattern ('#' stands for any segment).
bool matches(const std::vector<std::string>& parts, const char* pattern)
{
    // Since "#" takes any text, "cameras/x" still finds its route, and the client gets a 400 about
    // the number instead of a 404 about the path.
    std::vector<std::string> want = split(pattern);
    if (want.size() != parts.size())
        return false;
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] != "#" && want[i] != parts[i])
            return false;
    return true;
}

} // namespace

// Closes the file held so far before taking over the other's, and sets the other's descriptor to
// -1 so that only one of the two closes it. Without the test for itself, reset would close the
// very file to be kept.
http_file_body& http_file_body::operator=(http_file_body&& o) noexcept
{
    if (this != &o) {
        reset();
        fd = o.fd;
        pos = o.pos;
        end = o.end;
        o.fd = -1;
    }
    return *this;
}

// Closes the file too when an answer is dropped before all of it was sent.
http_file_body::~http_file_body() { reset(); }

// May be called again at any time: after the close, fd is -1, so a number that the system has
// since given to another file is not closed by mistake.
void http_file_body::reset()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    pos = end = 0;
}

// The character after "/api" must end the name: "/api", "/api/v1" and "/api?x" belong here,
// "/apis" does not. Other versions such as "/api/v2" are taken as well, so that
// webcontrol_api_answer can refuse them in JSON.
bool webcontrol_is_api(const char* url)
{
    return strncmp(url, "/api", 4) == 0 && (url[4] == '\0' || url[4] == '/' || url[4] == '?');
}

std::string webcontrol_api_json(int status, const json_out& j, const std::string& headers)
{
    // The 1 added to the length is the newline that follows the JSON text.
    return head(status, "application/json", (long long)j.text.size() + 1, headers) + j.text + "\n";
}

std::string webcontrol_api_error(int status, const std::string& message, const std::string& headers)
{
    // The status is repeated in the body, so a client that keeps only the JSON still has it.
    json_out j;
    json_object_begin(&j);
    json_int(&j, "status", status);
    json_string(&j, "error", message.c_str());
    json_object_end(&j);
    return head(status, "application/json", (long long)j.text.size() + 1, headers) + j.text + "\n";
}

void webcontrol_api_answer(const api_request& rq, api_answer* out)
{
    // `out` may hold an earlier answer; this also closes a file left in it.
    out->head.clear();
    out->body.reset();
    std::string url = rq.url;
    std::string query;
    // The query is cut off first, so that it never becomes part of a path segment.
    size_t q = url.find('?');
    if (q != std::string::npos) {
        query = url.substr(q + 1);
        url.resize(q);
    }
    const size_t plen = strlen(PREFIX);
    // The character after the prefix must be a slash, or "/api/v10" would pass as version 1.
    if (url.compare(0, plen, PREFIX) != 0 || (url.size() > plen && url[plen] != '/')) {
        error(out, 404, "there is no " + shown(url) + ": the API is under " + PREFIX + "/");
        return;
    }
    std::string rest = url.substr(plen);
    // Slashes at both ends are dropped, so "/api/v1/cameras/" means "cameras" and "/api/v1/" is
    // the root.
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    const std::vector<std::string> parts = split(rest);
    // A path may have a route per method; another method is told the ones it takes.
    std::string allow;
    // Gathers the methods this path takes other than the request's own: DELETE on "options" gives
    // "GET, POST". It is used only when the loop below finds no route.
    for (const api_route& route : routes)
        if (matches(parts, route.pattern) && strcmp(rq.method, route.method) != 0 &&
            allow.find(route.method) == std::string::npos)
            allow += (allow.empty() ? "" : ", ") + std::string(route.method);
    for (const api_route& route : routes) {
        if (!matches(parts, route.pattern) || strcmp(rq.method, route.method) != 0)
            continue;
        size_t content_length = 0;
        const char* cl = http_header(rq.text, "Content-Length", &content_length);
        // content_length is the length of the header's text, not its value: more than 18
        // characters are refused before atoll, which could not hold every longer number. The check
        // comes after the route is found, so an unknown path gets its 404 whatever its body.
        if (cl && (content_length > 18 || atoll(std::string(cl, content_length).c_str()) > API_BODY_MAX)) {
            error(out, 413, "the request body is larger than " + std::to_string(API_BODY_MAX) + " bytes");
            return;
        }
        // Without this every handler would have to test the list for null. The root is refused
        // too, though it does not read the list, while unknown paths and wrong methods still get
        // their 404 and 405 during a restart.
        if (!rq.list) {
            error(out, 503, "kestal is restarting: try again in a few seconds", "Retry-After: 5\r\n");
            return;
        }
        api_call call{rq, query};
        std::vector<std::string> pat = split(route.pattern);
        // Pattern and path have equally many segments, because matches compared the counts, so
        // parts[i] exists. `n` counts the numbers found and stops at the two that `ids` can hold.
        for (size_t i = 0, n = 0; i < pat.size() && n < 2; i++) {
            if (pat[i] != "#")
                continue;
            if (!parse_id(parts[i], &call.ids[n]) || call.ids[n] == 0) {
                // This `n` is the word for the message and hides the counter of the loop; the
                // function returns before the counter is needed again.
                const std::string n = route.id_name;
                error(out, 400, "bad " + n + " id '" + shown(parts[i]) + "': " +
                                    (n == "event" ? "an " : "a ") + n +
                                    " is named by its number, from 1");
                return;
            }
            n++;
        }
        route.handler(call, out);
        return;
    }
    // The path exists but not for this method, so the answer is 405 and the Allow header names the
    // methods that work.
    if (!allow.empty()) {
        error(out, 405, std::string(rq.method) + " is not taken here: " + url + " takes " + allow,
              "Allow: " + allow + "\r\n");
        return;
    }
    error(out, 404, "there is no " + shown(url) + " in the API");
}
