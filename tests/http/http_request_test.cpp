// The header lines of a request as both servers read them: names in any case, only the
// header block, only whole lines, blanks trimmed; and where the block ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_request.h"

namespace {

TEST(HttpRequest, HeaderLookUp)
{
    struct Case {
        const char* request;
        const char* name;
        const char* value; // none: not found
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", "Host", "a:1"},
        {"GET / HTTP/1.1\r\nhost:a:1 \t\r\n\r\n", "HOST", "a:1"},
        {"GET / HTTP/1.1\nHost: a\n\n", "Host", "a"}, // bare line feeds
        {"GET / HTTP/1.1\r\nX-Host: a\r\nHost: b\r\n\r\n", "Host", "b"},
        {"GET / HTTP/1.1\r\nHostname: a\r\n\r\n", "Host", nullptr},
        {"GET /Host: a HTTP/1.1\r\n\r\n", "Host", nullptr},           // not the request line
        {"GET / HTTP/1.1\r\n\r\nHost: a\r\n", "Host", nullptr},         // not the body
        {"GET / HTTP/1.1\r\nHost: a", "Host", nullptr},                 // a line cut short
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", "Host", nullptr},        // a continuation
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "Host", ""},
    };
    for (const Case& c : cases) {
        size_t len = 0;
        const char* v = http_header(c.request, c.name, &len);
        if (!c.value)
            EXPECT_EQ(v, nullptr) << c.request;
        else
            EXPECT_EQ(v ? std::string(v, len) : "(none)", c.value) << c.request;
    }
    size_t len = 0;
    const char* cred = http_authorization("GET / HTTP/1.0\r\nauthorization: DIGEST  a=b\r\n\r\n",
                                          "Digest", &len);
    ASSERT_NE(cred, nullptr);
    EXPECT_EQ(std::string(cred, len), "a=b");
    EXPECT_EQ(http_authorization("GET / HTTP/1.0\r\nAuthorization: Basicx\r\n\r\n", "Basic", &len),
              nullptr);
}

TEST(HttpRequest, HeaderBlockEnd)
{
    for (const std::string t : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\n\n", "GET / HTTP/1.0\r\nA: b\r\n\n"})
        EXPECT_EQ(http_headers_end(t.data(), t.size()), t.data() + t.size()) << t;
    for (const std::string t : {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0\r\nA: b\r\n\r", ""})
        EXPECT_EQ(http_headers_end(t.data(), t.size()), nullptr) << t;
}

} // namespace

// The page's login form: fields found by their whole name, "+" and %XX decoded, a
// stray "%" kept as it is.
TEST(HttpRequest, FormValues)
{
    struct Case {
        const char* body;
        const char* name;
        const char* value; // none: not found
    } cases[] = {
        {"user=admin&password=s3cret", "password", "s3cret"},
        {"user=a+b%21%3d%26", "user", "a b!=&"},
        {"username=x&user=y", "user", "y"},
        {"user", "user", ""},
        {"user=&x=1", "user", ""},
        {"x=1", "user", nullptr},
        {"user=50%", "user", "50%"},
        {"user=%zz%4", "user", "%zz%4"},
        {"", "user", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = "(none)";
        const bool found = http_form_value(c.body, strlen(c.body), c.name, &out);
        EXPECT_EQ(found, c.value != nullptr) << c.body;
        if (c.value) {
            EXPECT_EQ(out, c.value) << c.body;
        }
    }
}
