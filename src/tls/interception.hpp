#pragma once
// Setting up the decryption of one CONNECT tunnel: the TLS server role towards the client with a
// leaf minted for the CONNECT host, then the TLS client role towards the origin over the upstream
// connection the proxy already opened, validated against the upstream roots for that host.
//
// The proxy calls `establish_interception` after it has answered "HTTP/1.1 200 Connection
// Established". On success it serves the decrypted requests over the two returned streams; on a
// fallback it records the reason, opens a new upstream connection and relays the client's raw
// bytes (the client socket is borrowed and stays usable; the upstream socket is consumed).

#include "tls/certificate.hpp"
#include "tls/prefixed_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <optional>
#include <string>

namespace norvanta::tls {

// What the tunnel's TLS details record (the same for every decrypted request of the tunnel).
struct TunnelTlsDetails {
  std::optional<std::string> protocol;      // of the upstream session: "TLSv1_3" / "TLSv1_2"
  std::optional<std::string> cipher_suite;  // e.g. "TLS13_AES_128_GCM_SHA256"
  // The first certificate the origin presented; absent when it presented none.
  std::optional<CertificateDescription> origin_certificate;
  // The leaf presented to the client; absent when its PEM yields no certificate.
  std::optional<CertificateDescription> client_facing_certificate;
};

using ClientTlsStream = boost::asio::ssl::stream<PrefixedStream>;
using UpstreamTlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct InterceptedTunnel {
  // The contexts outlive the streams built on them.
  SharedTlsContext server_context;
  SharedTlsContext upstream_context;
  ClientTlsStream client;      // TLS server role over the borrowed client socket
  UpstreamTlsStream upstream;  // TLS client role over the owned upstream socket
  double tls_ms = 0;           // leaf lookup or minting and both handshakes
  TunnelTlsDetails details;
};

// Why a tunnel is not decrypted. `reason` is the TlsError display text (no leaf or no server
// configuration; the client has not begun TLS yet), "TLS handshake with client failed: {}",
// "invalid hostname for TLS SNI" or "upstream TLS validation failed: {}" (the client's TLS
// session is dropped without a close alert in the last two). `unread_client_bytes` are the bytes
// of `client_prefix` the TLS server did not consume: the raw relay must send them first.
// `authority_expired`: no leaf could be had because the authority has expired; inspection was
// asked for and cannot be given, so the tunnel is refused rather than relayed undecrypted.
// `abandoned`: the set-up was given up, because the client ended its stream (closed, reset or
// half-closed) before its handshake was through or because the caller stopped waiting; `reason`
// is empty and nothing is left to relay.
struct InterceptionFallback {
  std::string reason;
  std::string unread_client_bytes;
  bool authority_expired = false;
  bool abandoned = false;
};

// `client_prefix` holds bytes already read from the client after the CONNECT head. Neither
// handshake has a time limit: a caller that stops waiting (its client left during the origin's
// handshake, say) cancels the call. `leaves` must outlive the call.
boost::asio::awaitable<std::expected<InterceptedTunnel, InterceptionFallback>> establish_interception(
    boost::asio::ip::tcp::socket& client, std::string client_prefix, boost::asio::ip::tcp::socket upstream,
    std::string host, LeafCertificateCache& leaves, SharedTlsContext upstream_context);

}  // namespace norvanta::tls
