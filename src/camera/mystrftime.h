// mystrftime: expands the conversion specifiers of file names, commands, overlay texts
// and SQL statements. Called from every camera thread (file names, commands, texts) on
// the caller's own buffers; reads the context and the frame given only.
#pragma once

#include <cstddef>
#include <time.h>

struct context;
struct image_data;

// Expands `userformat` into s[max]; the characters written, or 0 when the result does
// not fit (or the format is none: s becomes empty). The values of a frame (%q, %D, %i,
// %J, %K, %L, %Q) are those of `frame`, the frame the text is about; with none they are 0.
size_t mystrftime(const context* cnt, const image_data* frame, char* s, size_t max,
                  const char* userformat, const struct tm* tm, const char* filename, int sqltype);

// The texts of a command that may come from outside the configuration file: the file
// name (%f) and the event text (%C, which the web control can set). They reach the
// shell as the environment entries "KESTAL_FILE=..." and "KESTAL_EVENT_TEXT=..."
// (present when the value is), and the expanded command refers to them.
struct shell_values {
    char file[4096 + 16];
    char event_text[4096 + 32];
    const char* entries[3]; // the entries that are set, null-terminated
};

// Failures of mystrftime_shell.
enum {
    MYSTRFTIME_TOO_LONG = -1,     // the command does not fit (it is never run cut short)
    MYSTRFTIME_NOT_A_NUMBER = -2, // a text that is not a number inside $((...)) or ${...}
};

// As mystrftime, for a command that /bin/sh will run: the length, or a failure above.
// A text value made only of the characters [A-Za-z0-9/._+,:=@-] is inserted as it is;
// any other stands as a reference to its environment entry, in the form that fits the
// quoting around the specifier: "${KESTAL_FILE}" in a bare word, ${KESTAL_FILE} inside
// double quotes, '"${KESTAL_FILE}"' inside single quotes. The shell never reads the
// contents of such a value as part of the command, whatever quotes stand around it.
// `values` receives the entries.
long mystrftime_shell(const context* cnt, const image_data* frame, char* s, size_t max,
                      const char* userformat, const struct tm* tm, const char* filename,
                      int sqltype, shell_values* values);

// Writes a text value into out[n] as it must stand in the expanded text (terminated);
// its length, or (size_t)-1 when it does not fit. The result goes through strftime, so a
// "%" meant literally must be doubled.
typedef size_t (*mystrftime_quote_fn)(char* out, size_t n, const char* value, void* arg);

// As mystrftime, with the text values (%f and %C) written by `quote`; 0 also when the
// result would have to be cut anywhere, so that a statement is never sent half-built.
size_t mystrftime_quoted(const context* cnt, const image_data* frame, char* s, size_t max,
                         const char* userformat, const struct tm* tm, const char* filename,
                         int sqltype, mystrftime_quote_fn quote, void* arg);
