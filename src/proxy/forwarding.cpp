#include "proxy/forwarding.hpp"

#include "proxy/buffered_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

bool is_own_listener(const tcp::endpoint& endpoint, const ProxyContext& context) {
  if (endpoint.port() != context.listen_port) return false;
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback() || address.is_unspecified();
}

namespace {

using ConnectResult = std::expected<tcp::socket, ConnectFailure>;

asio::awaitable<ConnectResult> resolve_and_connect(std::string host, std::uint16_t port, const ProxyContext& context) {
  auto executor = co_await asio::this_coro::executor;
  std::string_view name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) {
    co_return std::unexpected(ConnectFailure{ForwardingError{ForwardingErrorKind::DnsLookupFailed, host}});
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code not_literal;
  auto literal = asio::ip::make_address(name, not_literal);
  if (!not_literal) {
    // An address literal needs no lookup (the resolver would queue it behind its one thread).
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_error, results] = co_await resolver.async_resolve(
        std::string(name), std::to_string(port), asio::ip::resolver_base::numeric_service, use_nothrow);
    if (resolve_error) {
      co_return std::unexpected(ConnectFailure{ForwardingError{ForwardingErrorKind::DnsLookupFailed, host}});
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    co_return std::unexpected(ConnectFailure{ForwardingError{ForwardingErrorKind::DnsLookupFailed, host}});
  }
  for (const auto& endpoint : endpoints) {
    if (is_own_listener(endpoint, context)) co_return std::unexpected(ConnectFailure{});
  }
  tcp::socket socket(executor);
  auto [connect_error, connected] = co_await asio::async_connect(socket, endpoints, use_nothrow);
  (void)connected;
  if (connect_error) co_return std::unexpected(ConnectFailure{forwarding_error_from_io(host, connect_error)});
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // a head and its body may leave in separate writes
  co_return std::move(socket);
}

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_nothrow);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_upstream(std::string host, std::uint16_t port,
                                                                             const ProxyContext& context) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (resolve_and_connect(host, port, context) || wait_for(kConnectTimeout));
  if (outcome.index() == 1) {
    co_return std::unexpected(ConnectFailure{ForwardingError{ForwardingErrorKind::TimedOut, std::move(host)}});
  }
  co_return std::move(std::get<0>(outcome));
}

std::string status_reply_bytes(std::uint16_t status, std::string_view reason) {
  std::string body = "Norvanta proxy error: ";
  body += reason;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason;
  out += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string response_bytes(std::uint16_t status, std::string_view reason, const std::vector<storage::Header>& headers,
                           std::string_view body) {
  std::string out;
  out.reserve(body.size() + 256);
  out += "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason;
  out += "\r\n";
  for (const auto& header : headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

bool is_proxy_only_header(std::string_view name) {
  return equals_ignore_case(name, "proxy-connection") || equals_ignore_case(name, "proxy-authorization");
}

std::string upstream_request_head(std::string_view method, std::string_view path, std::string_view version,
                                  const ParsedRequestHead& received, const std::vector<storage::Header>& headers) {
  std::string out;
  out.reserve(256 + received.raw_header_lines.size() * 32);
  out += method;
  out += ' ';
  out += path;
  out += " HTTP/";
  out += version;
  out += "\r\n";
  bool unchanged = headers == received.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (is_proxy_only_header(headers[i].name)) continue;
    if (unchanged) {
      out += received.raw_header_lines[i];
    } else {
      out += headers[i].name;
      out += ": ";
      out += headers[i].value;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace norvanta::proxy
