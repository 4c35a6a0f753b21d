#pragma once
// Decrypting one CONNECT tunnel: the TLS set-up with a leaf minted for the CONNECT host (see
// tls/interception.hpp), then the tunnel's decrypted requests one after the other over its single
// upstream TLS session, each recorded as a traffic event of its own with the tunnel's TLS details.

#include "proxy/connection.hpp"
#include "proxy/http_exchange.hpp"
#include "storage/traffic_model.hpp"
#include "tls/interception.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace norvanta::proxy {

// Runs after "200 Connection Established" when the context has HTTPS inspection and the host is
// not excluded. `client_bytes`: what the client sent after its CONNECT head. Takes over
// `upstream`. Returns nothing once the tunnel has been served and is over (both TLS sessions are
// dropped without a close alert), or the fallback when it could not be decrypted: its reason, and
// the client bytes the raw relay must send first. The set-up is abandoned (nothing to relay) when
// the client leaves during either handshake or the proxy stops meanwhile.
boost::asio::awaitable<std::optional<tls::InterceptionFallback>> intercept_https(
    ClientConnection& client, std::string client_bytes, boost::asio::ip::tcp::socket upstream, std::string host,
    std::uint16_t port, const ProxyContext& context);

// The TLS details every exchange of the tunnel records: the upstream session's protocol and suite,
// the origin's first certificate, and the leaf presented to the client. `valid` is always true: an
// origin that fails verification is never decrypted.
storage::TlsInfo tls_info_from_details(const tls::TunnelTlsDetails& details);

}  // namespace norvanta::proxy
