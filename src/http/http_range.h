// http_range: the Range header of a request for a file (RFC 9110, bytes only), as the
// web control's API reads it to serve movies to players that seek. Pure function.
#pragma once

#include <cstddef>

enum http_range_result {
    HTTP_RANGE_WHOLE,         // no range that counts: the whole file (200)
    HTTP_RANGE_PART,          // one satisfiable range (206)
    HTTP_RANGE_UNSATISFIABLE, // a range wholly past the end of the file (416)
};

// The range `value[0..len)` (the header's value; none: no header) asks of a file of
// `size` bytes: for HTTP_RANGE_PART its first and last byte in *first and *last. A
// value that is not one well-formed byte range (another unit, several ranges, a last
// byte before the first) is ignored, as the standard says: the whole file.
http_range_result http_range_parse(const char* value, size_t len, long long size,
                                   long long* first, long long* last);
