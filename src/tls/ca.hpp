#pragma once
// The local certificate authority that signs the leaf certificates of intercepted HTTPS.
//
// Two files in "<app-data>/tls" are its only persistent state: "norvanta-ca.pem" (the self-signed
// certificate) and "norvanta-ca-key.pem" (its P-256 key as unencrypted PKCS#8). The directory is
// owner-only (0700), the key file 0600, and both files are written atomically (temporary file,
// then rename). `CaManager` holds the loaded authority behind a reader-writer lock: leaf minting
// reads it; loading, generation and deletion replace it. Every replacement bumps a generation
// number, by which the leaf cache knows to drop leaves of an earlier authority.

#include "core/time.hpp"
#include "tls/openssl_handles.hpp"
#include "tls/tls_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace norvanta::tls {

inline constexpr std::string_view kCaCommonName = "Norvanta Local CA";
inline constexpr std::string_view kCaOrganization = "Norvanta Desktop (locally generated)";

// "NOT_CONFIGURED" | "GENERATED" | "ERROR"
enum class CaStatus { NotConfigured, Generated, Error };
std::string_view ca_status_name(CaStatus status);

// The description of the authority's certificate file returned by the certificate commands.
struct CaInfo {
  CaStatus status = CaStatus::NotConfigured;
  std::optional<std::string> common_name;
  std::optional<std::string> issuer;
  std::optional<std::string> not_before;  // the certificate's validity, RFC 3339 in UTC
  std::optional<std::string> not_after;
  std::optional<std::string> fingerprint_sha256;
  // Past its not-after: interception refuses it and generation may replace it.
  bool expired = false;
  bool operator==(const CaInfo&) const = default;
};

// The JSON object of a CaInfo, written in declaration order (OrderedJson) or sorted (Json).
template <class JsonType>
JsonType ca_info_to_json(const CaInfo& info) {
  JsonType out = JsonType::object();
  const auto text = [](const std::optional<std::string>& value) { return value ? JsonType(*value) : JsonType(); };
  out["status"] = std::string(ca_status_name(info.status));
  out["common_name"] = text(info.common_name);
  out["issuer"] = text(info.issuer);
  out["not_before"] = text(info.not_before);
  out["not_after"] = text(info.not_after);
  out["fingerprint_sha256"] = text(info.fingerprint_sha256);
  out["expired"] = info.expired;
  return out;
}

// Describes the first CERTIFICATE section of a PEM text: status GENERATED, the fixed names, its
// validity dates (expired when `now` is past its not-after) and the SHA-256 fingerprint of its DER
// bytes. Errors: IoFailure with the reader's text, or "no certificate found in PEM".
std::expected<CaInfo, TlsError> ca_info_from_pem(std::string_view pem, Timestamp now = now_utc());

// The error of an authority past its not-after (`not_after` as in CaInfo).
TlsError expired_authority_error(std::string_view not_after);

// A loaded authority: its certificate as stored on disk (whose subject is every leaf's issuer)
// and its private key.
struct CertificateAuthority {
  X509Ptr certificate;
  EvpPkeyPtr key;
};

class CaManager {
 public:
  // Computes the paths under `app_data_dir`; touches no file.
  explicit CaManager(const std::filesystem::path& app_data_dir);

  const std::filesystem::path& tls_dir() const { return tls_dir_; }
  const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
  const std::filesystem::path& ca_key_path() const { return ca_key_path_; }

  // True when both files exist.
  bool ca_files_exist() const;

  // Loads the stored authority unless one is loaded already (then nothing is read).
  // NotInitialized when a file is missing; IoFailure when a file cannot be read or the
  // certificate cannot be decoded; GenerationFailed when the key cannot be parsed or does not
  // belong to the certificate.
  std::expected<void, TlsError> load_ca();

  // Creates a new authority, writes both files and makes it the loaded one.
  // AlreadyExists when both files exist (one file alone is replaced), unless the stored
  // certificate has expired: then it is replaced.
  std::expected<CaInfo, TlsError> generate_ca();

  // Removes both files (each when present) and unloads the authority; the directory stays.
  std::expected<void, TlsError> delete_ca_files();

  // The certificate file's text exactly as stored; NotInitialized when it cannot be read as
  // UTF-8 text for whatever reason.
  std::expected<std::string, TlsError> export_ca_certificate() const;

  // Describes the certificate file; never fails (NOT_CONFIGURED when it cannot be read as UTF-8
  // text, ERROR when it holds no certificate section).
  CaInfo read_ca_info() const;

  bool is_loaded() const;

  // Changes whenever the loaded authority is stored or emptied.
  std::uint64_t authority_generation() const;

  // Runs `use(authority, generation)` under the read lock; `authority` is null when none is
  // loaded. Leaf minting holds the lock for its whole length through this.
  template <class Use>
  auto with_authority(Use&& use) const {
    std::shared_lock lock(authority_mutex_);
    return use(authority_ ? &*authority_ : static_cast<const CertificateAuthority*>(nullptr), generation_);
  }

 private:
  void store_authority(std::optional<CertificateAuthority> authority);

  std::filesystem::path tls_dir_;
  std::filesystem::path ca_cert_path_;
  std::filesystem::path ca_key_path_;

  // Keeps loading, generation and deletion from interleaving their file work. Taken before
  // authority_mutex_, never while holding it.
  std::mutex file_work_mutex_;

  mutable std::shared_mutex authority_mutex_;
  std::optional<CertificateAuthority> authority_;  // guarded by authority_mutex_
  std::uint64_t generation_ = 0;                   // guarded by authority_mutex_
};

// new_ca_manager: the shared handle the application state, the leaf cache and a running proxy keep.
std::shared_ptr<CaManager> new_ca_manager(const std::filesystem::path& app_data_dir);

}  // namespace norvanta::tls
