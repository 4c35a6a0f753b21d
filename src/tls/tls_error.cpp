#include "tls/tls_error.hpp"

#include "core/debug_text.hpp"

namespace norvanta::tls {

bool tls_error_carries_text(TlsErrorKind kind) {
  switch (kind) {
    case TlsErrorKind::GenerationFailed:
    case TlsErrorKind::IoFailure:
    case TlsErrorKind::TrustRequiresElevation:
    case TlsErrorKind::TrustVerificationFailed:
    case TlsErrorKind::UpstreamCertificateInvalid:
    case TlsErrorKind::HandshakeFailed:
    case TlsErrorKind::AuthorityExpired:
      return true;
    default:
      return false;
  }
}

std::string_view tls_error_kind_name(TlsErrorKind kind) {
  switch (kind) {
    case TlsErrorKind::NotInitialized: return "NotInitialized";
    case TlsErrorKind::AlreadyExists: return "AlreadyExists";
    case TlsErrorKind::GenerationFailed: return "GenerationFailed";
    case TlsErrorKind::IoFailure: return "IoFailure";
    case TlsErrorKind::TrustRequiresElevation: return "TrustRequiresElevation";
    case TlsErrorKind::TrustNotSupportedOnPlatform: return "TrustNotSupportedOnPlatform";
    case TlsErrorKind::TrustVerificationFailed: return "TrustVerificationFailed";
    case TlsErrorKind::UpstreamCertificateInvalid: return "UpstreamCertificateInvalid";
    case TlsErrorKind::HandshakeFailed: return "HandshakeFailed";
    case TlsErrorKind::CertificatePinningSuspected: return "CertificatePinningSuspected";
    case TlsErrorKind::AuthorityExpired: return "AuthorityExpired";
  }
  return "NotInitialized";
}

std::string display_tls_error(const TlsError& error) {
  switch (error.kind) {
    case TlsErrorKind::NotInitialized: return "HTTPS inspection is not configured yet.";
    case TlsErrorKind::AlreadyExists: return "a Norvanta certificate authority already exists";
    case TlsErrorKind::GenerationFailed: return "certificate generation failed: " + error.text;
    case TlsErrorKind::IoFailure: return "certificate storage error: " + error.text;
    case TlsErrorKind::TrustRequiresElevation: return error.text;
    case TlsErrorKind::TrustNotSupportedOnPlatform: return "certificate trust is not supported on this platform yet";
    case TlsErrorKind::TrustVerificationFailed: return "could not verify the certificate was trusted: " + error.text;
    case TlsErrorKind::UpstreamCertificateInvalid:
      return "the destination server's certificate is invalid: " + error.text;
    case TlsErrorKind::HandshakeFailed: return "TLS handshake failed: " + error.text;
    case TlsErrorKind::CertificatePinningSuspected:
      return "HTTPS inspection unavailable: the application may use certificate pinning.";
    case TlsErrorKind::AuthorityExpired:
      return "the Norvanta certificate authority expired on " + error.text + "; generate a new one";
  }
  return {};
}

std::string debug_tls_error(const TlsError& error) {
  std::string out(tls_error_kind_name(error.kind));
  if (tls_error_carries_text(error.kind)) out += "(" + debug_quoted(error.text) + ")";
  return out;
}

}  // namespace norvanta::tls
