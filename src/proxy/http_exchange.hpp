#pragma once
// One HTTP exchange from its parsed head to the relayed response: forwarded over a new upstream
// connection of its own on the plain road and in a plain tunnel, over the tunnel's upstream TLS
// session in a decrypted tunnel; rules applied, bodies relayed and recorded, a WebSocket relay
// after an upgrade. Every exchange is reported to the context's capture sink as it goes.

#include "proxy/buffered_stream.hpp"
#include "proxy/connection.hpp"
#include "proxy/controller.hpp"
#include "proxy/http_head.hpp"
#include "proxy/request_target.hpp"
#include "storage/traffic_model.hpp"
#include "tls/interception.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::proxy {

// An exchange's time (total_ms) counts from `head_arrived`, the moment its request head was read
// whole: the wait for that head on a kept-alive connection or tunnel is the client's idleness, not
// the exchange's.

// One plain (non-CONNECT) exchange. True: the client connection stays open for the next head.
boost::asio::awaitable<bool> handle_http_request(ClientConnection& client, ParsedRequestHead head,
                                                 std::chrono::steady_clock::time_point head_arrived,
                                                 const ProxyContext& context);

// A plain request that came through a CONNECT tunnel: handled as `handle_http_request` does, with
// the tunnel's `destination` (scheme "http", the CONNECT host and port) in place of the one the
// request names.
boost::asio::awaitable<bool> handle_tunnelled_http_request(ClientConnection& client, ParsedRequestHead head,
                                                           std::chrono::steady_clock::time_point head_arrived,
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
// road as a plain exchange but for the tunnel's URL and TLS details and no proxy error replies.
// True: read the tunnel's next head.
boost::asio::awaitable<bool> handle_decrypted_request(DecryptedClient& client, DecryptedUpstream& upstream,
                                                      ParsedRequestHead head,
                                                      std::chrono::steady_clock::time_point head_arrived,
                                                      DecryptedTunnel& tunnel, const ProxyContext& context);

// A request that asks to switch to WebSocket (Connection has the token upgrade, Upgrade is
// websocket); the same test applies to the 101 response's headers.
bool is_websocket_upgrade_headers(const std::vector<storage::Header>& headers);

}  // namespace norvanta::proxy
