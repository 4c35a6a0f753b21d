// The chunked answer: the head, a chunk per full buffer, and the last chunk.

#include "bridge/chunked_answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace norvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

}  // namespace

ChunkedAnswer::ChunkedAnswer(boost::beast::tcp_stream& stream, bool keep_alive, bool may_send, std::size_t chunk_bytes,
                             std::chrono::milliseconds write_timeout)
    : stream_(stream), keep_alive_(keep_alive), may_send_(may_send), chunk_bytes_(chunk_bytes),
      write_timeout_(write_timeout) {}

asio::awaitable<boost::system::error_code> ChunkedAnswer::append(std::string_view text) {
  buffer_ += text;
  if (!may_send_ || buffer_.size() < chunk_bytes_) co_return boost::system::error_code{};
  co_return co_await send_held();
}

asio::awaitable<boost::system::error_code> ChunkedAnswer::send_held() {
  stream_.expires_after(write_timeout_);
  if (!started_) {
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    head.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> serializer(head);
    auto [error, written] = co_await http::async_write_header(stream_, serializer, as_tuple(use_awaitable));
    (void)written;
    if (error) co_return error;
    started_ = true;
  }
  if (!buffer_.empty()) {
    auto [error, written] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(buffer_)), as_tuple(use_awaitable));
    (void)written;
    if (error) co_return error;
  }
  buffer_.clear();
  stream_.expires_never();
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> ChunkedAnswer::finish() {
  const boost::system::error_code held = co_await send_held();
  if (held) co_return held;
  stream_.expires_after(write_timeout_);
  auto [error, written] = co_await asio::async_write(stream_, http::make_chunk_last(), as_tuple(use_awaitable));
  (void)written;
  stream_.expires_never();
  co_return error;
}

}  // namespace norvanta::bridge
