#pragma once
// The CONNECT flow of one client connection: the tunnel's record, the loop check, the connection
// to the destination and "200 Connection Established", then what the client's first bytes ask
// for: decryption (inspection on, the host not excluded, a TLS handshake), plain HTTP read as on
// the plain road (browsers' ws://), or a blind relay. A client that leaves before its first bytes
// tell what the tunnel carries ends the tunnel at once: its end goes to the destination and the
// record is completed; so does one that leaves during the TLS set-up of a decrypted tunnel, and a
// tunnel still being set up when the proxy stops. A decrypted tunnel's record is completed with a
// note pointing to its exchanges when it ends.

#include "proxy/connection.hpp"

#include <boost/asio/awaitable.hpp>

namespace norvanta::proxy {

// Runs the whole tunnel; the caller closes the client connection afterwards.
boost::asio::awaitable<void> handle_connect(ClientConnection& client, const ParsedRequestHead& head,
                                            const ProxyContext& context);

}  // namespace norvanta::proxy
