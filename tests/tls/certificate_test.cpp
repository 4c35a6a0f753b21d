#include "tls/certificate.hpp"

#include "support/temp_dir.hpp"
#include "tls_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace norvanta::tls {
namespace {

using norvanta::testing::TempDir;
using namespace norvanta::tls::test_support;
using std::chrono::days;

constexpr std::string_view kIssuer = "CN=Norvanta Local CA, O=Norvanta Desktop (locally generated)";

X509Ptr authority_certificate(const CaManager& ca) {
  return certificate_from_pem(read_file(ca.ca_cert_path()));
}

// The one subject alternative name of a leaf: {GEN_DNS or GEN_IPADD, its bytes}.
std::vector<std::pair<int, std::string>> alternative_names(X509* certificate) {
  std::vector<std::pair<int, std::string>> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    out.emplace_back(type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                       static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

class LeafTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ca->generate_ca()); }
  TempDir dir;
  std::shared_ptr<CaManager> ca = new_ca_manager(dir.path());
};

TEST_F(LeafTest, LeafContentPerKindOfHost) {
  struct Case {
    std::string host;
    int san_type;
    std::string san_bytes;
    std::string verify_as;  // the name a client checks; empty: checked as an IP below
  };
  const std::string long_host = std::string(70, 'a') + ".example.test";
  const std::vector<Case> cases = {
      {"example.test", GEN_DNS, "example.test", "example.test"},
      {"localhost", GEN_DNS, "localhost", "localhost"},
      {long_host, GEN_DNS, long_host, long_host},
      {"127.0.0.1", GEN_IPADD, std::string("\x7f\0\0\x01", 4), ""},
      {"::1", GEN_IPADD, std::string(15, '\0') + "\x01", ""},
      {"[::1]", GEN_IPADD, std::string(15, '\0') + "\x01", ""},
      // A host cannot smuggle extra names into the certificate.
      {"a.test,DNS:evil.test", GEN_DNS, "a.test,DNS:evil.test", ""},
  };
  auto authority = authority_certificate(*ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto now = now_utc();
    auto leaf = mint_leaf_certificate(*ca, c.host, now);
    ASSERT_TRUE(leaf) << display_tls_error(leaf.error());
    EXPECT_TRUE(leaf->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(leaf->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto cert = certificate_from_pem(leaf->certificate_pem);
    ASSERT_TRUE(cert);

    EXPECT_EQ(alternative_names(cert.get()), (std::vector<std::pair<int, std::string>>{{c.san_type, c.san_bytes}}));
    const auto description = describe_certificate(certificate_der(cert.get()));
    EXPECT_EQ(description.subject, "CN=" + c.host);
    EXPECT_EQ(description.issuer, kIssuer);
    EXPECT_EQ(description.not_before, std::chrono::floor<days>(now));
    EXPECT_EQ(description.not_after, std::chrono::floor<days>(now + std::chrono::seconds(7'776'000)));

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1) << "no CA flag at all";
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1), -1);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 256);
    if (!c.verify_as.empty()) {
      EXPECT_TRUE(verifies(cert.get(), authority.get(), c.verify_as));
    }
  }
}

TEST_F(LeafTest, IpLeafVerifiesForItsAddressOnly) {
  auto leaf = mint_leaf_certificate(*ca, "127.0.0.1", now_utc());
  ASSERT_TRUE(leaf);
  auto cert = certificate_from_pem(leaf->certificate_pem);
  auto authority = authority_certificate(*ca);
  const auto verifies_ip = [&](const char* ip) {
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), authority.get());
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), ip);
    return X509_verify_cert(context.get()) == 1;
  };
  EXPECT_TRUE(verifies_ip("127.0.0.1"));
  EXPECT_FALSE(verifies_ip("127.0.0.2"));
}

TEST(LeafWithoutAuthorityTest, NothingIsMintedOrCached) {
  TempDir dir;
  auto ca = new_ca_manager(dir.path());
  LeafCertificateCache cache(ca);
  auto leaf = cache.leaf_for_host("example.test");
  ASSERT_FALSE(leaf);
  EXPECT_EQ(display_tls_error(leaf.error()), "HTTPS inspection is not configured yet.");
  EXPECT_FALSE(cache.server_config_for_host("example.test"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(LeafTest, CacheHitsMissesAndEviction) {
  LeafCertificateCache cache(ca);
  auto first = cache.leaf_for_host("example.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.leaf_for_host("example.test"), first) << "a hit returns the identical texts";
  auto upper = cache.leaf_for_host("Example.test");
  ASSERT_TRUE(upper);
  EXPECT_NE(upper->key_pem, first->key_pem) << "host texts are case-sensitive keys";
  EXPECT_EQ(cache.size(), 2u);

  for (int i = 0; i < 255; ++i) ASSERT_TRUE(cache.leaf_for_host("host" + std::to_string(i) + ".test"));
  EXPECT_EQ(cache.size(), 256u) << "the 257th insertion evicted the first one";
  auto again = cache.leaf_for_host("example.test");
  ASSERT_TRUE(again);
  EXPECT_NE(again->key_pem, first->key_pem) << "an evicted host gets a new leaf";
  EXPECT_EQ(cache.leaf_for_host("host254.test"), cache.leaf_for_host("host254.test"));
  EXPECT_EQ(cache.size(), 256u);
}

TEST_F(LeafTest, AnExpiredLeafIsMintedAgain) {
  Timestamp clock_now = now_utc();
  LeafCertificateCache cache(ca, [&] { return clock_now; });
  auto first = cache.leaf_for_host("example.test");
  ASSERT_TRUE(first);
  const auto not_after = describe_certificate(*first_certificate_der(first->certificate_pem)).not_after;
  ASSERT_TRUE(not_after);

  clock_now = *not_after - std::chrono::seconds(1);
  EXPECT_EQ(cache.leaf_for_host("example.test"), first);
  clock_now = *not_after;
  auto renewed = cache.leaf_for_host("example.test");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  EXPECT_GT(describe_certificate(*first_certificate_der(renewed->certificate_pem)).not_after, not_after);
  EXPECT_EQ(cache.leaf_for_host("example.test"), renewed);
}

TEST_F(LeafTest, CacheIsEmptiedWhenTheAuthorityChanges) {
  LeafCertificateCache cache(ca);
  auto before = cache.leaf_for_host("example.test");
  ASSERT_TRUE(before);
  ASSERT_TRUE(cache.leaf_for_host("other.test"));

  // Deleted: nothing is served from the cache any more.
  ASSERT_TRUE(ca->delete_ca_files());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.leaf_for_host("example.test"));

  // Generated anew: leaves chain to the new authority.
  ASSERT_TRUE(ca->generate_ca());
  auto generated = cache.leaf_for_host("example.test");
  ASSERT_TRUE(generated);
  EXPECT_NE(generated, before);
  auto authority = authority_certificate(*ca);
  EXPECT_TRUE(verifies(certificate_from_pem(generated->certificate_pem).get(), authority.get(), "example.test"));
  ASSERT_TRUE(cache.leaf_for_host("other.test"));
  EXPECT_EQ(cache.size(), 2u);

  // Loaded: another authority's files are put in place and loaded after an unload.
  TempDir other_dir;
  CaManager other(other_dir.path());
  ASSERT_TRUE(other.generate_ca());
  ASSERT_TRUE(ca->delete_ca_files());
  std::filesystem::copy_file(other.ca_cert_path(), ca->ca_cert_path());
  std::filesystem::copy_file(other.ca_key_path(), ca->ca_key_path());
  ASSERT_TRUE(ca->load_ca());
  EXPECT_EQ(cache.size(), 0u);
  auto loaded = cache.leaf_for_host("example.test");
  ASSERT_TRUE(loaded);
  auto other_authority = authority_certificate(other);
  EXPECT_TRUE(verifies(certificate_from_pem(loaded->certificate_pem).get(), other_authority.get(), "example.test"));
  EXPECT_FALSE(verifies(certificate_from_pem(loaded->certificate_pem).get(), authority.get(), "example.test"));
}

TEST_F(LeafTest, ConcurrentRequestsWhileTheAuthorityIsReplaced) {
  LeafCertificateCache cache(ca);
  std::atomic<int> unparsable = 0;
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto leaf = cache.leaf_for_host("host" + std::to_string((i + t) % 20) + ".test");
        if (!leaf) continue;  // between a deletion and the next generation
        if (!certificate_from_pem(leaf->certificate_pem)) ++unparsable;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(ca->delete_ca_files());
    ASSERT_TRUE(ca->generate_ca());
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(unparsable, 0);

  // Once the authority stays put, every host's leaf chains to it.
  auto authority = authority_certificate(*ca);
  for (int i = 0; i < 20; ++i) {
    const std::string host = "host" + std::to_string(i) + ".test";
    auto leaf = cache.leaf_for_host(host);
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(verifies(certificate_from_pem(leaf->certificate_pem).get(), authority.get(), host)) << host;
  }
  EXPECT_LE(cache.size(), 20u);
}

TEST_F(LeafTest, ServerConfigHandshakesForItsHostOnly) {
  LeafCertificateCache cache(ca);
  auto server = cache.server_config_for_host("example.test");
  ASSERT_TRUE(server) << display_tls_error(server.error());
  auto authority = authority_certificate(*ca);
  const auto client = client_context_trusting(authority.get());
  const auto expect_host = [](std::string host) {
    return [host](SSL* ssl) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    };
  };

  const auto good = loopback_handshake(*server, client, expect_host("example.test"));
  EXPECT_TRUE(good.ok()) << good.client.message() << " / " << good.server.message();
  EXPECT_EQ(good.server_name_seen, "example.test");

  const auto wrong_name = loopback_handshake(*server, client, expect_host("other.test"));
  EXPECT_TRUE(wrong_name.client) << "a leaf for example.test is refused for other.test";

  TempDir stranger_dir;
  CaManager stranger(stranger_dir.path());
  ASSERT_TRUE(stranger.generate_ca());
  auto stranger_authority = authority_certificate(stranger);
  const auto untrusting = loopback_handshake(*server, client_context_trusting(stranger_authority.get()),
                                             expect_host("example.test"));
  EXPECT_TRUE(untrusting.client) << "a client that does not trust the local authority refuses the leaf";
}

// The configuration is shared by the tunnels to one host (so clients may resume their sessions),
// but never outlives its leaf: a new authority's tunnels present the new authority's leaf.
TEST_F(LeafTest, ServerConfigIsSharedPerHostUntilTheLeafChanges) {
  LeafCertificateCache cache(ca);
  auto first = cache.server_config_for_host("example.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(*cache.server_config_for_host("example.test"), *first);
  EXPECT_NE(*cache.server_config_for_host("other.test"), *first);

  ASSERT_TRUE(ca->delete_ca_files());
  EXPECT_FALSE(cache.server_config_for_host("example.test"));
  ASSERT_TRUE(ca->generate_ca());
  auto renewed = cache.server_config_for_host("example.test");
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  auto authority = authority_certificate(*ca);
  const auto outcome = loopback_handshake(*renewed, client_context_trusting(authority.get()), [](SSL* ssl) {
    SSL_set_tlsext_host_name(ssl, "example.test");
    SSL_set1_host(ssl, "example.test");
  });
  EXPECT_TRUE(outcome.ok()) << outcome.client.message() << " / " << outcome.server.message();
}

TEST_F(LeafTest, ServerConfigNegotiatesTls12AndTls13Only) {
  LeafCertificateCache cache(ca);
  auto server = cache.server_config_for_host("example.test");
  ASSERT_TRUE(server);
  auto authority = authority_certificate(*ca);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    const auto outcome = loopback_handshake(*server, client_context_trusting(authority.get()), [&](SSL* ssl) {
      SSL_set_min_proto_version(ssl, version);
      SSL_set_max_proto_version(ssl, version);
      SSL_set1_host(ssl, "example.test");
    });
    EXPECT_EQ(outcome.ok(), version != TLS1_1_VERSION);
  }
}

TEST_F(LeafTest, ServerContextRefusals) {
  auto leaf = mint_leaf_certificate(*ca, "example.test", now_utc());
  auto other = mint_leaf_certificate(*ca, "other.test", now_utc());
  ASSERT_TRUE(leaf && other);
  struct Case {
    const char* name;
    std::string certificate_pem;
    std::string key_pem;
    std::string display;  // empty: only the kind is checked
    TlsErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"no key section", leaf->certificate_pem, leaf->certificate_pem, "certificate storage error: no private key found",
       TlsErrorKind::IoFailure},
      {"malformed key section", leaf->certificate_pem, "-----BEGIN PRIVATE KEY-----\n@@\n-----END PRIVATE KEY-----\n",
       "", TlsErrorKind::IoFailure},
      {"key of another leaf", leaf->certificate_pem, other->key_pem, "", TlsErrorKind::GenerationFailed},
      {"no certificate", "", leaf->key_pem, "", TlsErrorKind::GenerationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = server_context_from_pem(c.certificate_pem, c.key_pem);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, c.kind) << display_tls_error(context.error());
    if (!c.display.empty()) {
      EXPECT_EQ(display_tls_error(context.error()), c.display);
    }
  }
}

TEST(DescribeCertificateTest, BytesThatAreNoCertificateGiveTheFingerprintOnly) {
  const std::vector<unsigned char> bytes = {'a', 'b', 'c'};
  const auto description = describe_certificate(bytes);
  EXPECT_EQ(description.sha256_fingerprint,
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
  EXPECT_EQ(description.subject, std::nullopt);
  EXPECT_EQ(description.issuer, std::nullopt);
  EXPECT_EQ(description.not_before, std::nullopt);
  EXPECT_EQ(description.not_after, std::nullopt);
}

TEST(DescribeCertificateTest, NamesInCertificateOrderWithShortNames) {
  struct Entry {
    const char* field;  // OpenSSL's name or dotted OID
    const char* value;
    int set;  // OpenSSL's convention when appending: 0 starts a new relative distinguished name, -1 joins the last
  };
  struct Case {
    std::vector<Entry> entries;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"C", "DE", 0}, {"ST", "Bayern", 0}, {"L", "München", 0}, {"O", "Acme", 0}, {"OU", "Ops", 0}},
       "C=DE, ST=Bayern, L=München, O=Acme, OU=Ops"},
      {{{"DC", "example", 0}, {"DC", "test", 0}, {"CN", "api", 0}}, "DC=example, DC=test, CN=api"},
      {{{"CN", "a", 0}, {"emailAddress", "a@example.test", -1}}, "CN=a + Email=a@example.test"},
      {{{"serialNumber", "42", 0}, {"1.3.6.1.4.1.99999.1", "x", 0}}, "serialNumber=42, OID(1.3.6.1.4.1.99999.1)=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    X509NamePtr name(X509_NAME_new());
    for (const auto& e : c.entries) {
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), e.field, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(e.value), -1, -1, e.set),
                1);
    }
    EXPECT_EQ(name_to_text(name.get()), c.text);
  }
}

TEST(FirstCertificateDerTest, TakesTheFirstCertificateSection) {
  TempDir dir;
  CaManager ca(dir.path());
  ASSERT_TRUE(ca.generate_ca());
  const std::string pem = read_file(ca.ca_cert_path());
  const std::string key = read_file(ca.ca_key_path());
  auto der = first_certificate_der(key + pem + pem);
  ASSERT_TRUE(der);
  EXPECT_EQ(sha256_fingerprint(*der), ca.read_ca_info().fingerprint_sha256);
  EXPECT_EQ(first_certificate_der(key), std::nullopt);
}

}  // namespace
}  // namespace norvanta::tls
