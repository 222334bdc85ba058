// logger: the one logging call of the daemon, used by every thread. Lines go to syslog
// and standard error, or to the log file, with the caller's camera number, level and
// type; each line is at most 1023 characters and a newline. When standard error is the
// systemd journal's stream, lines go there alone, with their level as the priority.
#pragma once

#include <cstdarg>
#include <cstdio>

// Levels; the level is also the syslog priority.
enum { EMG = 0, ALR, CRT, ERR, WRN, NTC, INF, DBG, ALL };
// Message types. TYPE_ALL (9) lets every type through as a setting.
enum { TYPE_COR = 1, TYPE_STR, TYPE_ENC, TYPE_NET, TYPE_DBL, TYPE_EVT, TYPE_TRK, TYPE_VID, TYPE_ALL };
#define TYPE_DEFAULT TYPE_ALL

enum { LOG_TO_FILE = 0, LOG_TO_SYSLOG = 1 };

enum { SHOW_ERRNO = 1, NO_ERRNO = 0 };

constexpr int LOG_LINE_MAX = 1024;

void kestal_log(int level, unsigned int type, int errno_flag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void set_log_level(unsigned int level);
// The highest level logged now (EMG .. ALL), as set_log_level set it (NTC until then).
unsigned int log_level_in_force();
void set_log_type(unsigned int type);
void set_log_mode(int mode);
// Opens `name` for appending and switches to file mode; the handle, or none (the mode
// then stays syslog).
FILE* set_logfile(const char* name);
// The type whose abbreviation matches the first three characters (any case), or 0.
unsigned int get_log_type(const char* name);
const char* get_log_type_str(unsigned int type);
const char* get_log_level_str(unsigned int level);

// Formats one line as the logger would (without newline) into buf[LOG_LINE_MAX]; used
// by kestal_log and by the tests. `stamp` adds the file mode's time stamp.
void log_format_line(char* buf, int threadnr, int level, unsigned int type, bool stamp,
                     int saved_errno, int errno_flag, const char* fmt, va_list ap);

// Whether descriptor `fd` is the journal stream that `journal_stream` (the value of
// JOURNAL_STREAM, "DEVICE:INODE", or null) names.
bool log_stream_is_journal(const char* journal_stream, int fd);

// Creates the key of the calling thread's camera number (before any thread starts) and
// deletes it (after the last has ended); until it exists every thread is number 0.
void kestal_threadnr_key_create();
void kestal_threadnr_key_delete();
// Camera number of the calling thread for log lines and %t (0 when never set).
int kestal_threadnr();
// Stores the calling thread's camera number.
void kestal_set_threadnr(int nr);
