// The JSON writer: commas and nesting, and texts from outside (file names) that hold
// quotes, control characters or bytes that are not UTF-8, which must still give valid
// JSON.
#include <gtest/gtest.h>

#include <string>

#include "core/json_out.h"

namespace {

TEST(JsonOut, NestsWithCommasWhereTheyBelong)
{
    json_out j;
    json_object_begin(&j);
    json_member(&j, "a", 1);
    json_key(&j, "list");
    json_array_begin(&j);
    json_int(&j, -2);
    json_object_begin(&j);
    json_object_end(&j);
    json_array_begin(&j);
    json_array_end(&j);
    json_string(&j, nullptr);
    json_array_end(&j);
    json_member_bool(&j, "b", false);
    json_member_null(&j, "c");
    json_object_end(&j);
    EXPECT_EQ(j.text, "{\"a\":1,\"list\":[-2,{},[],null],\"b\":false,\"c\":null}");
}

TEST(JsonOut, EscapesWhatWouldBreakTheText)
{
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"plain/2024-01-01.jpg", "plain/2024-01-01.jpg"},
        {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
        {"a\nb\tc\r\x01\x1f\x7f", "a\\nb\\tc\\r\\u0001\\u001f\\u007f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"bad \xff\xfe end", "bad \\ufffd\\ufffd end"},
        {"cut \xc3", "cut \\ufffd"},
        {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
        {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
        {std::string("nul\0in", 6), "nul\\u0000in"},
    };
    for (const Case& c : cases) {
        json_out j;
        json_string(&j, c.in.data(), c.in.size());
        EXPECT_EQ(j.text, "\"" + c.out + "\"") << c.in;
    }
}

} // namespace
