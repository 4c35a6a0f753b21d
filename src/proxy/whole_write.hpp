#pragma once
// Writing a head and a body, or any two parts, to a stream as one whole write: the system gets as
// much as it takes in each call, and over TLS two short parts leave as one record, so one packet.
// The caller may pass a completion condition of its own (to watch the bytes being taken, say), and
// learn how many bytes the stream took before an error.

#include "proxy/buffered_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::proxy {

// A TLS stream seals each buffer of a sequence into records of its own, one socket write each.
template <class Stream>
inline constexpr bool kSealsEachBuffer = requires(Stream& stream) { stream.next_layer(); };

// A head and a short body that leave together: over TLS one record, so one packet, not two.
inline constexpr std::size_t kJoinedWriteLimit = 16384;

// The error, and how many of the bytes the socket took before it.
template <class Stream, class Condition = decltype(&transfer_all_at_once)>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_counted(
    Stream& socket, std::string_view first, std::string_view second = {}, Condition condition = &transfer_all_at_once) {
  if constexpr (kSealsEachBuffer<Stream>) {
    if (!first.empty() && !second.empty() && first.size() + second.size() <= kJoinedWriteLimit) {
      std::string joined;
      joined.reserve(first.size() + second.size());
      joined.append(first).append(second);
      co_return co_await write_counted(socket, joined, {}, condition);
    }
  }
  std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(first), boost::asio::buffer(second)};
  auto [error, n] = co_await boost::asio::async_write(socket, buffers, condition, use_nothrow);
  if (!error && n != first.size() + second.size()) error = boost::asio::error::broken_pipe;
  co_return std::pair{error, n};
}

template <class Stream, class Condition = decltype(&transfer_all_at_once)>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& socket, std::string_view first, std::string_view second = {},
                                                            Condition condition = &transfer_all_at_once) {
  auto [error, written] = co_await write_counted(socket, first, second, condition);
  co_return error;
}

}  // namespace norvanta::proxy
