// The CONNECT flow: the tunnel's record, the connection to its destination, and what runs inside it.

#include "proxy/connect_tunnel.hpp"

#include "core/utf8.hpp"
#include "proxy/client_presence.hpp"
#include "proxy/forwarding.hpp"
#include "proxy/https_interception.hpp"
#include "proxy/plain_tunnel.hpp"
#include "storage/rule_made.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kConnectLoopText = "Proxy loop detected on CONNECT target.";
constexpr std::string_view kTunnelFailedText = "Failed to establish the CONNECT tunnel.";
constexpr std::string_view kTunnelReason = "HTTPS inspection requires certificate setup.";
constexpr std::string_view kNotTlsTunnelReason = "The client did not begin the tunnel with a TLS handshake.";
constexpr std::string_view kClientLeftTunnelReason = "The client closed the tunnel before sending anything.";
constexpr std::string_view kClientLeftHandshakeReason = "The client closed the tunnel during its TLS handshake.";
constexpr std::string_view kStoppedReason = "The proxy stopped before the tunnel was set up.";
constexpr std::string_view kPlainHttpTunnelNote =
    "The tunnel carried plain HTTP; its requests are recorded as exchanges of their own.";
constexpr std::string_view kDecryptedTunnelNote =
    "The tunnel was decrypted; its requests are recorded as exchanges of their own.";
constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

void send(const ProxyContext& context, engine::CaptureEvent event) {
  context.capture_sink->record_capture_event(std::move(event));
}

asio::awaitable<void> write_bad_gateway(tcp::socket& client) {
  auto reply = status_reply_bytes(502, "Bad Gateway");
  co_await asio::async_write(client, asio::buffer(reply), use_nothrow);  // a failed reply changes nothing
}

// A CONNECT record whose tunnel is relayed blind gets this pseudo-response with the reason.
void record_tunnel_response(const ProxyContext& context, const Uuid& id, std::string reason) {
  send(context, engine::ResponseStarted{id, 0, std::string(storage::kTunnelStatusText), {}});
  send(context, engine::ResponseBody{id, storage::Body::unavailable(std::move(reason))});
}

void complete_connect_record(const ProxyContext& context, const Uuid& id, Clock::time_point start) {
  storage::Timing timing;
  timing.total_ms = elapsed_ms(start, Clock::now());
  send(context, engine::Completed{id, timing});
}

// Copies one direction of a tunnel until its end of input, then half-closes the other side. A
// failure closes both sockets, which ends the other direction as well.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::string already_read) {
  if (!already_read.empty()) {
    auto [error, n] = co_await asio::async_write(to, asio::buffer(already_read), use_nothrow);
    (void)n;
    if (error) {
      boost::system::error_code ignored;
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
  }
  std::array<char, 8192> buffer;
  while (true) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), use_nothrow);
    if (n > 0) {
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_nothrow);
      (void)written;
      if (write_error) read_error = write_error;
    }
    boost::system::error_code ignored;
    if (read_error == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) {
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
  }
}


// A client that left before its first bytes told what the tunnel carries: what it sent goes to
// the destination, then the end of its stream, and the destination's side is closed at once
// instead of waiting for whatever it may still answer nobody.
asio::awaitable<void> pass_end_to_destination(tcp::socket& upstream, std::string client_bytes) {
  boost::system::error_code ignored;
  if (!client_bytes.empty()) co_await asio::async_write(upstream, asio::buffer(client_bytes), use_nothrow);
  upstream.shutdown(tcp::socket::shutdown_send, ignored);
  upstream.close(ignored);
}

// What runs inside an established tunnel: decrypted exchanges, plain HTTP, or the bytes relayed
// blind, and the end of the CONNECT record. (Apart from the set-up also because GCC 12, inlining
// the frame's allocation into one large coroutine, warned falsely that Asio frees it mismatched.)
asio::awaitable<void> run_tunnel(ClientConnection& client, tcp::socket upstream, const std::string& host,
                                 std::uint16_t port, const Uuid& id, Clock::time_point start,
                                 const ProxyContext& context) {
  using namespace asio::experimental::awaitable_operators;
  const auto& inspection = context.https_inspection;
  const bool decrypts = inspection && !host_matches_exclusions(inspection->exclusion_patterns, host);
  // Browsers send ws:// (and plain http://) through a proxy as CONNECT tunnels of plain HTTP.
  auto opened = co_await (await_tunnel_opening(client, upstream) || context.stopped->until_triggered());
  if (opened.index() == 1) {
    record_tunnel_response(context, id, std::string(kStoppedReason));
    complete_connect_record(context, id, start);
    co_return;
  }
  const auto opening = std::get<0>(opened);
  if (opening == TunnelOpening::ClientEnded) {
    const bool sent_nothing = client.buffered_size() == 0;
    auto reason = !decrypts ? kTunnelReason : sent_nothing ? kClientLeftTunnelReason : kNotTlsTunnelReason;
    record_tunnel_response(context, id, std::string(reason));
    co_await pass_end_to_destination(upstream, client.take_buffered());
    complete_connect_record(context, id, start);
    co_return;
  }
  if (opening == TunnelOpening::Http) {
    RequestTarget destination{"http", host, port, {}};
    auto end = co_await serve_plain_http_tunnel(client, upstream, destination, context);
    switch (end.kind) {
      case PlainTunnelEnd::Kind::Served:
        record_tunnel_response(context, id, std::string(kPlainHttpTunnelNote));
        complete_connect_record(context, id, start);
        break;
      case PlainTunnelEnd::Kind::ClientEnded:
        record_tunnel_response(context, id, std::string(decrypts ? kNotTlsTunnelReason : kTunnelReason));
        co_await pass_end_to_destination(upstream, client.take_buffered());
        complete_connect_record(context, id, start);
        break;
      case PlainTunnelEnd::Kind::HeadRefused:
        // Closed without a reply, as the plain road closes a connection whose head it refuses.
        record_failure(context, id, std::move(end.refusal));
        break;
    }
    co_return;
  }
  auto client_bytes = client.take_buffered();
  if (decrypts && opening == TunnelOpening::Tls) {
    auto fallback = co_await intercept_https(client, std::move(client_bytes), std::move(upstream), host, port, context);
    if (!fallback) {
      record_tunnel_response(context, id, std::string(kDecryptedTunnelNote));
      complete_connect_record(context, id, start);
      co_return;
    }
    if (fallback->authority_expired) {
      // Inspection was asked for and cannot be given: nothing passes undecrypted in its place.
      record_failure(context, id, std::move(fallback->reason));
      co_return;
    }
    if (fallback->abandoned || peer_has_left(client.stream(), UnreadBytes::Ignored)) {
      // Nobody is left to relay for (a client that refused the leaf and left keeps its reason).
      std::string reason = fallback->abandoned ? std::string(context.stopped->triggered() ? kStoppedReason
                                                                                           : kClientLeftHandshakeReason)
                                               : std::move(fallback->reason);
      record_tunnel_response(context, id, std::move(reason));
      complete_connect_record(context, id, start);
      co_return;
    }
    // Not decrypted: the reason goes on the record and the client's bytes are relayed as they are,
    // through a new connection since interception consumed the first one.
    record_tunnel_response(context, id, std::move(fallback->reason));
    auto reconnected = co_await connect_upstream(host, port, context);
    if (!reconnected) {
      std::string failure(kConnectLoopText);
      if (!reconnected.error().is_loop()) failure = forwarding_error_to_string(*reconnected.error().error);
      record_failure(context, id, std::move(failure));
      co_return;
    }
    upstream = std::move(*reconnected);
    client_bytes = std::move(fallback->unread_client_bytes);
  } else {
    record_tunnel_response(context, id, std::string(decrypts ? kNotTlsTunnelReason : kTunnelReason));
  }
  co_await (pump(client.stream(), upstream, std::move(client_bytes)) && pump(upstream, client.stream(), std::string()));
  complete_connect_record(context, id, start);
}

}  // namespace

asio::awaitable<void> handle_connect(ClientConnection& client, const ParsedRequestHead& head, const ProxyContext& context) {
  auto id = Uuid::random_v4();
  auto start = Clock::now();
  auto [host, port] = parse_authority(head.target, 443);
  send(context, engine::RequestStarted{id, context.session_id, "CONNECT",
                                       percent_encode_invalid_utf8("https://" + host + ":" + std::to_string(port)),
                                       process_source_label(context),
                                       now_utc()});
  send(context, engine::RequestDetails{id, head.headers, {}, {}});
  if (targets_own_listener(host, port, context)) {
    record_failure(context, id, std::string(kConnectLoopText));
    co_await write_bad_gateway(client.stream());
    co_return;
  }
  auto connected = co_await connect_upstream(host, port, context);
  if (!connected) {
    std::string failure(kConnectLoopText);
    if (!connected.error().is_loop()) failure = forwarding_error_to_string(*connected.error().error);
    record_failure(context, id, std::move(failure));
    co_await write_bad_gateway(client.stream());
    co_return;
  }
  auto [established_error, established] =
      co_await asio::async_write(client.stream(), asio::buffer(kConnectEstablished), use_nothrow);
  if (established_error || established != kConnectEstablished.size()) {
    record_failure(context, id, std::string(kTunnelFailedText));
    co_return;
  }
  co_await run_tunnel(client, std::move(*connected), host, port, id, start, context);
}

}  // namespace norvanta::proxy
