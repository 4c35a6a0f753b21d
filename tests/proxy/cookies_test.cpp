#include "proxy/cookies.hpp"

#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

TEST(RequestCookies, ParsesEveryPairOfEveryCookieHeader) {
  auto cookies = collect_request_cookies({{"Cookie", "a=1; b ; =c ;"}, {"X", "z=1"}, {"cookie", " d = 4 "}});
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name, "a");
  EXPECT_EQ(cookies[0].value, "1");
  EXPECT_EQ(cookies[1].name, "");
  EXPECT_EQ(cookies[1].value, "c");
  EXPECT_EQ(cookies[2].name, "d");
  EXPECT_EQ(cookies[2].value, "4");
  EXPECT_FALSE(cookies[0].secure);
}

TEST(ResponseCookies, ReadsAttributes) {
  auto cookie = parse_set_cookie(
      "id=7; Path=/; Secure; HttpOnly; SameSite=Lax; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60; "
      "Domain=.example.com");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->name, "id");
  EXPECT_EQ(cookie->value, "7");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_EQ(cookie->secure, true);
  EXPECT_EQ(cookie->http_only, true);
  EXPECT_EQ(cookie->same_site, "Lax");
  EXPECT_EQ(cookie->domain, ".example.com");
  ASSERT_TRUE(cookie->expires);
  EXPECT_EQ(format_time_json(*cookie->expires), "2015-10-21T07:28:00Z");
}

TEST(ResponseCookies, DatesOtherThanRfc2822LeaveExpiresEmpty) {
  struct Case {
    const char* expires;
    const char* expected;  // null: no expires
  } cases[] = {{"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00Z"},
               {"21 Oct 2015 09:28:00 +0200", "2015-10-21T07:28:00Z"},
               {"Wed, 21-Oct-2015 07:28:00 GMT", nullptr},
               {"2015-10-21T07:28:00Z", nullptr},
               {"Wed, 31 Feb 2015 07:28:00 GMT", nullptr}};
  for (const auto& c : cases) {
    auto cookie = parse_set_cookie(std::string("a=b; Expires=") + c.expires);
    ASSERT_TRUE(cookie);
    if (c.expected) {
      ASSERT_TRUE(cookie->expires) << c.expires;
      EXPECT_EQ(format_time_json(*cookie->expires), c.expected);
    } else {
      EXPECT_FALSE(cookie->expires) << c.expires;
    }
  }
}

TEST(ResponseCookies, SkipsHeadersWithoutAPair) {
  auto cookies = collect_response_cookies({{"Set-Cookie", "bare"}, {"set-cookie", "x=1"}, {"Cookie", "y=2"}});
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "x");
}

}  // namespace
}  // namespace norvanta::proxy
