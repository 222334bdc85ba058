// webhttpd_page: the web control's fixed texts and the framing of its answers, in the
// configured form (HTML or plain text); used by the server and the command tree.
#pragma once

// Answer helpers, writing with write_nonblock; a failed write is logged.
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
