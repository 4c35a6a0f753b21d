#pragma once
// One accepted client connection: its request heads one after the other (keep-alive), plain HTTP
// exchanges forwarded over a new upstream connection each, CONNECT tunnels, and WebSocket relays
// after an upgrade. Every exchange is reported to the context's capture sink as it goes.

#include "proxy/buffered_stream.hpp"
#include "proxy/controller.hpp"
#include "proxy/http_head.hpp"
#include "proxy/request_target.hpp"
#include "storage/traffic_model.hpp"
#include "tls/interception.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// One plain (non-CONNECT) exchange. True: the client connection stays open for the next head.
boost::asio::awaitable<bool> handle_http_request(ClientConnection& client, ParsedRequestHead head,
                                                 const ProxyContext& context);

// A plain request that came through a CONNECT tunnel: handled as `handle_http_request` does, with
// the tunnel's `destination` (scheme "http", the CONNECT host and port) in place of the one the
// request names.
boost::asio::awaitable<bool> handle_tunnelled_http_request(ClientConnection& client, ParsedRequestHead head,
                                                           const RequestTarget& destination,
                                                           const ProxyContext& context);

// What the exchanges of one decrypted tunnel share.
struct DecryptedTunnel {
  std::string host;  // the CONNECT host as the client wrote it
  std::uint16_t port = 443;
  storage::TlsInfo tls_info;  // recorded with every exchange of the tunnel
  // The set-up's time, reported by the first exchange that gets an answer and then cleared.
  std::optional<double> tls_ms;
};

using DecryptedClient = BufferedStream<tls::ClientTlsStream&>;
using DecryptedUpstream = BufferedStream<tls::UpstreamTlsStream&>;

// One exchange of a decrypted tunnel, forwarded over the tunnel's upstream TLS session; the same
// road as a plain exchange but for the tunnel's URL and TLS details, no proxy error replies, and
// total_ms counted from `loop_start` (before the head was read). True: read the tunnel's next head.
boost::asio::awaitable<bool> handle_decrypted_request(DecryptedClient& client, DecryptedUpstream& upstream,
                                                      ParsedRequestHead head,
                                                      std::chrono::steady_clock::time_point loop_start,
                                                      DecryptedTunnel& tunnel, const ProxyContext& context);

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
