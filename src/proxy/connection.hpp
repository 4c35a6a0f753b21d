#pragma once
// One accepted client connection: its request heads one after the other (keep-alive), each handed
// to a plain HTTP exchange (http_exchange.hpp) or a CONNECT tunnel, and its graceful close.

#include "proxy/buffered_stream.hpp"
#include "proxy/controller.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace norvanta::proxy {

using ClientConnection = BufferedStream<boost::asio::ip::tcp::socket>;

// Waits while the capture writer is behind (the calling coroutine only). False when the proxy began
// to stop meanwhile: the shutdown no longer waits for the store then, so an exchange served after
// this wait could be answered with no record of it. The caller then takes no further request.
boost::asio::awaitable<bool> wait_for_room_to_serve(const ProxyContext& context);

// Runs until the client closes, a head fails, a CONNECT ends, or an exchange ends the connection.
// The caller runs it on a strand of its own.
boost::asio::awaitable<void> handle_client_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<const ProxyContext> context);

// The destination names the proxy itself: its own port and one of its local host names.
bool targets_own_listener(std::string_view host, std::uint16_t port, const ProxyContext& context);

// Milliseconds between two monotonic instants as a real number.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// A duration of `ms` milliseconds, capped instead of overflowing the clock's representation.
std::chrono::steady_clock::duration saturating_milliseconds(std::uint64_t ms);

}  // namespace norvanta::proxy
