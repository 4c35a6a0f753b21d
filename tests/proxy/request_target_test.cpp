#include "proxy/request_target.hpp"

#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

ParsedRequestHead head_for(std::string target, std::optional<std::string> host) {
  ParsedRequestHead head;
  head.target = std::move(target);
  head.host = std::move(host);
  return head;
}

TEST(BuildRequestUrl, ResolvesEveryTargetForm) {
  struct Case {
    const char* target;
    std::optional<std::string> host;
    RequestTarget expected;
    const char* url;
  } cases[] = {
      {"http://EXAMPLE.com/a?b=1#frag", "other:9", {"http", "example.com", 80, "/a?b=1"}, "http://example.com:80/a?b=1"},
      {"http://h:8080", std::nullopt, {"http", "h", 8080, "/"}, "http://h:8080/"},
      {"HTTP://h:80/a/./../b c?x y", std::nullopt, {"http", "h", 80, "/b%20c?x%20y"}, "http://h:80/b%20c?x%20y"},
      {"https://h/x?", std::nullopt, {"https", "h", 443, "/x?"}, "https://h:443/x?"},
      {"ws://h/chat", std::nullopt, {"ws", "h", 80, "/chat"}, "ws://h:80/chat"},
      {"http://[::1]:9/", std::nullopt, {"http", "[::1]", 9, "/"}, "http://[::1]:9/"},
      {"/x", "h:8080", {"http", "h", 8080, "/x"}, "http://h:8080/x"},
      {"/x?y=1", "h:port", {"http", "h", 80, "/x?y=1"}, "http://h:80/x?y=1"},
      {"/x", std::nullopt, {"http", "", 80, "/x"}, "http://:80/x"},
      {"*", "h", {"http", "h", 80, "*"}, "http://h:80*"},
  };
  for (const auto& c : cases) {
    auto target = build_request_url(head_for(c.target, c.host));
    EXPECT_EQ(target, c.expected) << c.target;
    EXPECT_EQ(request_url_text(target), c.url) << c.target;
  }
}

TEST(DecryptedRequestUrl, WritesThePortOnlyWhenItIsNot443) {
  struct Case {
    RequestTarget target;
    const char* url;
  } cases[] = {
      {{"https", "example.com", 443, "/a?b=1"}, "https://example.com/a?b=1"},
      {{"https", "localhost", 8443, "/"}, "https://localhost:8443/"},
      {{"https", "[::1]", 9443, "/x"}, "https://[::1]:9443/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(decrypted_request_url(c.target), c.url);
}

TEST(ParseAuthority, SplitsAtTheLastColon) {
  struct Case {
    const char* text;
    std::string host;
    std::uint16_t port;
  } cases[] = {{"h:8080", "h", 8080}, {"h", "h", 443},        {"h:", "h", 443},        {"h:+12", "h", 12},
               {"h:65536", "h", 443}, {"[::1]", "[:", 443},    {"[::1]:9", "[::1]", 9}, {"a:b:7", "a:b", 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_authority(c.text, 443), (std::pair{c.host, c.port})) << c.text;
  }
}

TEST(TargetPath, CutsBeforeTheFirstQuestionMark) {
  EXPECT_EQ(target_path("/a?b?c"), "/a");
  EXPECT_EQ(target_path("/a"), "/a");
}

TEST(ParseQueryParameters, SplitsAndDecodes) {
  auto params = parse_query_parameters("a=1&&b&c=%41%2&d=x+y%zz&a=2=3");
  std::vector<storage::QueryParameter> expected{{"a", "1"}, {"b", ""}, {"c", "A%2"}, {"d", "x y%zz"}, {"a", "2=3"}};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(target_query_parameters("/p?q=%E2%82%AC"), (std::vector<storage::QueryParameter>{{"q", "€"}}));
  EXPECT_TRUE(target_query_parameters("/p").empty());
}

TEST(PercentDecodeComponent, ReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_component("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_component("%"), "%");
  EXPECT_EQ(percent_decode_component("%4"), "%4");
}

}  // namespace
}  // namespace norvanta::proxy
