#pragma once
// An answer sent while it is being written: the text a command gives in pieces is gathered in a
// buffer and, each time the buffer fills, sent as one chunk of an HTTP/1.1 chunked answer, so the
// whole text is never held. Nothing goes out before the buffer first fills, so a short answer, or
// a failure found early, is still answered the usual way, whole.
//
// Every write runs on the connection's own executor with its own deadline: a reader that takes
// nothing for that long, or leaves, ends the answer, and waiting for it holds no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace norvanta::bridge {

class ChunkedAnswer {
 public:
  // The answer's status is 200 and its type JSON; `keep_alive` is written in its head. Without
  // `may_send` (a client that knows no chunks) the whole text is held.
  // A reader that takes nothing of a chunk for `write_timeout` is given up.
  ChunkedAnswer(boost::beast::tcp_stream& stream, bool keep_alive, bool may_send, std::size_t chunk_bytes,
                std::chrono::milliseconds write_timeout);

  // Adds text; when the buffer fills it is sent as a chunk (the head first). Gives the write's
  // error when the reader left or took nothing within the deadline (the stream is then closed).
  boost::asio::awaitable<boost::system::error_code> append(std::string_view text);

  // Whether anything was sent; until then the whole text is held.
  bool started() const { return started_; }
  // The text held while nothing was sent.
  std::string take_unsent() { return std::move(buffer_); }
  // Once the text is complete: sends what is held and the last chunk.
  boost::asio::awaitable<boost::system::error_code> finish();

 private:
  boost::asio::awaitable<boost::system::error_code> send_held();

  boost::beast::tcp_stream& stream_;
  bool keep_alive_;
  bool may_send_;
  std::size_t chunk_bytes_;
  std::chrono::milliseconds write_timeout_;
  std::string buffer_;
  bool started_ = false;
};

}  // namespace norvanta::bridge
