#pragma once
// TlsError: the error of the certificate authority, the leaf certificates, the trust store and
// the interception path, with its fixed display texts and its debug form.

#include <string>
#include <string_view>

namespace norvanta::tls {

enum class TlsErrorKind {
  NotInitialized,               // "HTTPS inspection is not configured yet."
  AlreadyExists,                // "a Norvanta certificate authority already exists"
  GenerationFailed,             // "certificate generation failed: {}"
  IoFailure,                    // "certificate storage error: {}"
  TrustRequiresElevation,       // "{}"
  TrustNotSupportedOnPlatform,  // "certificate trust is not supported on this platform yet"
  TrustVerificationFailed,      // "could not verify the certificate was trusted: {}"
  UpstreamCertificateInvalid,   // "the destination server's certificate is invalid: {}"
  HandshakeFailed,              // "TLS handshake failed: {}"
  CertificatePinningSuspected,  // "HTTPS inspection unavailable: the application may use certificate pinning."
  AuthorityExpired,             // "the Norvanta certificate authority expired on {}; generate a new one"
};

struct TlsError {
  TlsErrorKind kind = TlsErrorKind::NotInitialized;
  std::string text;  // only for the kinds that carry one

  static TlsError not_initialized() { return {TlsErrorKind::NotInitialized, {}}; }
  static TlsError already_exists() { return {TlsErrorKind::AlreadyExists, {}}; }
  static TlsError generation_failed(std::string text) { return {TlsErrorKind::GenerationFailed, std::move(text)}; }
  static TlsError io_failure(std::string text) { return {TlsErrorKind::IoFailure, std::move(text)}; }

  bool operator==(const TlsError&) const = default;
};

// True for the kinds that carry a text.
bool tls_error_carries_text(TlsErrorKind kind);
// "NotInitialized", "GenerationFailed", ...
std::string_view tls_error_kind_name(TlsErrorKind kind);

// The sentence shown to the user, e.g. "certificate storage error: permission denied".
std::string display_tls_error(const TlsError& error);
// The variant name, and for a carried text: the name, "(", the text as a quoted literal with
// quotes, backslashes and control characters escaped, ")". E.g. IoFailure("a \"b\"\n").
std::string debug_tls_error(const TlsError& error);

}  // namespace norvanta::tls
