// The Range header of a file request, as players send it when they seek.
#include <gtest/gtest.h>

#include <cstring>

#include "http/http_range.h"

namespace {

// Each row is one call of http_range_parse. Positions are zero-based and inclusive, so of 100
// bytes both "90-" and "-10" give 90 to 99, and an end or suffix beyond the file is cut to fit. A
// start at or past the size, or a suffix of zero, is unsatisfiable. Reversed, multiple, malformed
// or overflowing ranges fall back to the whole file.
TEST(HttpRange, OneRangeOrTheWholeFile)
{
    struct Case {
        const char* value; // none: no header
        long long size;
        http_range_result result;
        // Compared only for HTTP_RANGE_PART; the zeros in the other rows are fillers.
        long long first, last;
    } const cases[] = {
        {nullptr, 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes=0-9", 100, HTTP_RANGE_PART, 0, 9},
        {"bytes=90-", 100, HTTP_RANGE_PART, 90, 99},
        {"bytes=50-1000", 100, HTTP_RANGE_PART, 50, 99},
        {"bytes=-10", 100, HTTP_RANGE_PART, 90, 99},
        {"bytes=-1000", 100, HTTP_RANGE_PART, 0, 99},
        {" Bytes = 5-5 ", 100, HTTP_RANGE_PART, 5, 5},
        {"bytes=99-99", 100, HTTP_RANGE_PART, 99, 99},
        {"bytes=100-", 100, HTTP_RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=100-200", 100, HTTP_RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-0", 100, HTTP_RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=0-", 0, HTTP_RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=9-2", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes=0-1,5-6", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes=a-b", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes=-", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes=99999999999999999999-", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"items=0-9", 100, HTTP_RANGE_WHOLE, 0, 0},
        {"bytes", 100, HTTP_RANGE_WHOLE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        long long first = 0, last = 0;
        // The row without a header passes length 0, as strlen must not be given a null pointer.
        EXPECT_EQ(http_range_parse(c.value, c.value ? strlen(c.value) : 0, c.size, &first, &last),
                  c.result);
        if (c.result == HTTP_RANGE_PART) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

} // namespace
