// netcam_ftp: FTP cameras, one JPEG picture per request of the capture thread. An FTP
// camera is a file on an FTP server that the camera rewrites: one logged-in control
// connection is kept and every picture is fetched over a fresh passive data connection
// in binary mode. The FTP source (netcam_ftp_source) opens the login from the URL and
// logs in again after a failed picture. Every wait is bounded and gives way when the
// daemon finishes; a complaint that repeats picture after picture is logged a few
// times, then counted and summed up when the camera recovers (as for file cameras,
// netcam_file, which share those helpers).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>

#include "netcam/netcam_context.h"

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
// the FTP source's credentials (anonymous without); 0 or -1 (control connection closed).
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

// The source of ftp:// URLs; its private state is the ftp_context.
extern const capture_source netcam_ftp_source;
// The FTP client record of a camera whose source is the FTP source, else none.
ftp_context* netcam_ftp(netcam_context* netcam);

// One picture by FTP into `receiving`, handed over; 0 or -1.
int netcam_read_ftp_jpeg(netcam_context* netcam);

// ---- shared by the FTP and file sources ----

// Messages of a camera that keeps failing go to debug level (see ftp_context.quiet).
#define QUIET_LOG(quiet, level, errflag, ...) \
    kestal_log((quiet) ? DBG : (level), TYPE_NET, errflag, __VA_ARGS__)

// True when buf starts like a JPEG picture and has its end marker near its end: a file
// caught while it is being rewritten fails this.
bool netcam_jpeg_looks_complete(const char* buf, size_t len);
// Waits `ms` unless the camera is torn down first, or, with `any_end`, the daemon
// begins to finish.
void netcam_wait(netcam_context* netcam, int ms, bool any_end = true);
// The camera is torn down or the daemon finishes.
bool netcam_stopping(netcam_context* netcam);
// Completion time, frame-time average and the exchange of a complete picture.
void netcam_picture_done(netcam_context* netcam);
// A good picture after failures: the summary of what was not logged.
void netcam_failures_recovered(int* failures, int* quiet);
// Counts one more failed picture and logs it, in full for the first few of a row, then
// only as a summary now and then (`quiet` turns the source's messages to debug level).
void netcam_failures_count(int* failures, int* quiet);
