#include "proxy/http_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvanta::proxy {
namespace {

std::string head_with_lines(int count) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

TEST(ParseRequestHead, ReadsLineHeadersAndFraming) {
  auto head = parse_request_head(
      "POST http://h/a?b=1 HTTP/1.0\r\nHost: x:1\r\nContent-Length: 10\r\nContent-Length: abc\r\n"
      "Transfer-Encoding: gzip\r\nTRANSFER-ENCODING: Chunked\r\nX-Dup: 1\r\nx-dup:  2  \r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "http://h/a?b=1");
  EXPECT_EQ(head->version, "1.0");
  EXPECT_EQ(head->host, "x:1");
  EXPECT_EQ(head->content_length, std::nullopt);  // a later unreadable value clears the earlier one
  EXPECT_TRUE(head->chunked);
  ASSERT_EQ(head->headers.size(), 7u);
  EXPECT_EQ(head->headers[6], (storage::Header{"x-dup", "2"}));
  EXPECT_EQ(head->raw_header_lines[6], "x-dup:  2  ");
}

TEST(ParseRequestHead, RefusesMalformedHeads) {
  const char* cases[] = {
      "GET / HTTP/2.0\r\n\r\n",          "GET  / HTTP/1.1\r\n\r\n",      "GET /\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon\r\n\r\n", "GET / HTTP/1.1\r\n: v\r\n\r\n", "GET / HTTP/1.1\r\nA\x01: v\r\n\r\n",
      "GET / HTTP/1.1\r\nA: v\x01\r\n\r\n",
  };
  for (const char* text : cases) {
    auto head = parse_request_head(text);
    ASSERT_FALSE(head) << text;
    EXPECT_EQ(forwarding_error_to_string(head.error()), "malformed request: could not parse request line/headers");
  }
}

TEST(ParseRequestHead, AllowsSixtyFourHeaderLinesAndNoMore) {
  EXPECT_TRUE(parse_request_head(head_with_lines(64)));
  EXPECT_FALSE(parse_request_head(head_with_lines(65)));
}

TEST(ParseRequestHead, EmptyHeadTakesDefaults) {
  auto head = parse_request_head("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/");
  EXPECT_EQ(head->version, "1.1");
}

TEST(ParseContentLength, FollowsTheNumberRule) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"10", 10},         {" +12 ", 12}, {"-1", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
               {"1 2", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

TEST(ParseResponseHead, ReadsStatusReasonAndHeaders) {
  struct Case {
    const char* text;
    std::uint16_t status;
    const char* reason;
  } cases[] = {{"HTTP/1.1 200 OK\r\n\r\n", 200, "OK"},
               {"HTTP/1.1 200\r\n\r\n", 200, ""},
               {"HTTP/1.0 404 Not Found\r\n\r\n", 404, "Not Found"}};
  for (const auto& c : cases) {
    auto head = parse_response_head(c.text);
    ASSERT_TRUE(head) << c.text;
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->reason, c.reason);
  }
  auto head = parse_response_head("HTTP/1.1 200 OK\r\nContent-Type: a\r\ncontent-type: b\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "b");
  EXPECT_EQ(head->content_length, 5u);
}

TEST(ParseResponseHead, RefusesMalformedStatusLines) {
  for (const char* text : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/3 200 OK\r\n\r\n", "HTTP/1.1 2000\r\n\r\n", "junk\r\n\r\n"}) {
    auto head = parse_response_head(text);
    ASSERT_FALSE(head) << text;
    EXPECT_EQ(forwarding_error_to_string(head.error()),
              "received an invalid response from could not parse status line/headers");
  }
}

TEST(HasConnectionClose, ComparesTheWholeValue) {
  EXPECT_TRUE(has_connection_close({{"Connection", "Close"}}));
  EXPECT_TRUE(has_connection_close({{"CONNECTION", "close"}}));
  EXPECT_FALSE(has_connection_close({{"Connection", "keep-alive, close"}}));
  EXPECT_FALSE(has_connection_close({{"Proxy-Connection", "close"}}));
}

}  // namespace
}  // namespace norvanta::proxy
