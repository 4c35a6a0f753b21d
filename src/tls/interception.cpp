#include "tls/interception.hpp"

#include "tls/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <chrono>

namespace norvanta::tls {

namespace {

namespace asio = boost::asio;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// The handshake error, with the certificate check's own reason when that is what failed.
std::string upstream_failure_text(const boost::system::error_code& error, SSL* ssl) {
  std::string text = error.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  return text;
}

// Asio asks OpenSSL to free a session's record buffers whenever they run empty, so every request
// and response of a kept-alive tunnel allocated and freed them (about 17 KiB each, four times per
// exchange). A tunnel keeps them for its whole life instead.
void keep_record_buffers(SSL* ssl) { SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS); }

// The client's stream ended (it closed, reset or half-closed) before its handshake was through.
bool client_stream_ended(const boost::system::error_code& error) {
  return error == asio::ssl::error::stream_truncated || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<std::expected<InterceptedTunnel, InterceptionFallback>> establish_interception(
    asio::ip::tcp::socket& client, std::string client_prefix, asio::ip::tcp::socket upstream, std::string host,
    LeafCertificateCache& leaves, SharedTlsContext upstream_context) {
  const auto start = std::chrono::steady_clock::now();

  auto leaf = leaves.leaf_for_host(host);
  if (!leaf) {
    const bool expired = leaf.error().kind == TlsErrorKind::AuthorityExpired;
    co_return std::unexpected(InterceptionFallback{display_tls_error(leaf.error()), std::move(client_prefix), expired});
  }
  std::optional<CertificateDescription> client_facing;
  if (auto der = first_certificate_der(leaf->certificate_pem)) client_facing = describe_certificate(*der);

  auto server_context = leaves.server_config_for_host(host);
  if (!server_context) {
    co_return std::unexpected(InterceptionFallback{display_tls_error(server_context.error()), std::move(client_prefix)});
  }

  ClientTlsStream client_tls(PrefixedStream(client, std::move(client_prefix)), **server_context);
  keep_record_buffers(client_tls.native_handle());
  auto [client_error] = co_await client_tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  // The client's bytes that the TLS engine has read but not yet processed go first, so the blind
  // relay after a fallback loses nothing the client sent.
  const auto fall_back = [&client_tls](std::string reason) {
    std::string unread;
    std::array<char, 4096> chunk{};
    BIO* engine_input = SSL_get_rbio(client_tls.native_handle());
    for (int n = 0; (n = BIO_read(engine_input, chunk.data(), static_cast<int>(chunk.size()))) > 0;) {
      unread.append(chunk.data(), static_cast<std::size_t>(n));
    }
    unread += client_tls.next_layer().take_unread();
    return std::unexpected(InterceptionFallback{std::move(reason), std::move(unread)});
  };
  if (client_stream_ended(client_error)) {
    InterceptionFallback gone;
    gone.abandoned = true;
    co_return std::unexpected(std::move(gone));
  }
  if (client_error) co_return fall_back("TLS handshake with client failed: " + client_error.message());

  UpstreamTlsStream upstream_tls(std::move(upstream), *upstream_context);
  keep_record_buffers(upstream_tls.native_handle());
  if (auto prepared = prepare_upstream_session(upstream_tls.native_handle(), host); !prepared) {
    co_return fall_back(prepared.error());
  }
  auto [upstream_error] = co_await upstream_tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (upstream_error) {
    co_return fall_back("upstream TLS validation failed: " +
                        upstream_failure_text(upstream_error, upstream_tls.native_handle()));
  }

  const double tls_ms = milliseconds_since(start);
  TunnelTlsDetails details;
  details.protocol = negotiated_protocol_name(upstream_tls.native_handle());
  details.cipher_suite = negotiated_cipher_suite_name(upstream_tls.native_handle());
  if (auto der = peer_certificate_der(upstream_tls.native_handle())) details.origin_certificate = describe_certificate(*der);
  details.client_facing_certificate = std::move(client_facing);
  co_return InterceptedTunnel{std::move(*server_context), std::move(upstream_context), std::move(client_tls),
                              std::move(upstream_tls), tls_ms, std::move(details)};
}

}  // namespace norvanta::tls
