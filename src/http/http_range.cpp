#include "http/http_range.h"

#include <strings.h>

#include <climits>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// A run of decimal digits at p (at most end) as a number; false when there is none or
// it does not fit.
bool number(const char*& p, const char* end, long long* out)
{
    const char* start = p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (v > (LLONG_MAX - (*p - '0')) / 10)
            return false;
        v = v * 10 + (*p - '0');
        p++;
    }
    *out = v;
    return p > start;
}

} // namespace

http_range_result http_range_parse(const char* value, size_t len, long long size,
                                   long long* first, long long* last)
{
    if (!value)
        return HTTP_RANGE_WHOLE;
    const char* p = value;
    const char* end = value + len;
    while (p < end && blank(*p))
        p++;
    while (end > p && blank(end[-1]))
        end--;
    if (end - p < 6 || strncasecmp(p, "bytes", 5) != 0)
        return HTTP_RANGE_WHOLE;
    p += 5;
    while (p < end && blank(*p))
        p++;
    if (p == end || *p != '=')
        return HTTP_RANGE_WHOLE;
    p++;
    while (p < end && blank(*p))
        p++;
    long long a = -1, b = -1;
    if (p < end && *p == '-') {
        // the last b bytes
        p++;
        if (!number(p, end, &b) || p != end)
            return HTTP_RANGE_WHOLE;
        if (b == 0 || size == 0)
            return HTTP_RANGE_UNSATISFIABLE;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return HTTP_RANGE_PART;
    }
    if (!number(p, end, &a) || p == end || *p != '-')
        return HTTP_RANGE_WHOLE;
    p++;
    if (p < end && !number(p, end, &b))
        return HTTP_RANGE_WHOLE;
    if (p != end || (b >= 0 && b < a))
        return HTTP_RANGE_WHOLE; // more than one range, or not a range
    if (a >= size)
        return HTTP_RANGE_UNSATISFIABLE;
    *first = a;
    *last = b < 0 || b >= size ? size - 1 : b;
    return HTTP_RANGE_PART;
}
