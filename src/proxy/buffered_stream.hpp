#pragma once
// A stream together with the bytes read from it but not consumed yet. Reading a head leaves the
// bytes after its empty line in the buffer; whatever reads the stream next (a body, the next
// head, a tunnel, a WebSocket relay) gets them first, so no byte is ever lost.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// A completion condition for async_write: Asio's own transfer_all hands the socket at most 64 KiB
// per call, which splits every large piece of a body into several sends; this lets one call take
// everything the socket accepts.
inline std::size_t transfer_all_at_once(const boost::system::error_code& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

// Heads are read in reads of at most 4096 bytes; a buffer of 65536 bytes or more without the end
// of the head fails.
inline constexpr std::size_t kHeadReadSize = 4096;
inline constexpr std::size_t kHeadSizeLimit = 65536;

enum class HeadReadFailure { ReadError, ClosedEarly, TooLarge, ClientGone };

struct HeadReadError {
  HeadReadFailure failure;
  boost::system::error_code error;  // ReadError
};

// The peer ended the stream: a plain end of stream, or a TLS peer that closed its connection
// without a close alert, which is how many servers end a response that lasts until the close.
inline bool is_end_of_stream(const boost::system::error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

template <class Stream>
class BufferedStream {
 public:
  explicit BufferedStream(Stream stream) : stream_(std::forward<Stream>(stream)) { buffer_.reserve(kHeadReadSize); }

  Stream& stream() { return stream_; }

  // The head up to and including its empty line; the bytes after it stay buffered. Line ends may
  // be CR LF or a bare LF, read the same way as the head parser reads them, so that the body
  // starts where the parser thinks the head ends.
  boost::asio::awaitable<std::expected<std::string, HeadReadError>> read_head() {
    while (true) {
      if (auto end = head_end(buffer_); end != std::string::npos) {
        auto head = buffer_.substr(0, end);
        buffer_.erase(0, end);
        co_return head;
      }
      if (buffer_.size() >= kHeadSizeLimit) co_return std::unexpected(HeadReadError{HeadReadFailure::TooLarge, {}});
      auto old_size = buffer_.size();
      buffer_.resize(old_size + kHeadReadSize);
      auto [error, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_.data() + old_size, kHeadReadSize),
                                                         use_nothrow);
      buffer_.resize(old_size + n);
      if (n > 0) continue;
      if (error && !is_end_of_stream(error)) {
        co_return std::unexpected(HeadReadError{HeadReadFailure::ReadError, error});
      }
      co_return std::unexpected(HeadReadError{HeadReadFailure::ClosedEarly, {}});
    }
  }

  // Buffered bytes first, then the stream. 0 bytes with no error never happens: end of stream
  // (a TLS close without a close alert included) is reported as eof.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer out) {
    if (!buffer_.empty()) {
      auto n = std::min(out.size(), buffer_.size());
      std::memcpy(out.data(), buffer_.data(), n);
      buffer_.erase(0, n);
      co_return std::pair{boost::system::error_code{}, n};
    }
    auto [error, n] = co_await stream_.async_read_some(out, use_nothrow);
    if (n == 0 && (!error || is_end_of_stream(error))) error = boost::asio::error::eof;
    co_return std::pair{error, n};
  }

  // Just past the first empty line that follows some text (empty lines before a head are
  // skipped by the parser), or npos.
  static std::size_t head_end(std::string_view buffer) {
    std::size_t start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
    for (auto lf = buffer.find('\n', start); lf != std::string_view::npos; lf = buffer.find('\n', lf + 1)) {
      if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') return lf + 2;
      if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') return lf + 3;
    }
    return std::string_view::npos;
  }

  // One more read from the stream, appended to the unconsumed bytes. 0 bytes: the stream ended
  // or failed.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_more() {
    auto old_size = buffer_.size();
    buffer_.resize(old_size + kHeadReadSize);
    auto [error, n] =
        co_await stream_.async_read_some(boost::asio::buffer(buffer_.data() + old_size, kHeadReadSize), use_nothrow);
    buffer_.resize(old_size + n);
    co_return std::pair{error, n};
  }

  // Bytes read from the stream and not consumed yet.
  std::size_t buffered_size() const { return buffer_.size(); }
  std::string_view buffered() const { return buffer_; }

  // Puts bytes taken from the front back in front of the unconsumed ones.
  void put_back(std::string bytes) { buffer_.insert(0, bytes); }

  // Hands the unconsumed bytes over (to a tunnel or a relay that reads the stream itself).
  std::string take_buffered() { return std::exchange(buffer_, {}); }

 private:
  Stream stream_;
  std::string buffer_;
};

}  // namespace norvanta::proxy
