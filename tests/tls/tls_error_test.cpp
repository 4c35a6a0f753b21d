#include "tls/tls_error.hpp"

#include <gtest/gtest.h>

namespace norvanta::tls {
namespace {

struct TlsErrorCase {
  TlsError error;
  std::string display;
  std::string debug;
};

TEST(TlsErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  const std::vector<TlsErrorCase> cases = {
      {{TlsErrorKind::NotInitialized, ""}, "HTTPS inspection is not configured yet.", "NotInitialized"},
      {{TlsErrorKind::AlreadyExists, ""}, "a Norvanta certificate authority already exists", "AlreadyExists"},
      {{TlsErrorKind::GenerationFailed, "bad key"}, "certificate generation failed: bad key",
       "GenerationFailed(\"bad key\")"},
      {{TlsErrorKind::IoFailure, "Permission denied"}, "certificate storage error: Permission denied",
       "IoFailure(\"Permission denied\")"},
      {{TlsErrorKind::TrustRequiresElevation, "Run as administrator."}, "Run as administrator.",
       "TrustRequiresElevation(\"Run as administrator.\")"},
      {{TlsErrorKind::TrustNotSupportedOnPlatform, ""}, "certificate trust is not supported on this platform yet",
       "TrustNotSupportedOnPlatform"},
      {{TlsErrorKind::TrustVerificationFailed, "x"}, "could not verify the certificate was trusted: x",
       "TrustVerificationFailed(\"x\")"},
      {{TlsErrorKind::UpstreamCertificateInvalid, "expired"},
       "the destination server's certificate is invalid: expired", "UpstreamCertificateInvalid(\"expired\")"},
      {{TlsErrorKind::HandshakeFailed, "alert"}, "TLS handshake failed: alert", "HandshakeFailed(\"alert\")"},
      {{TlsErrorKind::CertificatePinningSuspected, ""},
       "HTTPS inspection unavailable: the application may use certificate pinning.", "CertificatePinningSuspected"},
      {{TlsErrorKind::AuthorityExpired, "2026-01-01T00:00:00Z"},
       "the Norvanta certificate authority expired on 2026-01-01T00:00:00Z; generate a new one",
       "AuthorityExpired(\"2026-01-01T00:00:00Z\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_tls_error(c.error), c.display);
    EXPECT_EQ(debug_tls_error(c.error), c.debug);
  }
}

TEST(TlsErrorTest, DebugFormEscapesQuotesBackslashesAndControlCharacters) {
  const TlsError error{TlsErrorKind::IoFailure, "say \"hi\"\\ \t\r\n\x01 end"};
  EXPECT_EQ(debug_tls_error(error), R"(IoFailure("say \"hi\"\\ \t\r\n\u{1} end"))");
}

}  // namespace
}  // namespace norvanta::tls
