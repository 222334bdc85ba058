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

// Appends `value` to out[n] (keeping the terminator) quoted for /bin/sh when it holds a
// character outside [A-Za-z0-9/._+,:=@-]; the length of the result.
size_t shell_quote_append(char* out, size_t len, size_t n, const char* value);
