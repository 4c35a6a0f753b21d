#include "proxy/body.hpp"

#include <gtest/gtest.h>

namespace norvanta::proxy {
namespace {

TEST(ChunkedDecoder, DecodesAndFindsTheEnd) {
  struct Case {
    std::string input;
    std::string decoded;
    std::size_t consumed;
    bool done;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", 15, true},
      {"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\nNEXT", "abcde", 38, true},
      {"A\r\n0123456789\r\n0\r\n", "0123456789", 18, false},
      {"5\nhello\n0\n\n", "hello", 11, true},
  };
  for (const auto& c : cases) {
    // Byte by byte and all at once must agree.
    ChunkedDecoder whole;
    std::string decoded;
    auto used = whole.feed(c.input, &decoded);
    ASSERT_TRUE(used) << c.input;
    EXPECT_EQ(*used, c.consumed);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(whole.done(), c.done);
    ChunkedDecoder bytewise;
    std::string piecewise;
    std::size_t total = 0;
    for (char ch : c.input) {
      if (bytewise.done()) break;
      total += *bytewise.feed(std::string_view(&ch, 1), &piecewise);
    }
    EXPECT_EQ(piecewise, c.decoded);
    EXPECT_EQ(total, c.consumed);
    EXPECT_EQ(bytewise.decoded_size(), c.decoded.size());
  }
}

TEST(ChunkedDecoder, RefusesBadFraming) {
  for (std::string input : {"x\r\n", "\r\n", "3\r\nabcX", "3\r\nabc\rX", "0\r\n\rX"}) {
    ChunkedDecoder decoder;
    EXPECT_FALSE(decoder.feed(input, nullptr)) << input;
  }
}

TEST(CapturedBody, FollowsTheLimit) {
  EXPECT_EQ(captured_body("", 0, 4), storage::Body::empty());
  EXPECT_EQ(captured_body("abcd", 4, 4), storage::Body::loaded(std::string_view("abcd")));
  EXPECT_EQ(captured_body("", 5, 4), storage::Body::unavailable("Body exceeds capture limit (4 bytes)."));
}

TEST(ResponseFraming, NoBodyForHeadInterimNoContentAndNotModified) {
  EXPECT_EQ(response_framing("HEAD", 200, false, 10), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 100, false, std::nullopt), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 204, true, std::nullopt), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 304, false, 10), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 200, true, 10), BodyFraming::Chunked);
  EXPECT_EQ(response_framing("GET", 200, false, 10), BodyFraming::ContentLength);
  EXPECT_EQ(response_framing("GET", 200, false, 0), BodyFraming::None);
  EXPECT_EQ(response_framing("GET", 200, false, std::nullopt), BodyFraming::UntilClose);
}

}  // namespace
}  // namespace norvanta::proxy
