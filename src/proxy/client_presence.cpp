// Watching a client connection for its end without reading from it: readiness from the event
// loop, then a look at the socket (a peek for an end of stream, poll for a shut-down peer).

#include "proxy/client_presence.hpp"

#include "proxy/buffered_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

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

}  // namespace

asio::awaitable<void> until_client_leaves(asio::ip::tcp::socket::lowest_layer_type& socket, UnreadBytes unread) {
  // Unread bytes keep the socket readable, so readiness says nothing more about it: from then on
  // its state is looked at again after this pause.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  asio::steady_timer timer(socket.get_executor());
  while (true) {
    auto [error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow);
    if (error) co_return;  // cancelled, or the socket is unusable: either way nobody waits for it
    while (true) {
      auto state = peer_state(socket.native_handle(), unread);
      if (state == PeerState::Gone) co_return;
      if (state == PeerState::Quiet) break;
      if (unread == UnreadBytes::MeanPresent) timer.expires_at(asio::steady_timer::time_point::max());
      else timer.expires_after(kRecheck);
      auto [cancelled] = co_await timer.async_wait(use_nothrow);
      if (cancelled) co_return;
    }
  }
}

}  // namespace norvanta::proxy
