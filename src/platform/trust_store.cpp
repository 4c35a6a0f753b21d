#include "platform/trust_store.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/app_paths.hpp"
#include "tls/ca.hpp"
#include "tls/pem.hpp"

#include <openssl/sha.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace norvanta::platform {
namespace {

constexpr int kMaxRemovals = 64;  // more certificates than this under one name means a tool that never fails
constexpr const char* kNssCertutil = "/usr/bin/certutil";
constexpr const char* kNoHome = "the home directory is not known (HOME is not set)";

std::string nickname() { return std::string(tls::kCaCommonName); }

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The DER bytes of the first certificate in the file, when there is one.
std::optional<tls::DerBytes> current_certificate(const std::filesystem::path& ca_cert_path) {
  auto text = read_text_file(ca_cert_path);
  if (!text) return std::nullopt;
  auto certificates = tls::read_pem_certificates(*text);
  if (!certificates || certificates->empty()) return std::nullopt;
  return certificates->front();
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string sha1_hex(const tls::DerBytes& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  return lower_hex(digest, sizeof digest);
}

// The SHA-1 hashes certutil prints for each certificate it lists ("Cert Hash(sha1): 4a 5b ..." or
// without blanks), lower-cased without separators.
std::vector<std::string> listed_sha1_hashes(std::string_view output) {
  std::vector<std::string> hashes;
  constexpr std::string_view marker = "cert hash(sha1):";
  const std::string lower = to_unicode_lower(output);
  for (std::size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
    std::string hash;
    for (std::size_t i = at + marker.size(); i < lower.size() && lower[i] != '\n'; ++i) {
      if (std::isxdigit(static_cast<unsigned char>(lower[i]))) hash.push_back(lower[i]);
    }
    hashes.push_back(std::move(hash));
  }
  return hashes;
}

// Runs the removal command until the tool reports that nothing is left under the name. The first
// run's failure is the error (nothing to remove is an error, as the tool reports it).
std::expected<void, tls::TlsError> remove_all(ProcessRunner& runner, const std::string& program,
                                              const std::vector<std::string>& arguments) {
  for (int removed = 0; removed < kMaxRemovals; ++removed) {
    auto ran = runner.run(program, arguments);
    if (!ran) return std::unexpected(tls::TlsError::io_failure(ran.error()));
    if (!ran->succeeded()) {
      if (removed > 0) return {};
      return std::unexpected(tls::TlsError::io_failure(utf8_lossy(ran->standard_error)));
    }
  }
  return std::unexpected(tls::TlsError::io_failure("certificates named " + nickname() + " remain after removal"));
}

tls::TlsError verification_failed(std::string_view store) {
  return {tls::TlsErrorKind::TrustVerificationFailed,
          "certutil reported success but the certificate was not found in the " + std::string(store) + " afterward"};
}

}  // namespace

tls::TlsError classify_trust_failure(std::string_view standard_error) {
  std::string text = utf8_lossy(standard_error);
  const std::string lower = to_unicode_lower(text);
  if (lower.find("access") != std::string::npos || lower.find("denied") != std::string::npos) {
    return {tls::TlsErrorKind::TrustRequiresElevation,
            "Windows requires administrator approval to trust the Norvanta certificate."};
  }
  return tls::TlsError::io_failure(std::move(text));
}

// Windows ---------------------------------------------------------------------------------------

WindowsTrustStore::WindowsTrustStore(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

std::expected<void, tls::TlsError> WindowsTrustStore::trust_ca(const std::filesystem::path& ca_cert_path) {
  auto ran = runner_->run("certutil", {"-user", "-addstore", "Root", ca_cert_path.string()});
  if (!ran) return std::unexpected(tls::TlsError::io_failure(ran.error()));
  if (!ran->succeeded()) return std::unexpected(classify_trust_failure(ran->standard_error));
  if (!is_ca_trusted(ca_cert_path)) return std::unexpected(verification_failed("Root store"));
  return {};
}

bool WindowsTrustStore::is_ca_trusted(const std::filesystem::path& ca_cert_path) {
  const auto current = current_certificate(ca_cert_path);
  if (!current) return false;
  auto ran = runner_->run("certutil", {"-user", "-store", "Root", nickname()});
  if (!ran || !ran->succeeded()) return false;
  const std::string wanted = sha1_hex(*current);
  for (const auto& hash : listed_sha1_hashes(utf8_lossy(ran->standard_output))) {
    if (hash == wanted) return true;
  }
  return false;
}

std::expected<void, tls::TlsError> WindowsTrustStore::remove_ca() {
  return remove_all(*runner_, "certutil", {"-user", "-delstore", "Root", nickname()});
}

// Linux (NSS) -----------------------------------------------------------------------------------

NssTrustStore::NssTrustStore(std::shared_ptr<ProcessRunner> runner, std::filesystem::path home)
    : runner_(std::move(runner)), database_dir_(home.empty() ? home : home / ".pki" / "nssdb") {}

std::string NssTrustStore::database_arg() const { return "sql:" + database_dir_.string(); }

std::expected<void, tls::TlsError> NssTrustStore::ensure_database() {
  if (database_dir_.empty()) return std::unexpected(tls::TlsError::io_failure(kNoHome));
  for (const auto& dir : {database_dir_.parent_path(), database_dir_}) {
    if (auto made = create_private_directory(dir); !made) return std::unexpected(tls::TlsError::io_failure(made.error()));
  }
  if (std::filesystem::exists(database_dir_ / "cert9.db")) return {};
  auto ran = runner_->run(kNssCertutil, {"-N", "-d", database_arg(), "--empty-password"});
  if (!ran) return std::unexpected(tls::TlsError::io_failure(ran.error()));
  if (!ran->succeeded()) return std::unexpected(tls::TlsError::io_failure(utf8_lossy(ran->standard_error)));
  return {};
}

std::expected<void, tls::TlsError> NssTrustStore::trust_ca(const std::filesystem::path& ca_cert_path) {
  if (auto ready = ensure_database(); !ready) return ready;
  auto ran = runner_->run(kNssCertutil,
                          {"-A", "-d", database_arg(), "-n", nickname(), "-t", "C,,", "-i", ca_cert_path.string()});
  if (!ran) return std::unexpected(tls::TlsError::io_failure(ran.error()));
  if (!ran->succeeded()) return std::unexpected(classify_trust_failure(ran->standard_error));
  if (!is_ca_trusted(ca_cert_path)) return std::unexpected(verification_failed("NSS database"));
  return {};
}

bool NssTrustStore::is_ca_trusted(const std::filesystem::path& ca_cert_path) {
  if (database_dir_.empty()) return false;
  const auto current = current_certificate(ca_cert_path);
  if (!current) return false;
  auto ran = runner_->run(kNssCertutil, {"-L", "-d", database_arg(), "-n", nickname(), "-a"});
  if (!ran || !ran->succeeded()) return false;
  auto stored = tls::read_pem_certificates(ran->standard_output);
  if (!stored) return false;
  for (const auto& der : *stored) {
    if (der == *current) return true;
  }
  return false;
}

std::expected<void, tls::TlsError> NssTrustStore::remove_ca() {
  if (database_dir_.empty()) return std::unexpected(tls::TlsError::io_failure(kNoHome));
  return remove_all(*runner_, kNssCertutil, {"-D", "-d", database_arg(), "-n", nickname()});
}

}  // namespace norvanta::platform
