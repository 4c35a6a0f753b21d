#pragma once
// Writing a response body at a pace (a throttle rule's bytes per second) to a client, and waiting
// out a rule's delay, both giving up at once when the client leaves meanwhile.

#include "proxy/client_presence.hpp"
#include "proxy/whole_write.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

// Waits `pause` unless the client leaves first. False: it left.
template <class Stream>
boost::asio::awaitable<bool> pause_while_client_stays(Stream& client, std::chrono::steady_clock::duration pause) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kUnread = kSealsEachBuffer<Stream> ? UnreadBytes::Ignored : UnreadBytes::MeanPresent;
  asio::steady_timer timer(client.get_executor(), pause);
  auto waited = co_await (timer.async_wait(use_nothrow) || until_client_leaves(client.lowest_layer(), kUnread));
  co_return waited.index() == 0;
}

// Writes a body at `rate` bytes (1 when the rate is 0) per second, in as many calls as its bytes
// come: a slice of `rate` bytes, then a one-second pause on the timer before the next; no pause
// after the last slice. A client that leaves during a pause ends the write at once.
template <class Stream>
class PacedWriter {
 public:
  PacedWriter(Stream& socket, std::uint64_t rate) : socket_(socket), slice_(std::max<std::uint64_t>(1, rate)) {}

  // The error, and the bytes the socket took before it.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(std::string_view bytes) {
    constexpr auto kPause = std::chrono::seconds(1);
    std::size_t written = 0;
    while (written < bytes.size()) {
      if (room_ == 0) {
        if (!co_await pause_while_client_stays(socket_, kPause)) co_return std::pair{boost::asio::error::connection_reset, written};
        room_ = slice_;
      }
      auto part = bytes.substr(written, static_cast<std::size_t>(std::min<std::uint64_t>(room_, bytes.size() - written)));
      auto [error, taken] = co_await write_counted(socket_, part);
      written += taken;
      if (error) co_return std::pair{error, written};
      room_ -= part.size();
    }
    co_return std::pair{boost::system::error_code{}, written};
  }

 private:
  Stream& socket_;
  std::uint64_t slice_;
  std::uint64_t room_ = slice_;  // what the current slice may still carry
};

}  // namespace norvanta::proxy
