// The chunked answer: the head, a chunk per full buffer, and the last chunk.

#include "bridge/chunked_answer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>

namespace norvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A client that takes nothing for this long is given up, which frees the writing thread.
constexpr auto kChunkWriteTimeout = std::chrono::seconds(60);

}  // namespace

ChunkedAnswer::ChunkedAnswer(boost::beast::tcp_stream& stream, bool keep_alive, bool may_send, std::size_t chunk_bytes)
    : stream_(stream), keep_alive_(keep_alive), may_send_(may_send), chunk_bytes_(chunk_bytes) {
  buffer_.reserve(chunk_bytes_);
}

void ChunkedAnswer::append(std::string_view text) {
  if (!may_send_) {
    buffer_ += text;
    return;
  }
  while (!text.empty()) {
    const std::size_t room = chunk_bytes_ - buffer_.size();
    buffer_.append(text.substr(0, room));
    text.remove_prefix(std::min(room, text.size()));
    if (buffer_.size() < chunk_bytes_) return;
    // The socket belongs to the connection's executor: the chunk is written there, and this
    // thread waits for it, which is what holds memory to one buffer however slow the client.
    asio::co_spawn(stream_.get_executor(), send_held(), asio::use_future).get();
  }
}

asio::awaitable<void> ChunkedAnswer::send_held() {
  stream_.expires_after(kChunkWriteTimeout);
  if (!started_) {
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    head.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> serializer(head);
    co_await http::async_write_header(stream_, serializer, asio::use_awaitable);
    started_ = true;
  }
  if (!buffer_.empty()) co_await asio::async_write(stream_, http::make_chunk(asio::buffer(buffer_)), asio::use_awaitable);
  buffer_.clear();
  stream_.expires_never();
}

asio::awaitable<void> ChunkedAnswer::finish() {
  co_await send_held();
  stream_.expires_after(kChunkWriteTimeout);
  co_await asio::async_write(stream_, http::make_chunk_last(), asio::use_awaitable);
  stream_.expires_never();
}

}  // namespace norvanta::bridge
