#include "proxy/https_interception.hpp"

#include "proxy/client_presence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace norvanta::proxy {

namespace asio = boost::asio;

namespace {

// A client that refuses the leaf sends its alert and closes at once: the handshake, reading, finds
// the alert, and the reason it gives, a moment after the close can be seen (or after it has taken
// the alert off the socket, and is still working on it, while the watcher finds the socket closed
// and empty). A client gone during the set-up is taken as gone once the handshake has had this long
// to end with what it sent; a handshake that waits on the origin meanwhile lets it go all the same.
constexpr auto kLastWordsGrace = std::chrono::milliseconds(100);

// Completes once the client has left during the set-up (see kLastWordsGrace).
asio::awaitable<void> until_client_leaves_handshake(asio::ip::tcp::socket::lowest_layer_type& socket) {
  co_await until_client_leaves(socket, UnreadBytes::Ignored);
  // Cancelled (the set-up ended first), a wait would throw.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer grace(socket.get_executor(), kLastWordsGrace);
  co_await grace.async_wait(use_nothrow);
}

}  // namespace

storage::TlsInfo tls_info_from_details(const tls::TunnelTlsDetails& details) {
  storage::TlsInfo info;
  info.protocol = details.protocol;
  info.cipher_suite = details.cipher_suite;
  if (const auto& origin = details.origin_certificate) {
    info.certificate_subject = origin->subject;
    info.certificate_issuer = origin->issuer;
    info.certificate_not_before = origin->not_before;
    info.certificate_not_after = origin->not_after;
    info.certificate_fingerprint_sha256 = origin->sha256_fingerprint;
  }
  info.valid = true;
  if (const auto& facing = details.client_facing_certificate) {
    info.client_facing_subject = facing->subject;
    info.client_facing_fingerprint_sha256 = facing->sha256_fingerprint;
  }
  return info;
}

asio::awaitable<std::optional<tls::InterceptionFallback>> intercept_https(ClientConnection& client,
                                                                          std::string client_bytes,
                                                                          asio::ip::tcp::socket upstream,
                                                                          std::string host, std::uint16_t port,
                                                                          const ProxyContext& context) {
  const auto& inspection = *context.https_inspection;
  // Neither handshake has a time limit: the set-up ends as soon as its client leaves or the proxy
  // stops, whichever handshake it is in.
  using namespace asio::experimental::awaitable_operators;
  auto set_up = co_await (tls::establish_interception(client.stream(), std::move(client_bytes), std::move(upstream),
                                                      host, *inspection.leaf_cache, inspection.upstream_tls) ||
                          until_client_leaves_handshake(client.stream().lowest_layer()) ||
                          context.stopped->until_triggered());
  if (set_up.index() != 0) {
    tls::InterceptionFallback abandoned;
    abandoned.abandoned = true;
    co_return abandoned;
  }
  auto sessions = std::move(std::get<0>(set_up));
  if (!sessions) co_return std::move(sessions.error());

  // `sessions` keeps both TLS sessions and their contexts until the tunnel is over.
  DecryptedTunnel tunnel{std::move(host), port, tls_info_from_details(sessions->details), sessions->tls_ms};
  DecryptedClient decrypted_client(sessions->client);
  DecryptedUpstream decrypted_upstream(sessions->upstream);
  while (true) {
    // A head that cannot be read or parsed ends the tunnel silently: the client closed it, or it
    // sent something that is no HTTP request.
    auto head_bytes = co_await decrypted_client.read_head();
    if (!head_bytes) break;
    const auto head_arrived = std::chrono::steady_clock::now();
    auto head = parse_request_head(*head_bytes);
    if (!head) break;
    if (context.draining->load() || !co_await wait_for_room_to_serve(context)) break;
    if (!co_await handle_decrypted_request(decrypted_client, decrypted_upstream, std::move(*head), head_arrived, tunnel,
                                           context)) {
      break;
    }
  }
  co_return std::nullopt;
}

}  // namespace norvanta::proxy
