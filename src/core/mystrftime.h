// mystrftime: expands the conversion specifiers of file names, commands, overlay texts
// and SQL statements.
#pragma once

#include <cstddef>
#include <time.h>

struct context;

// Expands `userformat` into s[max]; the characters written, or 0 when the result does
// not fit (or the format is none: s becomes empty).
size_t mystrftime(const context* cnt, char* s, size_t max, const char* userformat,
                  const struct tm* tm, const char* filename, int sqltype);
