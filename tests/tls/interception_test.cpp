#include "tls/interception.hpp"

#include "support/temp_dir.hpp"
#include "tls/upstream.hpp"
#include "tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace norvanta::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using norvanta::testing::TempDir;
using namespace norvanta::tls::test_support;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A proxy-side authority with its leaf cache, and an origin with an authority of its own that
// the upstream context trusts (or not).
class InterceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_ca->generate_ca());
    ASSERT_TRUE(origin_ca->generate_ca());
    proxy_authority = certificate_from_pem(read_file(proxy_ca->ca_cert_path()));
    origin_authority = certificate_from_pem(read_file(origin_ca->ca_cert_path()));
    auto trusting = upstream_client_config(kSystemRootsFile, origin_ca->ca_cert_path());
    ASSERT_TRUE(trusting);
    upstream_trusting_origin = *trusting;
  }

  struct Scenario {
    std::string connect_host = "localhost";  // the CONNECT host
    std::string origin_serves = "localhost";  // the origin's leaf
    bool client_trusts_proxy = true;
    bool client_checks_host = true;
    bool upstream_trusts_origin = true;
    std::size_t prefix_bytes = 0;  // bytes of the ClientHello the proxy had read already
    LeafCertificateCache* leaves = nullptr;  // default: the proxy's cache
  };

  struct Result {
    std::optional<std::string> fallback;
    TunnelTlsDetails details;
    double tls_ms = -1;
    std::string client_received;
    bool client_socket_open_after_fallback = false;
    std::string unread_client_bytes;
  };

  // Runs client, proxy and origin on loopback; when the interception succeeds the client sends
  // "ping" through it and the origin answers "pong".
  Result run(const Scenario& s) {
    asio::io_context io;
    tcp::acceptor proxy_listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor origin_listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto origin_context = *origin_leaves.server_config_for_host(s.origin_serves);
    const bool client_starts_tls = s.leaves == nullptr || s.leaves->ca()->is_loaded();
    Result result;

    // The origin: one TLS connection, answers "pong" to "ping".
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto [error, socket] = co_await origin_listener.async_accept(use_nothrow);
      if (error) co_return;
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *origin_context);
      auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (handshake_error) co_return;
      std::string request(4, '\0');
      auto [read_error, n] = co_await asio::async_read(tls, asio::buffer(request), use_nothrow);
      if (!read_error && request == "ping") co_await asio::async_write(tls, asio::buffer("pong", 4), use_nothrow);
    }, asio::detached);

    // The client: TLS through the proxy's client socket.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket socket(io);
      co_await socket.async_connect(proxy_listener.local_endpoint(), asio::use_awaitable);
      if (!client_starts_tls) {
        // It has not begun TLS, so after the fallback its socket still carries plain bytes.
        co_await asio::async_write(socket, asio::buffer(std::string(s.prefix_bytes, 'p')), asio::use_awaitable);
        std::string reply(8, '\0');
        auto [error, n] = co_await asio::async_read(socket, asio::buffer(reply), use_nothrow);
        result.client_received = reply.substr(0, n);
        co_return;
      }
      auto context = client_context_trusting(s.client_trusts_proxy ? proxy_authority.get() : origin_authority.get());
      asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
      SSL_set_tlsext_host_name(tls.native_handle(), s.connect_host.c_str());
      if (s.client_checks_host) SSL_set1_host(tls.native_handle(), s.connect_host.c_str());
      auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
      if (handshake_error) co_return;
      co_await asio::async_write(tls, asio::buffer("ping", 4), use_nothrow);
      std::string reply(4, '\0');
      auto [read_error, n] = co_await asio::async_read(tls, asio::buffer(reply), use_nothrow);
      result.client_received = reply.substr(0, n);
    }, asio::detached);

    // The proxy: CONNECT answered, upstream connected, interception set up, bytes relayed.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tcp::socket client = co_await proxy_listener.async_accept(asio::use_awaitable);
      std::string prefix(s.prefix_bytes, '\0');
      if (s.prefix_bytes > 0) co_await asio::async_read(client, asio::buffer(prefix), asio::use_awaitable);
      tcp::socket upstream(io);
      co_await upstream.async_connect(origin_listener.local_endpoint(), asio::use_awaitable);
      auto upstream_context = s.upstream_trusts_origin ? upstream_trusting_origin : *upstream_client_config(kSystemRootsFile, std::nullopt);
      auto tunnel = co_await establish_interception(client, std::move(prefix), std::move(upstream), s.connect_host,
                                                    s.leaves ? *s.leaves : proxy_leaves, upstream_context);
      if (!tunnel) {
        result.fallback = tunnel.error().reason;
        result.unread_client_bytes = tunnel.error().unread_client_bytes;
        result.client_socket_open_after_fallback = client.is_open();
        if (!client_starts_tls) co_await asio::async_write(client, asio::buffer("relayed!", 8), asio::use_awaitable);
        origin_listener.close();
        co_return;
      }
      result.details = tunnel->details;
      result.tls_ms = tunnel->tls_ms;
      std::string bytes(4, '\0');
      co_await asio::async_read(tunnel->client, asio::buffer(bytes), asio::use_awaitable);
      co_await asio::async_write(tunnel->upstream, asio::buffer(bytes), asio::use_awaitable);
      co_await asio::async_read(tunnel->upstream, asio::buffer(bytes), asio::use_awaitable);
      co_await asio::async_write(tunnel->client, asio::buffer(bytes), asio::use_awaitable);
    }, asio::detached);

    io.run();
    return result;
  }

  TempDir proxy_dir;
  TempDir origin_dir;
  std::shared_ptr<CaManager> proxy_ca = new_ca_manager(proxy_dir.path());
  std::shared_ptr<CaManager> origin_ca = new_ca_manager(origin_dir.path());
  LeafCertificateCache proxy_leaves{proxy_ca};
  LeafCertificateCache origin_leaves{origin_ca};
  X509Ptr proxy_authority;
  X509Ptr origin_authority;
  SharedTlsContext upstream_trusting_origin;
};

TEST_F(InterceptionTest, DecryptsBothSidesAndDescribesThem) {
  for (std::size_t prefix : {0u, 5u}) {
    SCOPED_TRACE(prefix);
    const auto result = run({.prefix_bytes = prefix});
    ASSERT_EQ(result.fallback, std::nullopt) << *result.fallback;
    EXPECT_EQ(result.client_received, "pong");
    EXPECT_GT(result.tls_ms, 0.0);
    EXPECT_EQ(result.details.protocol, "TLSv1_3");
    EXPECT_TRUE(result.details.cipher_suite && result.details.cipher_suite->starts_with("TLS13_"));
    ASSERT_TRUE(result.details.origin_certificate);
    EXPECT_EQ(result.details.origin_certificate->subject, "CN=localhost");
    EXPECT_EQ(result.details.origin_certificate->issuer,
              "CN=Norvanta Local CA, O=Norvanta Desktop (locally generated)");
    EXPECT_EQ(result.details.origin_certificate->sha256_fingerprint,
              describe_certificate(*first_certificate_der(origin_leaves.leaf_for_host("localhost")->certificate_pem))
                  .sha256_fingerprint);
    ASSERT_TRUE(result.details.client_facing_certificate);
    EXPECT_EQ(result.details.client_facing_certificate->subject, "CN=localhost");
    EXPECT_EQ(result.details.client_facing_certificate->sha256_fingerprint,
              sha256_fingerprint(*first_certificate_der(proxy_leaves.leaf_for_host("localhost")->certificate_pem)));
  }
}

TEST_F(InterceptionTest, FallbackReasons) {
  TempDir empty_dir;
  LeafCertificateCache unloaded(new_ca_manager(empty_dir.path()));
  struct Case {
    const char* name;
    Scenario scenario;
    std::string reason_prefix;
    std::string reason_part;
  };
  const std::vector<Case> cases = {
      {"no authority loaded", {.leaves = &unloaded}, "HTTPS inspection is not configured yet.", ""},
      {"client distrusts the proxy", {.client_trusts_proxy = false}, "TLS handshake with client failed: ", ""},
      {"host names no server", {.connect_host = "bad host", .client_checks_host = false},
       "invalid hostname for TLS SNI", ""},
      {"origin not trusted", {.upstream_trusts_origin = false}, "upstream TLS validation failed: ",
       "certificate verify failed"},
      {"origin for another name", {.origin_serves = "other.test"}, "upstream TLS validation failed: ",
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.scenario);
    ASSERT_TRUE(result.fallback);
    EXPECT_TRUE(result.fallback->starts_with(c.reason_prefix)) << *result.fallback;
    EXPECT_NE(result.fallback->find(c.reason_part), std::string::npos) << *result.fallback;
    EXPECT_TRUE(result.client_socket_open_after_fallback) << "the client socket stays with the caller";
  }
  // Without an authority the client had not begun TLS: the caller's relay still reaches it, and
  // the bytes the proxy had read already come back for the relay.
  const auto untouched = run({.prefix_bytes = 3, .leaves = &unloaded});
  EXPECT_EQ(untouched.client_received, "relayed!");
  EXPECT_EQ(untouched.unread_client_bytes, "ppp");
}

}  // namespace
}  // namespace norvanta::tls
