#include "websocket/frame.hpp"

#include "support/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::websocket {
namespace {

// A frame of `length` bytes of `fill`.
Bytes frame_bytes(std::uint8_t first, std::uint64_t length, bool masked, char fill = 'a') {
  const auto bytes = norvanta::testing::websocket_frame(first, std::string(length, fill), masked);
  return Bytes(bytes.begin(), bytes.end());
}

TEST(DecodeFrame, LengthFormsAndMasking) {
  struct Case {
    std::uint64_t length;
    bool masked;
  } cases[] = {{0, false}, {5, true}, {125, false}, {126, true}, {65535, false}, {65536, true}};
  for (const auto& c : cases) {
    auto bytes = frame_bytes(0x81, c.length, c.masked);
    bytes.push_back(0x99);  // the first byte of the next frame stays unread
    auto result = decode_frame(bytes, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<DecodedFrame>(result)) << c.length;
    const auto& decoded = std::get<DecodedFrame>(result);
    EXPECT_EQ(decoded.consumed, bytes.size() - 1);
    EXPECT_TRUE(decoded.frame.fin);
    EXPECT_EQ(decoded.frame.kind, WsFrameKind::Text);
    EXPECT_EQ(decoded.frame.payload, Bytes(c.length, 'a'));
    EXPECT_EQ(decoded.frame.raw, Bytes(bytes.begin(), bytes.end() - 1));
    // Every shorter prefix asks for more bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, decoded.consumed - 1}) {
      EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(decode_frame(std::span(bytes).first(cut), 1 << 20)));
    }
  }
}

// A payload over the limit is never waited for: the head alone is delivered once complete (here
// 2 bytes, the 16-bit length and the mask key), with the payload's size.
TEST(DecodeFrame, APayloadOverTheLimitGivesItsHeadAlone) {
  auto at_limit = frame_bytes(0x82, 300, false);
  auto held = decode_frame(at_limit, 300);
  ASSERT_TRUE(std::holds_alternative<DecodedFrame>(held));
  EXPECT_EQ(std::get<DecodedFrame>(held).frame.unheld_payload_size, std::nullopt);

  auto over = frame_bytes(0x82, 301, true);
  EXPECT_TRUE(std::holds_alternative<NeedMoreBytes>(decode_frame(std::span(over).first(7), 300)));
  auto head = decode_frame(std::span(over).first(8), 300);
  ASSERT_TRUE(std::holds_alternative<DecodedFrame>(head));
  const auto& decoded = std::get<DecodedFrame>(head);
  EXPECT_EQ(decoded.consumed, 8u);
  EXPECT_EQ(decoded.frame.unheld_payload_size, 301u);
  EXPECT_EQ(decoded.frame.kind, WsFrameKind::Binary);
  EXPECT_EQ(decoded.frame.raw, Bytes(over.begin(), over.begin() + 8));
  EXPECT_TRUE(decoded.frame.payload.empty());
}

TEST(DecodeFrame, OpcodeKinds) {
  struct Case {
    std::uint8_t opcode;
    WsFrameKind kind;
  } cases[] = {{0, WsFrameKind::Continuation}, {1, WsFrameKind::Text},     {2, WsFrameKind::Binary},
               {3, WsFrameKind::Reserved},     {8, WsFrameKind::Close},    {9, WsFrameKind::Ping},
               {10, WsFrameKind::Pong},        {11, WsFrameKind::Reserved}};
  for (const auto& c : cases) EXPECT_EQ(frame_kind_of(c.opcode), c.kind);
}

TEST(ParseClosePayload, CodeAndReason) {
  struct Case {
    Bytes payload;
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
  } cases[] = {{{}, std::nullopt, std::nullopt},
               {{0x03}, std::nullopt, std::nullopt},
               {{0x03, 0xe8}, 1000, std::nullopt},
               {{0x03, 0xe8, 'b', 'y', 'e'}, 1000, "bye"},
               {{0x03, 0xe9, 0xff}, 1001, std::nullopt}};
  for (const auto& c : cases) {
    auto details = parse_close_payload(c.payload);
    EXPECT_EQ(details.code, c.code);
    EXPECT_EQ(details.reason, c.reason);
  }
}

TEST(RelayError, DisplayTexts) {
  EXPECT_EQ(display_relay_error(WebSocketRelayError::too_large(10485760)),
            "WebSocket message exceeded the 10485760 byte capture limit");
  EXPECT_EQ(display_relay_error(WebSocketRelayError::protocol("x")), "WebSocket protocol error: x");
  EXPECT_EQ(display_relay_error(WebSocketRelayError::closed_unexpectedly("x")),
            "WebSocket connection closed unexpectedly: x");
  EXPECT_EQ(display_relay_error({RelayErrorKind::HandshakeFailed, "x", 0, {}}), "WebSocket handshake failed: x");
  EXPECT_EQ(display_relay_error({RelayErrorKind::TlsError, "x", 0, {}}), "WebSocket TLS error: x");
  EXPECT_EQ(display_relay_error(WebSocketRelayError::io_error(boost::asio::error::connection_reset)),
            "io error: " + boost::system::error_code(boost::asio::error::connection_reset).message());
  EXPECT_TRUE(is_unexpected_eof(boost::asio::error::eof));
  EXPECT_FALSE(is_unexpected_eof(boost::asio::error::connection_reset));
}

}  // namespace
}  // namespace norvanta::websocket
