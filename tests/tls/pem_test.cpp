#include "tls/pem.hpp"

#include <gtest/gtest.h>

namespace norvanta::tls {
namespace {

TEST(PemTest, SectionsInOrderWithTextAroundThem) {
  const std::string text =
      "leading words\n"
      "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n"
      "between\n"
      "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nBwgJ\n-----END CERTIFICATE-----\n"
      "trailing\n";
  auto sections = read_pem_sections(text);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].label, "PRIVATE KEY");
  EXPECT_EQ((*sections)[0].der, (DerBytes{1, 2, 3}));
  auto certificates = read_pem_certificates(text);
  ASSERT_TRUE(certificates);
  EXPECT_EQ(*certificates, (std::vector<DerBytes>{{4, 5, 6}, {7, 8, 9}}));
}

TEST(PemTest, EmptyAndMalformedTexts) {
  EXPECT_EQ(read_pem_sections("")->size(), 0u);
  EXPECT_EQ(read_pem_sections("no sections at all\n")->size(), 0u);
  for (const char* malformed : {"-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
                                "-----BEGIN CERTIFICATE-----\nBAUG\n"}) {
    SCOPED_TRACE(malformed);
    auto sections = read_pem_sections(malformed);
    ASSERT_FALSE(sections);
    EXPECT_EQ(sections.error().kind, TlsErrorKind::IoFailure);
  }
  auto none = first_pem_certificate("-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(display_tls_error(none.error()), "certificate storage error: no certificate found in PEM");
}

TEST(PemTest, FingerprintForm) {
  const DerBytes empty;
  EXPECT_EQ(sha256_fingerprint(empty),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
}

}  // namespace
}  // namespace norvanta::tls
