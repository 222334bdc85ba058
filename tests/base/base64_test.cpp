// base64 of HTTP Basic credentials: padding and bytes above 0x7f.
#include <gtest/gtest.h>
#include <string.h>

#include <utility>

#include "base/base64.h"

TEST(Base64, EncodesPadding)
{
    const std::pair<const char*, const char*> cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"user:password", "dXNlcjpwYXNzd29yZA=="}};
    for (auto& [in, out] : cases) {
        char buf[64];
        base64_encode(in, buf, strlen(in));
        EXPECT_STREQ(buf, out);
    }
    const char high[] = {(char)0xff, (char)0xfe};
    char buf[8];
    base64_encode(high, buf, 2);
    EXPECT_STREQ(buf, "//4=");
}
