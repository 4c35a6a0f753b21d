#pragma once
// The current user's trust store for the local certificate authority: trusting it, telling
// whether the current authority is trusted, and removing it.
//
// The authority is stored under its common name "Norvanta Local CA". Trust is judged by
// fingerprint, not by name: the check is true only when a certificate stored under the name is
// the one in the authority's certificate file, so a root left from an earlier authority does not
// count. Removal takes out every certificate stored under the name.
//
// Back ends: Windows runs certutil on the user's "Root" store; Linux runs /usr/bin/certutil (NSS)
// on the user's database sql:$HOME/.pki/nssdb, the store Chromium trusts, creating it owner-only
// with an empty password when it is missing.

#include "platform/process.hpp"
#include "tls/tls_error.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

namespace norvanta::platform {

class UserTrustStore {
 public:
  virtual ~UserTrustStore() = default;
  // Adds the certificate file (whether or not it exists: the tool's refusal is the error) and
  // checks that it is trusted afterwards.
  virtual std::expected<void, tls::TlsError> trust_ca(const std::filesystem::path& ca_cert_path) = 0;
  // False when the tool cannot run, the file holds no certificate, or no certificate stored under
  // the name has the file's fingerprint.
  virtual bool is_ca_trusted(const std::filesystem::path& ca_cert_path) = 0;
  virtual std::expected<void, tls::TlsError> remove_ca() = 0;
};

// A failed trust run: TrustRequiresElevation ("Windows requires administrator approval to trust
// the Norvanta certificate.") when its standard error mentions access or denial in any case, else
// IoFailure with the standard error unchanged.
tls::TlsError classify_trust_failure(std::string_view standard_error);

class WindowsTrustStore final : public UserTrustStore {
 public:
  explicit WindowsTrustStore(std::shared_ptr<ProcessRunner> runner);
  std::expected<void, tls::TlsError> trust_ca(const std::filesystem::path& ca_cert_path) override;
  bool is_ca_trusted(const std::filesystem::path& ca_cert_path) override;
  std::expected<void, tls::TlsError> remove_ca() override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

class NssTrustStore final : public UserTrustStore {
 public:
  // `home`: the user's home directory, whose .pki/nssdb is the database.
  NssTrustStore(std::shared_ptr<ProcessRunner> runner, std::filesystem::path home);
  std::expected<void, tls::TlsError> trust_ca(const std::filesystem::path& ca_cert_path) override;
  bool is_ca_trusted(const std::filesystem::path& ca_cert_path) override;
  std::expected<void, tls::TlsError> remove_ca() override;

  const std::filesystem::path& database_dir() const { return database_dir_; }

 private:
  std::expected<void, tls::TlsError> ensure_database();
  std::string database_arg() const;

  std::shared_ptr<ProcessRunner> runner_;
  std::filesystem::path database_dir_;
};

}  // namespace norvanta::platform
