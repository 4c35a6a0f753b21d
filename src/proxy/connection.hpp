#pragma once
// One accepted client connection: its request heads one after the other (keep-alive), plain HTTP
// exchanges forwarded over a new upstream connection each, CONNECT tunnels, and WebSocket relays
// after an upgrade. Every exchange is reported to the context's capture sink as it goes.

#include "proxy/buffered_stream.hpp"
#include "proxy/controller.hpp"
#include "proxy/http_head.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace norvanta::proxy {

using ClientConnection = BufferedStream<boost::asio::ip::tcp::socket>;

// Runs until the client closes, a head fails, a CONNECT ends, or an exchange ends the connection.
// The caller runs it on a strand of its own.
boost::asio::awaitable<void> handle_client_connection(boost::asio::ip::tcp::socket socket,
                                                      std::shared_ptr<const ProxyContext> context);

// One plain (non-CONNECT) exchange. True: the client connection stays open for the next head.
boost::asio::awaitable<bool> handle_http_request(ClientConnection& client, ParsedRequestHead head,
                                                 const ProxyContext& context);

// The CONNECT flow: record, loop check, connect, "200 Connection Established", blind tunnel.
boost::asio::awaitable<void> handle_connect(ClientConnection& client, const ParsedRequestHead& head,
                                            const ProxyContext& context);

// The destination names the proxy itself: its own port and one of its local host names.
bool targets_own_listener(std::string_view host, std::uint16_t port, const ProxyContext& context);

// A request that asks to switch to WebSocket (Connection has the token upgrade, Upgrade is
// websocket); the same test applies to the 101 response's headers.
bool is_websocket_upgrade_headers(const std::vector<storage::Header>& headers);

// Milliseconds between two monotonic instants as a real number.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// A duration of `ms` milliseconds, capped instead of overflowing the clock's representation.
std::chrono::steady_clock::duration saturating_milliseconds(std::uint64_t ms);

}  // namespace norvanta::proxy
