// Watching a connection for its peer's bytes or end without reading from it: a look at the socket
// first (poll, and a peek for an end of stream), then readiness from the event loop.

#include "proxy/client_presence.hpp"

#include "proxy/buffered_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace norvanta::proxy {

namespace asio = boost::asio;

namespace {

enum class PeerState { Quiet, HasUnreadBytes, Gone };

PeerState peer_state(int fd, UnreadBytes unread) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&watched, 1, 0) < 0) return errno == EINTR ? PeerState::Quiet : PeerState::Gone;
  if (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) return PeerState::Gone;
  char byte;
  auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return PeerState::Gone;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? PeerState::Quiet : PeerState::Gone;
  if (unread == UnreadBytes::Ignored && (watched.revents & POLLRDHUP)) return PeerState::Gone;
  return PeerState::HasUnreadBytes;
}

// The event loop announces each arrival once, when it happens: an arrival between a look at the
// socket and the start of a wait would not wake that wait. The wait therefore also ends after this
// long, and the socket is looked at again.
constexpr auto kLookAgain = std::chrono::seconds(1);

// Waits until the socket is ready to read or `look_again` has passed. True: the wait was cancelled.
asio::awaitable<bool> wait_for_readiness(asio::ip::tcp::socket::lowest_layer_type& socket,
                                         std::chrono::steady_clock::duration look_again = kLookAgain) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), look_again);
  auto ended = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow) || timer.async_wait(use_nothrow));
  auto error = std::visit([](const auto& result) { return std::get<0>(result); }, ended);
  co_return error == asio::error::operation_aborted;
}

// The bytes that arrived on `fd` and have not been read, or none when the system cannot say.
std::optional<std::uint64_t> unread_byte_count(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

}  // namespace

bool peer_has_left(asio::ip::tcp::socket::lowest_layer_type& socket, UnreadBytes unread) {
  return peer_state(socket.native_handle(), unread) == PeerState::Gone;
}

asio::awaitable<void> until_readable(asio::ip::tcp::socket::lowest_layer_type& socket) {
  while (true) {
    pollfd watched{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) != 0) co_return;  // bytes, an end, an error, or a failed look: the reader finds out
    if (co_await wait_for_readiness(socket)) co_return;
  }
}

asio::awaitable<void> until_client_leaves(asio::ip::tcp::socket::lowest_layer_type& socket, UnreadBytes unread) {
  // Unread bytes keep the socket readable, so readiness says nothing more about it: from then on
  // its state is looked at again after this pause.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  asio::steady_timer timer(socket.get_executor());
  while (true) {
    auto state = peer_state(socket.native_handle(), unread);
    if (state == PeerState::Gone) co_return;
    if (state == PeerState::Quiet) {
      if (co_await wait_for_readiness(socket)) co_return;  // cancelled: nobody waits for it
      continue;
    }
    if (unread == UnreadBytes::MeanPresent) timer.expires_at(asio::steady_timer::time_point::max());
    else timer.expires_after(kRecheck);
    auto [cancelled] = co_await timer.async_wait(use_nothrow);
    if (cancelled) co_return;
  }
}

asio::awaitable<void> until_client_abandons_body(asio::ip::tcp::socket::lowest_layer_type& socket,
                                                 std::function<std::uint64_t()> owed) {
  // A client that stops sending leaves its end behind the bytes the proxy has not read: the event
  // loop may have announced those long before, so the socket is looked at again this often too.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  while (true) {
    const int fd = socket.native_handle();
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) < 0 && errno != EINTR) co_return;
    if (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) co_return;  // reset, or gone altogether
    if (watched.revents & POLLRDHUP) {
      // Closed with nothing unread, as a client that leaves is taken to be everywhere; or with
      // less than the body still needs, which can then never be whole.
      auto unread = unread_byte_count(fd);
      if (!unread || *unread == 0 || *unread < owed()) co_return;
    }
    if (co_await wait_for_readiness(socket, kRecheck)) co_return;  // cancelled: nobody waits for it
  }
}

}  // namespace norvanta::proxy
