#include "tls/x509_builder.hpp"

#include <openssl/ec.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace norvanta::tls {

namespace {

std::time_t to_time_t(Timestamp t) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// 159 random bits: positive, at most 20 octets, and never zero.
std::expected<void, TlsError> set_random_serial(X509* certificate) {
  std::array<unsigned char, 20> bytes{};
  do {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return std::unexpected(TlsError::generation_failed(take_openssl_errors("no random serial number")));
    }
    bytes[0] &= 0x7F;
  } while (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }));
  BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not set the serial number")));
  }
  return {};
}

}  // namespace

std::expected<EvpPkeyPtr, TlsError> generate_p256_key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not make a P-256 key")));
  return key;
}

Timestamp start_of_utc_day(Timestamp instant) {
  return std::chrono::floor<std::chrono::days>(instant);
}

std::expected<X509Ptr, TlsError> new_certificate(EVP_PKEY* public_key, Timestamp now, std::chrono::seconds lifetime) {
  X509Ptr certificate(X509_new());
  if (!certificate) return std::unexpected(TlsError::generation_failed(take_openssl_errors("out of memory")));
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not set the version")));
  }
  if (auto serial = set_random_serial(certificate.get()); !serial) return std::unexpected(serial.error());
  const Timestamp not_before = start_of_utc_day(now);
  const Timestamp not_after = start_of_utc_day(now + lifetime);
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), to_time_t(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), to_time_t(not_after)) == nullptr) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not set the validity")));
  }
  if (X509_set_pubkey(certificate.get(), public_key) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not set the public key")));
  }
  return certificate;
}

std::expected<void, TlsError> add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not add an extension")));
  }
  return {};
}

std::expected<void, TlsError> sign_certificate(X509* certificate, EVP_PKEY* key) {
  if (X509_sign(certificate, key, EVP_sha256()) <= 0) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not sign the certificate")));
  }
  return {};
}

std::optional<Timestamp> asn1_time_to_timestamp(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return Timestamp(std::chrono::seconds(timegm(&parts)));
}

}  // namespace norvanta::tls
