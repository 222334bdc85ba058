// The page's sessions: found by their cookie among others, not after they expire or
// end, a bounded table where the session used longest ago makes room, the stream
// token good only while its session lasts, and the cookie's attributes.
#include <gtest/gtest.h>

#include <string>

#include "http/webhttpd_session.h"

namespace {

// Exercises the session table through its public calls, with the clock passed in as a number so
// that expiry and order of use need no waiting. Sessions are created, then looked up by raw
// request texts that differ only in the header line under test. The table outlives a single test,
// so those that fill or search it empty it first.
std::string request_with(const std::string& cookie_line)
{
    return "GET /api/v1/cameras HTTP/1.1\r\nHost: a\r\n" + cookie_line + "\r\n\r\n";
}

TEST(WebSession, FoundByItsCookieUntilItExpiresOrEnds)
{
    web_session_end_all();
    web_session s;
    // The clock is in milliseconds and the lifetime in seconds: 1000 + 60 * 1000 = 61000, so the
    // session is good at 2000 and already gone at exactly 61000.
    ASSERT_TRUE(web_session_create(1000, 60, &s));
    EXPECT_EQ(s.id.size(), 64u);
    EXPECT_EQ(s.csrf.size(), 32u);
    EXPECT_NE(s.csrf, s.stream_token);
    web_session found;
    EXPECT_TRUE(web_session_of_request(request_with("Cookie: a=1; kestal_session=" + s.id + "; b=2").c_str(), 2000, &found));
    EXPECT_EQ(found.csrf, s.csrf);
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: xkestal_session=" + s.id).c_str(), 2000, &found));
    // Dropping the first character and adding one keeps the length at 64, so the content of the id
    // has to decide.
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: kestal_session=" + s.id.substr(1) + "0").c_str(), 2000, &found));
    EXPECT_FALSE(web_session_of_request(request_with("X: y").c_str(), 2000, &found));
    EXPECT_TRUE(web_session_token_matches(request_with("X-Kestal-Token: " + s.csrf).c_str(), s));
    // The two tokens are not interchangeable: the one for streams is refused in the header.
    EXPECT_FALSE(web_session_token_matches(request_with("X-Kestal-Token: " + s.stream_token).c_str(), s));
    EXPECT_TRUE(web_session_stream_token_valid(s.stream_token.data(), s.stream_token.size(), 2000));
    // Expired: neither the session nor its stream token.
    EXPECT_FALSE(web_session_stream_token_valid(s.stream_token.data(), s.stream_token.size(), 61000));
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: kestal_session=" + s.id).c_str(), 61000, &found));

    ASSERT_TRUE(web_session_create(1000, 60, &s));
    // At 2000 the lifetime still has 59 seconds to run, so only this call can make the lookups
    // below fail.
    web_session_end(s.id);
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: kestal_session=" + s.id).c_str(), 2000, &found));
    EXPECT_FALSE(web_session_stream_token_valid(s.stream_token.data(), s.stream_token.size(), 2000));
}

TEST(WebSession, TheTableIsBoundedAndTheLeastUsedGoes)
{
    web_session_end_all();
    web_session first, second, s, found;
    ASSERT_TRUE(web_session_create(1000, 3600, &first));
    ASSERT_TRUE(web_session_create(1001, 3600, &second));
    // Starts at 2 because two sessions exist already; the table is then exactly full.
    for (int i = 2; i < WEB_SESSIONS_MAX; i++)
        ASSERT_TRUE(web_session_create(1002 + i, 3600, &s));
    // The first is used again: the second is now the one used longest ago.
    ASSERT_TRUE(web_session_of_request(request_with("Cookie: kestal_session=" + first.id).c_str(), 5000, &found));
    // One more than fits. Nothing expires before 3601000, so only the bound can remove a session:
    // second, last used at 1001, while first was used at 5000.
    ASSERT_TRUE(web_session_create(6000, 3600, &s));
    EXPECT_TRUE(web_session_of_request(request_with("Cookie: kestal_session=" + first.id).c_str(), 7000, &found));
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: kestal_session=" + second.id).c_str(), 7000, &found));
    EXPECT_TRUE(web_session_of_request(request_with("Cookie: kestal_session=" + s.id).c_str(), 7000, &found));
    web_session_end_all();
    EXPECT_FALSE(web_session_of_request(request_with("Cookie: kestal_session=" + s.id).c_str(), 7000, &found));
}

TEST(WebSession, CookieLines)
{
    EXPECT_EQ(web_session_cookie("ab", 3600, false),
              "Set-Cookie: kestal_session=ab; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600\r\n");
    // An empty id turns the given 3600 into Max-Age=0, which makes the browser drop the cookie.
    EXPECT_EQ(web_session_cookie("", 3600, true),
              "Set-Cookie: kestal_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure\r\n");
    EXPECT_TRUE(web_login_matches("admin:s3cret", "admin:s3cret"));
    EXPECT_FALSE(web_login_matches("admin:s3cre", "admin:s3cret"));
    EXPECT_FALSE(web_login_matches("admin:s3cretx", "admin:s3cret"));
    // An empty expected login is not matched by an empty name and password.
    EXPECT_FALSE(web_login_matches(":", ""));
}

} // namespace
