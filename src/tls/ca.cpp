#include "tls/ca.hpp"

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "tls/pem.hpp"
#include "tls/secure_files.hpp"
#include "tls/x509_builder.hpp"

#include <openssl/pem.h>

#include <chrono>

namespace norvanta::tls {

namespace {

constexpr std::chrono::seconds kCaLifetime{63'072'000};  // 730 days

std::expected<void, TlsError> set_ca_subject(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  const auto add = [name](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_commonName, kCaCommonName) || !add(NID_organizationName, kCaOrganization) ||
      X509_set_issuer_name(certificate, name) != 1) {
    return std::unexpected(TlsError::generation_failed(take_openssl_errors("could not set the subject")));
  }
  return {};
}

struct GeneratedAuthority {
  CertificateAuthority authority;
  std::string certificate_pem;
  std::string key_pem;
};

std::expected<GeneratedAuthority, TlsError> build_authority(Timestamp now) {
  auto key = generate_p256_key();
  if (!key) return std::unexpected(key.error());
  auto certificate = new_certificate(key->get(), now, kCaLifetime);
  if (!certificate) return std::unexpected(certificate.error());
  X509* cert = certificate->get();
  std::expected<void, TlsError> step = set_ca_subject(cert);
  if (step) step = add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  if (step) step = add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (step) step = add_extension(cert, cert, NID_subject_key_identifier, "hash");
  if (step) step = sign_certificate(cert, key->get());
  if (!step) return std::unexpected(step.error());
  auto certificate_pem = certificate_to_pem(cert);
  if (!certificate_pem) return std::unexpected(certificate_pem.error());
  auto key_pem = private_key_to_pkcs8_pem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  return GeneratedAuthority{{std::move(*certificate), std::move(*key)}, std::move(*certificate_pem),
                            std::move(*key_pem)};
}

std::expected<EvpPkeyPtr, TlsError> parse_private_key(std::string_view pem) {
  auto bio = memory_bio(pem);
  EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(TlsError::generation_failed(take_openssl_errors("no private key found")));
  return key;
}

}  // namespace

std::string_view ca_status_name(CaStatus status) {
  switch (status) {
    case CaStatus::NotConfigured: return "NOT_CONFIGURED";
    case CaStatus::Generated: return "GENERATED";
    case CaStatus::Error: return "ERROR";
  }
  return "ERROR";
}

std::expected<CaInfo, TlsError> ca_info_from_pem(std::string_view pem, Timestamp now) {
  auto certificates = read_pem_certificates(pem);
  if (!certificates) return std::unexpected(certificates.error());
  if (certificates->empty()) return std::unexpected(TlsError::io_failure("no certificate found in PEM"));
  CaInfo info;
  info.status = CaStatus::Generated;
  info.common_name = std::string(kCaCommonName);
  info.issuer = std::string(kCaCommonName);
  info.fingerprint_sha256 = sha256_fingerprint(certificates->front());
  const unsigned char* der = certificates->front().data();
  X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(certificates->front().size())));
  if (certificate) {
    const auto not_before = asn1_time_to_timestamp(X509_get0_notBefore(certificate.get()));
    const auto not_after = asn1_time_to_timestamp(X509_get0_notAfter(certificate.get()));
    if (not_before) info.not_before = format_time_json(*not_before);
    if (not_after) {
      info.not_after = format_time_json(*not_after);
      info.expired = now > *not_after;
    }
  } else {
    take_openssl_errors("");
  }
  return info;
}

TlsError expired_authority_error(std::string_view not_after) {
  return {TlsErrorKind::AuthorityExpired, std::string(not_after)};
}

CaManager::CaManager(const std::filesystem::path& app_data_dir)
    : tls_dir_(app_data_dir / "tls"),
      ca_cert_path_(tls_dir_ / "norvanta-ca.pem"),
      ca_key_path_(tls_dir_ / "norvanta-ca-key.pem") {}

bool CaManager::ca_files_exist() const {
  return path_exists(ca_cert_path_) && path_exists(ca_key_path_);
}

std::expected<void, TlsError> CaManager::load_ca() {
  if (is_loaded()) return {};
  std::lock_guard file_work(file_work_mutex_);
  if (is_loaded()) return {};
  if (!ca_files_exist()) return std::unexpected(TlsError::not_initialized());
  auto key_pem = read_text_file(ca_key_path_);
  if (!key_pem) return std::unexpected(TlsError::io_failure(key_pem.error().message()));
  auto certificate_pem = read_text_file(ca_cert_path_);
  if (!certificate_pem) return std::unexpected(TlsError::io_failure(certificate_pem.error().message()));
  auto key = parse_private_key(*key_pem);
  if (!key) return std::unexpected(key.error());
  // The stored certificate is kept as loaded so that every leaf names as issuer exactly the
  // subject bytes that clients hold in their trust store.
  auto certificate = first_pem_certificate(*certificate_pem);
  if (!certificate) return std::unexpected(certificate.error());
  if (X509_check_private_key(certificate->get(), key->get()) != 1) {
    take_openssl_errors("");
    return std::unexpected(TlsError::generation_failed("the key file does not belong to the certificate file"));
  }
  store_authority(CertificateAuthority{std::move(*certificate), std::move(*key)});
  return {};
}

std::expected<CaInfo, TlsError> CaManager::generate_ca() {
  std::lock_guard file_work(file_work_mutex_);
  // An expired authority can sign nothing a client accepts: it may be replaced.
  if (ca_files_exist() && !read_ca_info().expired) return std::unexpected(TlsError::already_exists());
  if (auto created = create_private_directory(tls_dir_); !created) {
    return std::unexpected(TlsError::io_failure(created.error().message()));
  }
  auto generated = build_authority(now_utc());
  if (!generated) return std::unexpected(generated.error());
  if (auto written = write_file_atomically(ca_key_path_, generated->key_pem, kOwnerOnlyFileMode); !written) {
    return std::unexpected(TlsError::io_failure(written.error().message()));
  }
  if (auto written = write_file_atomically(ca_cert_path_, generated->certificate_pem, kPublicFileMode); !written) {
    return std::unexpected(TlsError::io_failure(written.error().message()));
  }
  auto info = ca_info_from_pem(generated->certificate_pem);
  if (!info) return std::unexpected(info.error());
  store_authority(std::move(generated->authority));
  return info;
}

std::expected<void, TlsError> CaManager::delete_ca_files() {
  std::lock_guard file_work(file_work_mutex_);
  for (const auto* path : {&ca_cert_path_, &ca_key_path_}) {
    if (!path_exists(*path)) continue;
    std::error_code error;
    std::filesystem::remove(*path, error);
    if (error) return std::unexpected(TlsError::io_failure(error.message()));
  }
  store_authority(std::nullopt);
  return {};
}

std::expected<std::string, TlsError> CaManager::export_ca_certificate() const {
  auto text = read_text_file(ca_cert_path_);
  if (!text || !is_valid_utf8(*text)) return std::unexpected(TlsError::not_initialized());
  return std::move(*text);
}

CaInfo CaManager::read_ca_info() const {
  auto text = read_text_file(ca_cert_path_);
  if (!text || !is_valid_utf8(*text)) return CaInfo{};
  auto info = ca_info_from_pem(*text);
  if (info) return *info;
  CaInfo error;
  error.status = CaStatus::Error;
  return error;
}

bool CaManager::is_loaded() const {
  std::shared_lock lock(authority_mutex_);
  return authority_.has_value();
}

std::uint64_t CaManager::authority_generation() const {
  std::shared_lock lock(authority_mutex_);
  return generation_;
}

void CaManager::store_authority(std::optional<CertificateAuthority> authority) {
  std::unique_lock lock(authority_mutex_);
  authority_ = std::move(authority);
  ++generation_;
}

std::shared_ptr<CaManager> new_ca_manager(const std::filesystem::path& app_data_dir) {
  return std::make_shared<CaManager>(app_data_dir);
}

}  // namespace norvanta::tls
