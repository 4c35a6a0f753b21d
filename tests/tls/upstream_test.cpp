#include "tls/upstream.hpp"

#include "support/environment.hpp"
#include "support/temp_dir.hpp"
#include "tls_test_support.hpp"

#include <gtest/gtest.h>


namespace norvanta::tls {
namespace {

using norvanta::testing::ScopedEnvironment;
using norvanta::testing::TempDir;
using namespace norvanta::tls::test_support;

// An origin server's certificates: its own authority, unknown to the system roots, and leaves.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(origin_ca->generate_ca()); }

  SharedTlsContext origin_for(const std::string& host) {
    auto context = origin_leaves.server_config_for_host(host);
    EXPECT_TRUE(context);
    return *context;
  }

  // A handshake of the upstream client towards an origin serving a leaf for `served`, the client
  // asking for `host`.
  HandshakeOutcome connect(const SharedTlsContext& client, const std::string& served, const std::string& host) {
    return loopback_handshake(origin_for(served), client, [&](SSL* ssl) {
      EXPECT_TRUE(prepare_upstream_session(ssl, host));
    }, [](SSL* ssl, HandshakeOutcome& outcome) {
      outcome.client_protocol = negotiated_protocol_name(ssl).value_or("");
      outcome.client_cipher = negotiated_cipher_suite_name(ssl).value_or("");
    });
  }

  TempDir dir;
  std::shared_ptr<CaManager> origin_ca = new_ca_manager(dir.path());
  LeafCertificateCache origin_leaves{origin_ca};
};

TEST_F(UpstreamTest, RefusesAnOriginWhoseAuthorityIsNotTrusted) {
  ScopedEnvironment no_extra(std::string(kExtraCaFileVariable), std::nullopt);
  auto client = upstream_client_config();
  ASSERT_TRUE(client) << display_tls_error(client.error());
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store((*client)->native_handle()))), 100)
      << "the system's public roots are loaded";
  const auto outcome = connect(*client, "origin.test", "origin.test");
  EXPECT_TRUE(outcome.client);
  EXPECT_NE(outcome.client.message().find("certificate verify failed"), std::string::npos) << outcome.client.message();
}

TEST_F(UpstreamTest, TrustsTheExtraAuthorityFileForTheRightNameOnly) {
  ScopedEnvironment extra(std::string(kExtraCaFileVariable), origin_ca->ca_cert_path().string());
  auto client = upstream_client_config();
  ASSERT_TRUE(client) << display_tls_error(client.error());

  struct Case {
    std::string served;
    std::string asked;
    bool ok;
    std::string sni;  // what the origin saw
  };
  const std::vector<Case> cases = {
      {"origin.test", "origin.test", true, "origin.test"},
      {"origin.test", "other.test", false, "other.test"},
      {"127.0.0.1", "127.0.0.1", true, ""},  // no SNI for an address
      {"127.0.0.1", "127.0.0.2", false, ""},
      {"::1", "[::1]", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served + " asked as " + c.asked);
    const auto outcome = connect(*client, c.served, c.asked);
    EXPECT_EQ(outcome.ok(), c.ok) << outcome.client.message();
    EXPECT_EQ(outcome.server_name_seen, c.sni);
    if (c.ok) {
      EXPECT_EQ(outcome.client_protocol, "TLSv1_3");
      EXPECT_TRUE(outcome.client_cipher.starts_with("TLS13_")) << outcome.client_cipher;
    }
  }
}

TEST_F(UpstreamTest, Tls12SessionNames) {
  ScopedEnvironment extra(std::string(kExtraCaFileVariable), origin_ca->ca_cert_path().string());
  auto client = upstream_client_config();
  ASSERT_TRUE(client);
  auto origin = origin_for("origin.test");
  SSL_CTX_set_max_proto_version(origin->native_handle(), TLS1_2_VERSION);
  const auto outcome = loopback_handshake(origin, *client, [](SSL* ssl) {
    ASSERT_TRUE(prepare_upstream_session(ssl, "origin.test"));
  }, [](SSL* ssl, HandshakeOutcome& out) {
    out.client_protocol = negotiated_protocol_name(ssl).value_or("");
    out.client_cipher = negotiated_cipher_suite_name(ssl).value_or("");
    const auto der = peer_certificate_der(ssl);
    out.client_peer_subject = der ? describe_certificate(*der).subject.value_or("") : "";
  });
  ASSERT_TRUE(outcome.ok()) << outcome.client.message();
  EXPECT_EQ(outcome.client_protocol, "TLSv1_2");
  EXPECT_EQ(outcome.client_cipher, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  EXPECT_EQ(outcome.client_peer_subject, "CN=origin.test");
  EXPECT_EQ(outcome.server_name_seen, "origin.test");
}

TEST(UpstreamConfigTest, UnreadableRootFilesAreReported) {
  TempDir dir;
  auto missing = upstream_client_config(kSystemRootsFile, dir.path() / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TlsErrorKind::IoFailure);
}

TEST(PrepareUpstreamSessionTest, HostsThatNameNoServer) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  for (const char* host : {"", "bad host", "under_score.ok.test", "-lead.test", "a..b", "[::1"}) {
    SCOPED_TRACE(host);
    SslPtr ssl(SSL_new(context.get()));
    auto prepared = prepare_upstream_session(ssl.get(), host);
    const bool valid = std::string_view(host) == "under_score.ok.test";
    EXPECT_EQ(prepared.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(prepared.error(), "invalid hostname for TLS SNI");
    }
  }
}

}  // namespace
}  // namespace norvanta::tls
