#include "proxy/connection.hpp"

#include "proxy/client_presence.hpp"
#include "proxy/connect_tunnel.hpp"
#include "proxy/http_exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Sends the end of stream, then discards what the client still sends (an unread request body, say)
// until it closes too or a short while has passed: closing with unread bytes would reset the
// connection and could destroy the reply before the client has read it. A client that has left
// with nothing unread is closed at once (its end may have been read already, and is not announced
// to a second reader).
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kLingerTime = std::chrono::seconds(2);
  constexpr std::size_t kLingerBytes = 1 << 20;
  boost::system::error_code ignored;
  if (peer_has_left(socket, UnreadBytes::MeanPresent)) {
    socket.close(ignored);
    co_return;
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 16384> buffer;
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
      auto [error, n] = co_await s.async_read_some(asio::buffer(buffer), use_nothrow);
      if (error) co_return;
      discarded += n;
    }
  };
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  co_await (drain(socket) || timer.async_wait(use_nothrow));
  socket.close(ignored);
}

}  // namespace

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Clock::duration saturating_milliseconds(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

bool targets_own_listener(std::string_view host, std::uint16_t port, const ProxyContext& context) {
  if (port != context.listen_port) return false;
  return std::any_of(context.local_host_names.begin(), context.local_host_names.end(),
                     [&](const std::string& name) { return equals_ignore_case(host, name); });
}

asio::awaitable<bool> wait_for_room_to_serve(const ProxyContext& context) {
  co_await context.capture_sink->wait_for_room();
  co_return !context.draining->load();
}

asio::awaitable<void> handle_client_connection(tcp::socket socket, std::shared_ptr<const ProxyContext> context) {
  ClientConnection client(std::move(socket));
  while (true) {
    auto head_bytes = co_await client.read_head();
    if (!head_bytes || context->draining->load()) break;
    const auto head_arrived = Clock::now();
    auto head = parse_request_head(*head_bytes);
    if (!head) break;
    if (!co_await wait_for_room_to_serve(*context)) break;
    if (equals_ignore_case(head->method, "CONNECT")) {
      co_await handle_connect(client, *head, *context);
      break;
    }
    if (!co_await handle_http_request(client, std::move(*head), head_arrived, *context)) break;
  }
  co_await close_gracefully(client.stream());
}

}  // namespace norvanta::proxy
