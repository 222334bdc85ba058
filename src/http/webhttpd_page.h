// webhttpd_page: the web control's fixed texts and the framing of its answers, in the
// configured form (HTML or plain text); used by the server and the command tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// While it lives, the answer helpers of the calling thread append to *out instead of
// writing to the client: the server composes each answer in memory and sends it
// without blocking (webhttpd.cpp). Scopes nest.
struct webcontrol_capture {
    explicit webcontrol_capture(std::string* out);
    ~webcontrol_capture();
    webcontrol_capture(const webcontrol_capture&) = delete;
    webcontrol_capture& operator=(const webcontrol_capture&) = delete;
    std::string* prev;
};

// Bytes of an answer: appended to the capture of this thread, or written with
// write_nonblock. The bytes taken (short or -1 when the socket failed).
ssize_t webcontrol_write(int client_socket, const char* data, size_t len);

// Answer helpers, writing with webcontrol_write; a failed write is logged.
void send_template_ini_client(int client_socket, const char* template_);
void send_template(int client_socket, const char* res);
void send_template_end_client(int client_socket);
void send_template_ini_client_raw(int client_socket);
void send_template_raw(int client_socket, const char* res);
void response_client(int client_socket, const char* template_, const char* back);

// The fixed texts in the configured form (html 1: HTML, 0: plain text).
enum webcontrol_text {
    WEB_INI_TEMPLATE, WEB_SET_TEMPLATE, WEB_BAD_REQUEST, WEB_BAD_METHOD, WEB_REQUEST_AUTH,
    WEB_NOT_FOUND, WEB_NOT_VALID, WEB_NOT_VALID_COMMAND, WEB_NOT_VALID_SYNTAX, WEB_NOT_TRACK,
    WEB_TRACK_ERROR, WEB_ERROR_VALUE, WEB_FORBIDDEN,
};
const char* webcontrol_text(int which, int html);
