#pragma once
// PEM sections (RFC 7468) of certificate and key texts, and SHA-256 fingerprints of DER bytes.

#include "tls/openssl_handles.hpp"
#include "tls/tls_error.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::tls {

using DerBytes = std::vector<unsigned char>;

struct PemSection {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  DerBytes der;
};

// Every PEM section of `text`, in order. A malformed section (bad Base64, no end line) fails with
// IoFailure carrying the reader's text; text outside sections is ignored.
std::expected<std::vector<PemSection>, TlsError> read_pem_sections(std::string_view text);

// The DER bytes of the sections labelled CERTIFICATE, in order.
std::expected<std::vector<DerBytes>, TlsError> read_pem_certificates(std::string_view text);

// The first certificate of a PEM text as an X509 object, or IoFailure ("no certificate found in
// PEM" when there is none, the reader's text when it does not parse).
std::expected<X509Ptr, TlsError> first_pem_certificate(std::string_view text);

// The SHA-256 digest of `der`, each byte as two upper-case hex digits, joined by ":" (95 chars).
std::string sha256_fingerprint(std::span<const unsigned char> der);

// The DER encoding of a certificate object.
DerBytes certificate_der(X509* certificate);

// PEM texts of a certificate ("CERTIFICATE") and of a private key (PKCS#8, "PRIVATE KEY").
std::expected<std::string, TlsError> certificate_to_pem(X509* certificate);
std::expected<std::string, TlsError> private_key_to_pkcs8_pem(EVP_PKEY* key);

}  // namespace norvanta::tls
