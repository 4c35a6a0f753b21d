#pragma once
// Message bodies on their way through the proxy. The body is read as raw bytes in the framing the
// sender used (a Content-Length, chunked transfer coding, or until the connection closes) and is
// relayed in exactly that form; the capture keeps the body with the framing removed.
//
// A body no larger than the capture limit is read whole first (the rules see it before anything
// is relayed); a larger one is streamed to the receiver as it arrives and never held whole.

#include "proxy/buffered_stream.hpp"
#include "storage/traffic_model.hpp"

#include <boost/asio/write.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

// Bodies are read in pieces of up to 256 KiB, straight into the buffer that holds them.
inline constexpr std::size_t kBodyReadSize = 262144;

enum class BodyFraming { None, ContentLength, Chunked, UntilClose };

// Decodes chunked transfer coding as bytes arrive; tells where the message ends.
class ChunkedDecoder {
 public:
  // Consumes from `input` up to the end of the message; appends chunk data to `decoded` unless it
  // is null and counts it in decoded_size(). Returns the bytes consumed, or none on bad framing.
  std::optional<std::size_t> feed(std::string_view input, std::string* decoded);
  bool done() const { return state_ == State::Done; }
  std::uint64_t decoded_size() const { return decoded_size_; }

 private:
  enum class State { Size, Extension, SizeLineEnd, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerEnd, Done };
  State state_ = State::Size;
  std::uint64_t chunk_left_ = 0;
  bool size_digits_ = false;
  std::uint64_t decoded_size_ = 0;
};

// "Body exceeds capture limit ({limit} bytes)."
std::string capture_limit_reason(std::uint64_t limit);

// LOADED, EMPTY, or UNAVAILABLE when over the limit.
storage::Body captured_body(std::string_view decoded, std::uint64_t decoded_size, std::uint64_t limit);

// The framing of a response to `method` with this status and these framing headers.
BodyFraming response_framing(std::string_view method, std::uint16_t status, bool chunked,
                             std::optional<std::uint64_t> content_length);

// Reads one body from `source`.
template <class Stream>
class BodyReader {
 public:
  BodyReader(BufferedStream<Stream>& source, BodyFraming framing, std::uint64_t content_length, std::uint64_t limit)
      : source_(source), framing_(framing), left_(content_length), limit_(limit) {
    if (framing_ == BodyFraming::None || (framing_ == BodyFraming::ContentLength && left_ == 0)) complete_ = true;
  }

  // Reads until the body is complete or more than `limit` bytes are held. `raw` holds the bytes
  // as received; `decoded` the body without framing (the same bytes unless chunked).
  // An error other than the end of the stream ends the body.
  boost::asio::awaitable<boost::system::error_code> read_held() {
    while (!complete_ && raw_.size() <= limit_) {
      if (auto error = co_await read_piece()) co_return error;
    }
    co_return boost::system::error_code{};
  }

  // Reads only what the source already holds in its buffer (no waiting), within the limit.
  boost::asio::awaitable<boost::system::error_code> read_buffered() {
    while (!complete_ && raw_.size() <= limit_ && source_.buffered_size() > 0) {
      if (auto error = co_await read_piece()) co_return error;
    }
    co_return boost::system::error_code{};
  }

  // After the caller has written raw() (what is held so far), writes the rest of the body as it
  // arrives. Returns the error and whether it was a write error.
  template <class Sink>
  boost::asio::awaitable<std::pair<boost::system::error_code, bool>> stream_rest(Sink& sink) {
    if (!streamed_ && framing_ != BodyFraming::Chunked && raw_.size() <= limit_) {
      kept_.reserve(static_cast<std::size_t>(std::min(left_ + raw_.size(), limit_)));
      kept_.assign(raw_.begin(), raw_.end());
    }
    streamed_ = true;
    raw_.clear();
    while (!complete_) {
      if (auto error = co_await read_piece()) co_return std::pair{error, false};
      if (raw_.empty()) continue;
      // What fits the capture limit is kept for the capture while it passes.
      if (framing_ != BodyFraming::Chunked) {
        if (total_raw_ <= limit_) kept_.insert(kept_.end(), raw_.begin(), raw_.end());
        else storage::Bytes().swap(kept_);
      }
      auto [error, n] = co_await boost::asio::async_write(sink, boost::asio::buffer(raw_), use_nothrow);
      (void)n;
      if (error) co_return std::pair{error, true};
      raw_.clear();
    }
    co_return std::pair{boost::system::error_code{}, false};
  }

  bool complete() const { return complete_; }
  // Whether the whole body is held in raw() (complete and never streamed).
  bool held_whole() const { return complete_ && !streamed_; }
  // The peer closed before the announced end (kept and relayed as it arrived).
  bool ended_early() const { return ended_early_; }
  const std::string& raw() const { return raw_; }
  std::string_view decoded() const {
    if (framing_ == BodyFraming::Chunked) return decoded_;
    if (streamed_) return {reinterpret_cast<const char*>(kept_.data()), kept_.size()};
    return raw_;
  }
  std::uint64_t decoded_size() const { return framing_ == BodyFraming::Chunked ? chunked_.decoded_size() : total_raw_; }
  std::uint64_t raw_size() const { return total_raw_; }

  // What the capture keeps of this body: the bytes without framing, UNAVAILABLE over the limit.
  storage::Body capture() const {
    if (decoded_size() > limit_) return storage::Body::unavailable(capture_limit_reason(limit_));
    return captured_body(decoded(), decoded_size(), limit_);
  }

  // The same as capture(), but a streamed body hands its kept bytes over instead of copying them
  // (up to the capture limit, 10 MiB by default); decoded() is empty afterwards.
  storage::Body take_capture() {
    if (!streamed_ || framing_ == BodyFraming::Chunked || decoded_size() > limit_ || kept_.empty()) return capture();
    return storage::Body::loaded(std::exchange(kept_, {}));
  }

 private:
  bool keep_decoded() const { return framing_ == BodyFraming::Chunked && chunked_.decoded_size() <= limit_; }

  // Reads one piece into raw_ (and the chunk data into decoded_ while it fits the limit).
  boost::asio::awaitable<boost::system::error_code> read_piece() {
    std::size_t want = kBodyReadSize;
    if (framing_ == BodyFraming::ContentLength) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
    auto old_size = raw_.size();
    raw_.resize(old_size + want);
    auto [error, n] = co_await source_.read_some(boost::asio::buffer(raw_.data() + old_size, want));
    raw_.resize(old_size + n);
    if (n == 0) {
      if (error == boost::asio::error::eof) {
        // The sender closed: the natural end of a close-delimited body, an early end otherwise.
        ended_early_ = framing_ != BodyFraming::UntilClose;
        complete_ = true;
        co_return boost::system::error_code{};
      }
      co_return error;
    }
    if (framing_ == BodyFraming::Chunked) {
      auto used = chunked_.feed(std::string_view(raw_).substr(old_size), keep_decoded() ? &decoded_ : nullptr);
      if (!used) co_return boost::asio::error::invalid_argument;
      if (!keep_decoded()) std::string().swap(decoded_);
      // Bytes after the end of the message belong to nobody: the upstream connection is not reused.
      raw_.resize(old_size + *used);
      n = *used;
      if (chunked_.done()) complete_ = true;
    } else if (framing_ == BodyFraming::ContentLength) {
      left_ -= n;
      if (left_ == 0) complete_ = true;
    }
    total_raw_ += n;
    co_return boost::system::error_code{};
  }

  BufferedStream<Stream>& source_;
  BodyFraming framing_;
  std::uint64_t left_;
  std::uint64_t limit_;
  bool complete_ = false;
  bool ended_early_ = false;
  bool streamed_ = false;
  std::string raw_;
  std::string decoded_;
  storage::Bytes kept_;  // non-chunked bodies that were streamed: the bytes, while within the limit
  std::uint64_t total_raw_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace norvanta::proxy
