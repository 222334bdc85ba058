// webhttpd_api: the web control's JSON API under /api/v1/ (option webcontrol_api), for
// scripts and the web page: the cameras, the events of the event index (index/) with
// their files, the pictures and movies themselves (with byte ranges, so that a player
// can seek), and the actions pause, resume, snapshot and makemovie (POST only). The
// server (webhttpd.cpp) checks the Host, where a request comes from and the login as
// for every path, then hands the request here; the answer is composed in memory, and
// a file's bytes follow it from the file, written by the server's poll loop.
//
// Every error is JSON, {"status": N, "error": "what went wrong"}, with a status that
// says it: 400 a bad id or parameter, 401 no login, 403 another site, 404 nothing
// there (or the event index off), 405 another method, 413 a request too large, 416 a
// range past the end, 503 the daemon restarting or the index busy. Files are served
// only from below a target_dir, never through a link.
#pragma once

#include <string>

struct context;
struct json_out;

// The most events a page holds, and the number when a request does not say.
constexpr int API_PAGE_MAX = 500;
constexpr int API_PAGE_DEFAULT = 50;
// The most files listed with an event (the rest are said to be left out).
constexpr int API_EVENT_FILES_MAX = 1000;
// The largest request body taken (a form of the page: the login, an option's value of
// up to 4096 characters, each of which may come as %XX).
constexpr long long API_BODY_MAX = 16384;

// The bytes [pos, end) of an open file, that follow an answer's head; the descriptor
// is closed when the record goes.
struct http_file_body {
    int fd = -1;
    long long pos = 0, end = 0;
    http_file_body() = default;
    http_file_body(http_file_body&& o) noexcept { *this = std::move(o); }
    http_file_body& operator=(http_file_body&& o) noexcept;
    ~http_file_body();
    http_file_body(const http_file_body&) = delete;
    http_file_body& operator=(const http_file_body&) = delete;
    void reset();
};

// True for /api and every path below it.
bool webcontrol_is_api(const char* url);

struct api_request {
    const char* method;
    const char* url;
    const char* text; // the whole request as it came (its headers: Range, Host, Content-Length)
    context** list;   // cnt_list; none while the daemon reloads
    const char* body = "";              // the form of a POST, terminated
    const char* stream_token = nullptr; // the page's session: admits its pictures at a
                                        // stream with a login of its own
};

struct api_answer {
    std::string head; // status line, headers and, but for files, the body
    http_file_body body;
};

// Answers one request for an API path whose Host, origin and login the server
// checked. REQUIRES: the server's lock held (the contexts of the list are read and
// their request words written).
void webcontrol_api_answer(const api_request& rq, api_answer* out);

// A whole JSON error answer: `status`, {"status": status, "error": message}, and
// further header lines in `headers` (each ending in "\r\n").
std::string webcontrol_api_error(int status, const std::string& message,
                                 const std::string& headers = "");
// A whole JSON answer with the text of `j`.
std::string webcontrol_api_json(int status, const json_out& j, const std::string& headers = "");
