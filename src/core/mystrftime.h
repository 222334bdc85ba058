// mystrftime: expands the conversion specifiers of file names, commands, overlay texts
// and SQL statements. Called from every camera thread (file names, commands, texts) on
// the caller's own buffers; reads the context only.
#pragma once

#include <cstddef>
#include <time.h>

struct context;

// Expands `userformat` into s[max]; the characters written, or 0 when the result does
// not fit (or the format is none: s becomes empty).
size_t mystrftime(const context* cnt, char* s, size_t max, const char* userformat,
                  const struct tm* tm, const char* filename, int sqltype);

// As mystrftime, for a text that /bin/sh will read: the values that can carry text the
// daemon did not make itself (%f, the file name, and %C, the event text) are inserted
// single-quoted for the shell when they hold anything but plain path characters.
size_t mystrftime_shell(const context* cnt, char* s, size_t max, const char* userformat,
                        const struct tm* tm, const char* filename, int sqltype);

// Writes a text value into out[n] as it must stand in the expanded text (terminated);
// its length, or (size_t)-1 when it does not fit. The result goes through strftime, so a
// "%" meant literally must be doubled.
typedef size_t (*mystrftime_quote_fn)(char* out, size_t n, const char* value, void* arg);

// As mystrftime, with the text values (%f and %C) written by `quote`; 0 also when the
// result would have to be cut anywhere, so that a statement is never sent half-built.
size_t mystrftime_quoted(const context* cnt, char* s, size_t max, const char* userformat,
                         const struct tm* tm, const char* filename, int sqltype,
                         mystrftime_quote_fn quote, void* arg);

// Appends `value` to out[n] (keeping the terminator) quoted for /bin/sh when it holds a
// character outside [A-Za-z0-9/._+,:=@-]; the length of the result.
size_t shell_quote_append(char* out, size_t len, size_t n, const char* value);
