// netcam_ftp: FTP and file cameras, one JPEG picture per request of the capture thread.
// An FTP camera is a file on an FTP server that the camera rewrites: one logged-in
// control connection is kept and every picture is fetched over a fresh passive data
// connection in binary mode. A file camera is a local file that another program
// rewrites: the reader waits until its modification time changes and reads it whole.
//
// netcam_start (netcam.cpp) calls netcam_setup_ftp / netcam_setup_file, which install
// the readers as get_image; the capture thread calls netcam_ftp_file_failed after a
// failed picture. Every wait is bounded and gives way when the daemon finishes; a
// complaint that repeats picture after picture is logged a few times, then counted and
// summed up when the camera recovers.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>

#include "netcam/netcam_context.h"

struct url_t;

constexpr int FTP_BUF_SIZE = 1024;

struct ftp_context {
    char* path = nullptr;   // the file to fetch, relative to the login directory
    char* user = nullptr;   // credentials, or none (anonymous)
    char* passwd = nullptr;
    struct sockaddr_in ftp_address = {}; // the server's address and port
    int passive = 1;        // data connections are opened by the client (PASV)
    int control_file_desc = -1;
    int data_file_desc = -1;
    int state = 0, returnValue = 0; // not used
    char control_buffer[FTP_BUF_SIZE + 1] = {};
    int control_buffer_index = 0;  // start of the unparsed text
    int control_buffer_used = 0;   // bytes held
    int control_buffer_answer = 0; // offset behind the code of the last reply

    // Reply reader state: the code of an open multi-line reply ("123-"), whose end is
    // the line that starts with the same code; a line longer than the buffer is
    // dropped up to its end.
    int multiline_code = 0;
    int skip_line = 0;
    char reply_text[256] = {}; // the last final reply line, printable, for messages

    // Waits: one receive or connect waits at most timeout_ms; a whole reply at most
    // reply_timeout_ms; the transfer-complete reply at most close_timeout_ms.
    // `finish` (the camera's) and the process-wide terminating signal cut every wait
    // short.
    int timeout_ms = 5000;
    int reply_timeout_ms = 10000;
    int close_timeout_ms = 15000;
    const std::atomic<int>* finish = nullptr;

    // Consecutive failed pictures, for the bounded logging of repeated complaints;
    // `quiet` turns the messages of a failing camera down to debug level.
    int failures = 0;
    int quiet = 0;
};

ftp_context* ftp_new_context();
// Frees the strings (the password wiped first), closes both connections.
void ftp_free_context(ftp_context* ctxt);
// Connects to netcam->connect_host:connect_port (21 when 0) and logs in with
// netcam->ftp's credentials (anonymous without); 0 or -1 (control connection closed).
int ftp_connect(netcam_context* netcam);
// Sends "TYPE <type>"; 0 for a 2 reply, the reply digit negated otherwise, or the send
// failure. Every result other than 0 also closes the data connection.
int ftp_send_type(ftp_context* ctxt, char type);
// The first digit (1 to 5) of the next final reply on the control connection, or -1
// (no context, the connection closed, a receive error, a time-out or the daemon
// finishing; the control connection is then closed).
int ftp_get_response(ftp_context* ctxt);
// Opens a passive data connection and starts the transfer of `path`: the data
// descriptor (above 0), or 0 or less on failure.
int ftp_get_socket(ftp_context* ctxt);
// One receive of up to len bytes from the data connection: bytes read, 0 at the end of
// the transfer (which is then ended with ftp_close_connection), negative on error.
int ftp_read(ftp_context* ctxt, void* dest, int len);
// Ends a transfer: closes the data connection and waits up to 15 seconds for the
// transfer-complete reply; 0 (control connection kept on a 2 reply, closed on no
// reply) or -1 (another reply or an error; control connection closed).
int ftp_close_connection(ftp_context* ctxt);
// Closes the control connection (and any data connection).
void ftp_disconnect(ftp_context* ctxt);

// Readers installed as get_image; 0 or -1.
int netcam_read_ftp_jpeg(netcam_context* netcam);
int netcam_read_file_jpeg(netcam_context* netcam);

// Set-up of netcam_start for ftp:// and file:// URLs: builds the protocol record from
// the URL (and netcam_userpass), logs in for FTP with binary type, installs the
// reader. 0 or -1.
int netcam_setup_ftp(netcam_context* netcam, url_t* url, const char* userpass);
int netcam_setup_file(netcam_context* netcam, url_t* url);

// Called by the capture thread after a failed FTP or file picture: logs the failure
// (a bounded number of times), logs in again for FTP (binary type sent again) and
// pauses before the next attempt (5 seconds when the server is unreachable, else 1).
void netcam_ftp_file_failed(netcam_context* netcam);

// True when buf starts like a JPEG picture and has its end marker near its end: a file
// caught while it is being rewritten fails this.
bool netcam_jpeg_looks_complete(const char* buf, size_t len);
