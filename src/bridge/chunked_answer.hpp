#pragma once
// An answer sent while it is being written: the text a command gives in pieces is gathered in a
// fixed buffer and, each time the buffer fills, sent as one chunk of an HTTP/1.1 chunked answer,
// so the whole text is never held. Nothing goes out before the buffer first fills, so a short
// answer, or a failure found early, is still answered the usual way, whole.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace norvanta::bridge {

class ChunkedAnswer {
 public:
  // The answer's status is 200 and its type JSON; `keep_alive` is written in its head. Without
  // `may_send` (a client that knows no chunks) the whole text is held.
  ChunkedAnswer(boost::beast::tcp_stream& stream, bool keep_alive, bool may_send, std::size_t chunk_bytes = 256 * 1024);

  // Adds text; whenever the buffer fills it is sent as a chunk (the head first), the caller waiting
  // until the socket took it. Called off the connection's executor (on a blocking-work thread)
  // while the connection's coroutine waits for the command, so nothing else uses the stream.
  // Throws boost::system::system_error when the client cannot be written to.
  void append(std::string_view text);

  // Whether anything was sent; until then the whole text is held.
  bool started() const { return started_; }
  // The text held while nothing was sent.
  std::string take_unsent() { return std::move(buffer_); }
  // On the connection's executor, once the text is complete: sends what is held and the last chunk.
  boost::asio::awaitable<void> finish();

 private:
  boost::asio::awaitable<void> send_held();

  boost::beast::tcp_stream& stream_;
  bool keep_alive_;
  bool may_send_;
  std::size_t chunk_bytes_;
  std::string buffer_;
  bool started_ = false;
};

}  // namespace norvanta::bridge
