#pragma once
// What a CONNECT tunnel carries, told from the client's first bytes, and the serving of a tunnel
// that carries plain HTTP/1.1. Browsers send ws:// WebSockets through an HTTP proxy as CONNECT
// tunnels that then speak plain HTTP; the proxy reads, relays and records those requests as it
// does plain requests, with the tunnel's host and port as their destination. A tunnel that opens
// with TLS is decrypted or relayed as before; anything else is relayed blind. A head the plain road
// refuses is refused inside the tunnel too.

#include "proxy/connection.hpp"
#include "proxy/request_target.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace norvanta::proxy {

enum class TunnelOpening {
  Tls,          // a TLS handshake record
  Http,         // an HTTP/1.x request line
  Other,        // any other bytes
  ServerFirst,  // the destination spoke before the client did
  ClientEnded,  // the client ended or reset its side before its bytes told
};

// What the client's first bytes in a tunnel are; none while too few have arrived to tell (an
// HTTP request line is known once its line end has arrived).
std::optional<TunnelOpening> classify_tunnel_opening(std::string_view first_bytes);

// Reads the client's first bytes into its buffer until they tell what the tunnel carries, the
// destination sends first, or the client leaves. Nothing is sent either way.
boost::asio::awaitable<TunnelOpening> await_tunnel_opening(ClientConnection& client,
                                                           boost::asio::ip::tcp::socket& upstream);

// How a tunnel read as plain HTTP ended.
struct PlainTunnelEnd {
  enum class Kind {
    Served,       // its requests were served until the tunnel ended
    ClientEnded,  // the client left before its first head was complete; `upstream` is still open
    HeadRefused,  // a head the plain road refuses: the tunnel ends as that road ends the connection
  } kind = Kind::Served;
  std::string refusal;  // HeadRefused: why, as the plain road's head reading puts it
};

// Serves the tunnel's plain HTTP requests one after the other, each on a connection of its own to
// `destination` (scheme "http", the CONNECT host and port), as on the plain road. The bytes of an
// incomplete first head stay in the client's buffer.
boost::asio::awaitable<PlainTunnelEnd> serve_plain_http_tunnel(ClientConnection& client,
                                                               boost::asio::ip::tcp::socket& upstream,
                                                               const RequestTarget& destination,
                                                               const ProxyContext& context);

}  // namespace norvanta::proxy
