#include "tls/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>

namespace norvanta::tls {

std::expected<std::vector<PemSection>, TlsError> read_pem_sections(std::string_view text) {
  std::vector<PemSection> sections;
  auto bio = memory_bio(text);
  if (!bio) return std::unexpected(TlsError::io_failure(take_openssl_errors("could not read PEM text")));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section: the normal end of the text
        return sections;
      }
      return std::unexpected(TlsError::io_failure(take_openssl_errors("malformed PEM section")));
    }
    PemSection section{name, DerBytes(data, data + length)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    sections.push_back(std::move(section));
  }
}

std::expected<std::vector<DerBytes>, TlsError> read_pem_certificates(std::string_view text) {
  auto sections = read_pem_sections(text);
  if (!sections) return std::unexpected(sections.error());
  std::vector<DerBytes> certificates;
  for (auto& section : *sections) {
    if (section.label == "CERTIFICATE") certificates.push_back(std::move(section.der));
  }
  return certificates;
}

std::expected<X509Ptr, TlsError> first_pem_certificate(std::string_view text) {
  auto certificates = read_pem_certificates(text);
  if (!certificates) return std::unexpected(certificates.error());
  if (certificates->empty()) return std::unexpected(TlsError::io_failure("no certificate found in PEM"));
  const auto& der = certificates->front();
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) {
    return std::unexpected(TlsError::io_failure(take_openssl_errors("the certificate could not be decoded")));
  }
  return certificate;
}

std::string sha256_fingerprint(std::span<const unsigned char> der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der.data(), der.size(), digest.data());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3 - 1);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

DerBytes certificate_der(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  DerBytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

std::expected<std::string, TlsError> certificate_to_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not write the certificate PEM")));
  }
  return bio_contents(bio.get());
}

std::expected<std::string, TlsError> private_key_to_pkcs8_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not write the key PEM")));
  }
  return bio_contents(bio.get());
}

}  // namespace norvanta::tls
