// webhttpd_ui: the web page of webcontrol_page, under /ui/ on the control port: plain
// HTML, CSS and JavaScript modules from src/http/ui, built into the binary (the
// generated table ui_files, made by cmake/embed_ui.cmake), so that the page needs no
// files beside the daemon, no build step on the user's machine and nothing fetched
// from elsewhere. The page itself holds no data: it asks the JSON API
// (webhttpd_api.h) for everything, behind the login, so its files are served without
// one and the page shows its own login form. The server (webhttpd.cpp) checks the
// Host first.
#pragma once

#include <cstddef>
#include <string>

// One file of the page; the table ends with a row whose path is none.
struct ui_file {
    const char* path; // below /ui/, "index.html"
    const char* type; // its Content-Type
    const unsigned char* data;
    size_t size;
};
extern const ui_file ui_files[];

// True for /ui and every path below it.
bool webcontrol_is_ui(const char* url);

// The whole answer to a GET of `url` below /ui: the file (/ui/ is index.html), a
// redirection from /ui to /ui/, or 404.
std::string webcontrol_ui_answer(const char* url);
