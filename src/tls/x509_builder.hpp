#pragma once
// The pieces of building and signing an X.509 version 3 certificate that the authority and the
// leaf certificates share: fresh P-256 keys, random serial numbers, day-aligned validity,
// extensions and the ECDSA/SHA-256 signature. Failures carry OpenSSL's error text.

#include "core/time.hpp"
#include "tls/openssl_handles.hpp"
#include "tls/tls_error.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

namespace norvanta::tls {

// A fresh ECDSA key on the P-256 curve.
std::expected<EvpPkeyPtr, TlsError> generate_p256_key();

// 00:00:00 UTC of the date of `instant`.
Timestamp start_of_utc_day(Timestamp instant);

// A version 3 certificate with a random positive serial number, the given public key and the
// validity [start of the UTC day of now, start of the UTC day of now + lifetime].
std::expected<X509Ptr, TlsError> new_certificate(EVP_PKEY* public_key, Timestamp now,
                                                 std::chrono::seconds lifetime);

// Adds the extension `nid` with OpenSSL's configuration text (e.g. "critical,CA:TRUE"); the text
// must be a constant of this program, never outside input. `issuer` is the issuing certificate
// (the certificate itself when self-signed).
std::expected<void, TlsError> add_extension(X509* certificate, X509* issuer, int nid, const char* value);

// Signs with ECDSA and SHA-256 (the key's own algorithm with SHA-256).
std::expected<void, TlsError> sign_certificate(X509* certificate, EVP_PKEY* key);

// The validity bounds of a certificate as UTC times in whole seconds.
std::optional<Timestamp> asn1_time_to_timestamp(const ASN1_TIME* time);

}  // namespace norvanta::tls
