#include "core/mystrftime.h"

#include <string.h>

#include "core/kestal.h"

// Placeholder: plain strftime until the daemon's own specifiers land.
size_t mystrftime(const context*, char* s, size_t max, const char* userformat,
                  const struct tm* tm, const char*, int)
{
    if (!userformat) {
        if (max)
            s[0] = '\0';
        return 0;
    }
    return strftime(s, max, userformat, tm);
}
