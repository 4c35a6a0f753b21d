#include "tls/tls_error.hpp"

#include <fmt/format.h>

namespace norvanta::tls {

namespace {

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool tls_error_carries_text(TlsErrorKind kind) {
  switch (kind) {
    case TlsErrorKind::GenerationFailed:
    case TlsErrorKind::IoFailure:
    case TlsErrorKind::TrustRequiresElevation:
    case TlsErrorKind::TrustVerificationFailed:
    case TlsErrorKind::UpstreamCertificateInvalid:
    case TlsErrorKind::HandshakeFailed:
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
  }
  return {};
}

std::string debug_tls_error(const TlsError& error) {
  std::string out(tls_error_kind_name(error.kind));
  if (tls_error_carries_text(error.kind)) out += "(" + quoted_literal(error.text) + ")";
  return out;
}

}  // namespace norvanta::tls
