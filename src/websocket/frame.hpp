#pragma once
// WebSocket frames (RFC 6455) as the proxy relays them: decoded for recording, and kept whole as
// received so that the other side gets exactly the bytes that were sent.
//
// `FrameReader` reads one side's frames. It owns that side's buffer for the whole connection, so
// no byte read from the stream is ever lost between frames. A frame whose declared payload exceeds
// the limit is never held: its head is delivered alone and its payload is passed on as it arrives,
// so no payload memory is taken for it beyond one read.

#include "websocket/relay_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::websocket {

using Bytes = std::vector<std::uint8_t>;

enum class WsFrameKind { Continuation, Text, Binary, Close, Ping, Pong, Reserved };

WsFrameKind frame_kind_of(std::uint8_t opcode);

struct WsFrame {
  bool fin = false;
  bool rsv1 = false;  // the first reserved bit: a compressed message's first frame under permessage-deflate
  std::uint8_t opcode = 0;
  WsFrameKind kind = WsFrameKind::Continuation;
  Bytes payload;  // unmasked
  Bytes raw;      // the whole frame exactly as read (header, extended length, mask key, masked payload)
  // A payload over the limit: its size. `raw` then holds the head alone and `payload` nothing; the
  // payload is still to be passed on with FrameReader::pass_payload.
  std::optional<std::uint64_t> unheld_payload_size;
  std::optional<std::array<std::uint8_t, 4>> mask_key;  // a client's frame
};

// Undoes a client's masking of a payload that may arrive in pieces.
class PayloadUnmasker {
 public:
  explicit PayloadUnmasker(std::optional<std::array<std::uint8_t, 4>> key) : key_(key) {}
  void apply(std::span<std::uint8_t> bytes) {
    if (!key_) return;
    for (auto& b : bytes) b ^= (*key_)[offset_++ % 4];
  }

 private:
  std::optional<std::array<std::uint8_t, 4>> key_;
  std::uint64_t offset_ = 0;
};

// Outcome of decoding the front of a buffer. `consumed`: the bytes of the frame, or of its head
// alone when its payload is over the limit.
struct NeedMoreBytes {};
struct DecodedFrame {
  WsFrame frame;
  std::size_t consumed = 0;
};
using DecodeResult = std::variant<NeedMoreBytes, DecodedFrame>;

// Decodes one frame from the front of `bytes`. A declared length over `max_payload` (equal is
// accepted) gives the frame's head alone, as soon as the head is complete.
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

  // The next frame, whole, or its head alone when its payload is over the limit; Io (end of
  // stream included) when the stream fails first.
  boost::asio::awaitable<std::expected<WsFrame, WebSocketRelayError>> next() {
    while (true) {
      auto result = decode_frame(std::span(pending_).subspan(start_), max_payload_);
      if (auto* decoded = std::get_if<DecodedFrame>(&result)) {
        start_ += decoded->consumed;
        compact();
        co_return std::move(decoded->frame);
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

  // How passing a payload on ended: no error, a read error (end of stream included), or a write error.
  struct PassOutcome {
    boost::system::error_code error;
    bool write_failed = false;
  };

  // Sees an unheld payload's bytes, unmasked, once they have been passed on; the next piece is
  // read once it completes.
  using PayloadObserver = std::function<boost::asio::awaitable<void>(std::span<const std::uint8_t>)>;

  // After a frame whose payload is unheld: writes its `size` payload bytes to `to` unchanged, as
  // they arrive, through one buffer of at most kPassSize bytes. `observe`, when given, sees each
  // piece unmasked with `mask_key` after it was written.
  template <class To>
  boost::asio::awaitable<PassOutcome> pass_payload(To& to, std::uint64_t size,
                                                   std::optional<std::array<std::uint8_t, 4>> mask_key = std::nullopt,
                                                   PayloadObserver observe = {}) {
    PayloadUnmasker unmasker(mask_key);
    auto show = [&](std::uint8_t* data, std::size_t n) -> boost::asio::awaitable<void> {
      if (!observe) co_return;
      unmasker.apply(std::span(data, n));
      co_await observe(std::span<const std::uint8_t>(data, n));
    };
    // Bytes that came with the head go first.
    if (const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(size, pending_.size() - start_)); held > 0) {
      auto outcome = co_await write_to(to, pending_.data() + start_, held);
      if (!outcome.error) co_await show(pending_.data() + start_, held);
      start_ += held;
      compact();
      size -= held;
      if (outcome.error) co_return outcome;
    }
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPassSize)));
    while (size > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
      auto [error, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer.data(), want),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n == 0) co_return PassOutcome{error ? error : boost::asio::error::eof, false};
      auto outcome = co_await write_to(to, buffer.data(), n);
      if (outcome.error) co_return outcome;
      co_await show(buffer.data(), n);
      size -= n;
    }
    co_return PassOutcome{};
  }

 private:
  static constexpr std::size_t kReadSize = 16384;
  static constexpr std::size_t kPassSize = 262144;

  template <class To>
  static boost::asio::awaitable<PassOutcome> write_to(To& to, const std::uint8_t* data, std::size_t n) {
    auto [error, written] = co_await boost::asio::async_write(to, boost::asio::buffer(data, n),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error && written != n) error = boost::asio::error::broken_pipe;
    co_return PassOutcome{error, static_cast<bool>(error)};
  }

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
