#pragma once
// WebSocket frames (RFC 6455) as the proxy relays them: decoded for recording, and kept whole as
// received so that the other side gets exactly the bytes that were sent.
//
// `FrameReader` reads one side's frames. It owns that side's buffer for the whole connection, so
// no byte read from the stream is ever lost between frames. A frame whose declared payload exceeds
// the limit is refused before any payload memory is taken.

#include "websocket/relay_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::websocket {

using Bytes = std::vector<std::uint8_t>;

enum class WsFrameKind { Continuation, Text, Binary, Close, Ping, Pong, Reserved };

WsFrameKind frame_kind_of(std::uint8_t opcode);

struct WsFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  WsFrameKind kind = WsFrameKind::Continuation;
  Bytes payload;  // unmasked
  Bytes raw;      // the whole frame exactly as read (header, extended length, mask key, masked payload)
};

// Outcome of decoding the front of a buffer.
struct NeedMoreBytes {};
struct FrameTooLarge {};
struct DecodedFrame {
  WsFrame frame;
  std::size_t consumed = 0;
};
using DecodeResult = std::variant<NeedMoreBytes, FrameTooLarge, DecodedFrame>;

// Decodes one frame from the front of `bytes`. The declared length is checked against
// `max_payload` as soon as it is known (equal is accepted).
DecodeResult decode_frame(std::span<const std::uint8_t> bytes, std::uint64_t max_payload);

struct CloseDetails {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;  // only when the rest is valid UTF-8 and not empty
};

CloseDetails parse_close_payload(std::span<const std::uint8_t> payload);

template <class Stream>
class FrameReader {
 public:
  // `already_read`: bytes that arrived with the handshake head; they are the first frame bytes.
  FrameReader(Stream& stream, std::string_view already_read, std::uint64_t max_payload)
      : stream_(stream), pending_(already_read.begin(), already_read.end()), max_payload_(max_payload) {}

  // The next whole frame; MessageTooLarge (with the limit) or Io (end of stream included).
  boost::asio::awaitable<std::expected<WsFrame, WebSocketRelayError>> next() {
    while (true) {
      auto result = decode_frame(std::span(pending_).subspan(start_), max_payload_);
      if (auto* decoded = std::get_if<DecodedFrame>(&result)) {
        start_ += decoded->consumed;
        compact();
        co_return std::move(decoded->frame);
      }
      if (std::holds_alternative<FrameTooLarge>(result)) {
        co_return std::unexpected(WebSocketRelayError::too_large(max_payload_));
      }
      compact();
      auto old_size = pending_.size();
      pending_.resize(old_size + kReadSize);
      auto [error, n] = co_await stream_.async_read_some(boost::asio::buffer(pending_.data() + old_size, kReadSize),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      pending_.resize(old_size + n);
      if (n == 0 && !error) error = boost::asio::error::eof;
      if (error && n == 0) co_return std::unexpected(WebSocketRelayError::io_error(error));
    }
  }

 private:
  static constexpr std::size_t kReadSize = 16384;

  void compact() {
    if (start_ == 0) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }

  Stream& stream_;
  Bytes pending_;
  std::size_t start_ = 0;
  std::uint64_t max_payload_;
};

}  // namespace norvanta::websocket
