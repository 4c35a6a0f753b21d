#pragma once
// Reaching the destination and the proxy's own replies: the upstream TCP connect (10 seconds for
// resolving and every attempt together) with the self-loop check on the resolved addresses, the
// plain-text error reply, a complete response, and the request line and headers sent upstream.

#include "proxy/controller.hpp"
#include "proxy/forwarding_error.hpp"
#include "proxy/http_head.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::proxy {

inline constexpr std::chrono::seconds kConnectTimeout{10};

// Why no upstream connection was made: a forwarding error, or the destination resolved to the
// proxy's own listener.
struct ConnectFailure {
  std::optional<ForwardingError> error;  // none: a proxy loop
  bool is_loop() const { return !error; }
};

// True when `endpoint` is the listener itself: its port, on any loopback or unspecified address.
bool is_own_listener(const boost::asio::ip::tcp::endpoint& endpoint, const ProxyContext& context);

// Resolves host (brackets of an IPv6 literal removed) and connects to the addresses in turn.
// Failures carry the host alone: "connection refused by {host}", "DNS lookup failed for {host}", ...
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, ConnectFailure>> connect_upstream(
    std::string host, std::uint16_t port, const ProxyContext& context);

// "HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain\r\nContent-Length: {n}\r\n
// Connection: close\r\n\r\nNorvanta proxy error: {reason}"
std::string status_reply_bytes(std::uint16_t status, std::string_view reason);

// "HTTP/1.1 {status} {reason}\r\n", one "{name}: {value}\r\n" per header, "\r\n", then the body.
std::string response_bytes(std::uint16_t status, std::string_view reason, const std::vector<storage::Header>& headers,
                           std::string_view body);

// The request line "{method} {path} HTTP/{version}" and the headers to send upstream. When
// `headers` still equal the received ones, the received lines go out byte for byte; otherwise
// the edited list is written. Proxy-Connection and Proxy-Authorization are never sent.
std::string upstream_request_head(std::string_view method, std::string_view path, std::string_view version,
                                  const ParsedRequestHead& received, const std::vector<storage::Header>& headers);

// Header names that stay between the client and the proxy.
bool is_proxy_only_header(std::string_view name);

}  // namespace norvanta::proxy
