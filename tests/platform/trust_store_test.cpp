// The user trust store: the NSS back end for real (/usr/bin/certutil on a database under a
// temporary home), the Windows back end's certutil lines and output handling against a fake.

#include "platform/trust_store.hpp"

#include "fake_process_runner.hpp"
#include "support/temp_dir.hpp"
#include "tls/ca.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace norvanta::platform {
namespace {

using testing::CommandLine;
using testing::exited;
using testing::FakeProcessRunner;

std::string certutil_listing(const std::filesystem::path& db) {
  auto ran = system_process_runner()->run("/usr/bin/certutil", {"-L", "-d", "sql:" + db.string()});
  return ran ? ran->standard_output : "";
}

class NssTrustStoreTest : public ::testing::Test {
 protected:
  norvanta::testing::TempDir home_;
  norvanta::testing::TempDir data_;
  tls::CaManager ca_{data_.path()};
  NssTrustStore store_{system_process_runner(), home_.path()};
};

TEST_F(NssTrustStoreTest, TrustingBeforeAnyAuthorityIsAStorageErrorButPreparesAPrivateDatabase) {
  const auto trusted = store_.trust_ca(ca_.ca_cert_path());
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().kind, tls::TlsErrorKind::IoFailure);
  EXPECT_TRUE(tls::display_tls_error(trusted.error()).starts_with("certificate storage error: certutil:"))
      << tls::display_tls_error(trusted.error());
  for (const auto& dir : {home_.path() / ".pki", store_.database_dir()}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(store_.database_dir() / "cert9.db"));
  EXPECT_FALSE(store_.is_ca_trusted(ca_.ca_cert_path()));
}

TEST_F(NssTrustStoreTest, TrustIsJudgedByFingerprintAndRemovalTakesEveryCertificateUnderTheName) {
  ASSERT_TRUE(ca_.generate_ca());
  EXPECT_FALSE(store_.is_ca_trusted(ca_.ca_cert_path()));  // no database yet
  ASSERT_TRUE(store_.trust_ca(ca_.ca_cert_path()));
  EXPECT_TRUE(store_.is_ca_trusted(ca_.ca_cert_path()));
  EXPECT_NE(certutil_listing(store_.database_dir()).find("Norvanta Local CA"), std::string::npos);
  EXPECT_NE(certutil_listing(store_.database_dir()).find("C,,"), std::string::npos);

  // A new authority is not trusted because the old one, under the same name, still is.
  ASSERT_TRUE(ca_.delete_ca_files());
  ASSERT_TRUE(ca_.generate_ca());
  EXPECT_FALSE(store_.is_ca_trusted(ca_.ca_cert_path()));
  ASSERT_TRUE(store_.trust_ca(ca_.ca_cert_path()));
  EXPECT_TRUE(store_.is_ca_trusted(ca_.ca_cert_path()));

  ASSERT_TRUE(store_.remove_ca());
  EXPECT_FALSE(store_.is_ca_trusted(ca_.ca_cert_path()));
  EXPECT_EQ(certutil_listing(store_.database_dir()).find("Norvanta Local CA"), std::string::npos);

  const auto again = store_.remove_ca();  // nothing left: the tool's refusal is reported
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, tls::TlsErrorKind::IoFailure);
}

TEST(NssTrustStoreWithoutHome, RefusesInsteadOfGuessingADatabase) {
  NssTrustStore store(system_process_runner(), "");
  EXPECT_EQ(store.trust_ca("/nonexistent").error().kind, tls::TlsErrorKind::IoFailure);
  EXPECT_FALSE(store.is_ca_trusted("/nonexistent"));
}

TEST(TrustFailure, AccessOrDenialInAnyCaseAsksForApproval) {
  const struct {
    const char* standard_error;
    tls::TlsError expected;
  } cases[] = {
      {"CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)",
       {tls::TlsErrorKind::TrustRequiresElevation,
        "Windows requires administrator approval to trust the Norvanta certificate."}},
      {"The operation was Denied by the user.",
       {tls::TlsErrorKind::TrustRequiresElevation,
        "Windows requires administrator approval to trust the Norvanta certificate."}},
      {"CertUtil: The system cannot find the file specified.\r\n",
       tls::TlsError::io_failure("CertUtil: The system cannot find the file specified.\r\n")},
      {"bad \xff byte", tls::TlsError::io_failure("bad \xEF\xBF\xBD byte")},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_trust_failure(c.standard_error), c.expected) << c.standard_error;
}

class WindowsTrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ca_.generate_ca()); }

  // certutil -store's listing of one certificate with the given SHA-1 hash text.
  static std::string listing(const std::string& hash) {
    return "Root\r\n================ Certificate 0 ================\r\nSerial Number: 01\r\nCert Hash(sha1): " + hash +
           "\r\nCertUtil: -store command completed successfully.\r\n";
  }
  std::string current_sha1_spaced() {
    // What `openssl x509 -fingerprint -sha1` would say, in certutil's spaced lower-case form.
    auto ran = system_process_runner()->run("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha1", "-in",
                                                                 ca_.ca_cert_path().string()});
    std::string hex;
    for (char c : ran->standard_output.substr(ran->standard_output.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    }
    std::string spaced;
    for (std::size_t i = 0; i < hex.size(); i += 2) spaced += (i ? " " : "") + hex.substr(i, 2);
    return spaced;
  }

  norvanta::testing::TempDir data_;
  tls::CaManager ca_{data_.path()};
};

TEST_F(WindowsTrustStoreTest, TrustRunsAddstoreThenChecksTheFingerprint) {
  const std::string hash = current_sha1_spaced();
  auto runner = std::make_shared<FakeProcessRunner>([&](const CommandLine& line) -> std::expected<ProcessOutput, std::string> {
    if (line.arguments.at(1) == "-store") return exited(0, listing(hash));
    return exited(0);
  });
  WindowsTrustStore store(runner);
  ASSERT_TRUE(store.trust_ca(ca_.ca_cert_path()));
  EXPECT_EQ(runner->calls(),
            (std::vector<CommandLine>{{"certutil", {"-user", "-addstore", "Root", ca_.ca_cert_path().string()}},
                                      {"certutil", {"-user", "-store", "Root", "Norvanta Local CA"}}}));
}

TEST_F(WindowsTrustStoreTest, AnEarlierAuthorityUnderTheNameIsNotTrustAndFailsVerification) {
  auto runner = std::make_shared<FakeProcessRunner>([&](const CommandLine& line) -> std::expected<ProcessOutput, std::string> {
    if (line.arguments.at(1) == "-store") return exited(0, listing("0123456789abcdef0123456789abcdef01234567"));
    return exited(0);
  });
  WindowsTrustStore store(runner);
  EXPECT_FALSE(store.is_ca_trusted(ca_.ca_cert_path()));
  EXPECT_EQ(store.trust_ca(ca_.ca_cert_path()).error(),
            (tls::TlsError{tls::TlsErrorKind::TrustVerificationFailed,
                           "certutil reported success but the certificate was not found in the Root store afterward"}));
}

TEST_F(WindowsTrustStoreTest, ACheckThatCannotRunIsFalseAndAStartFailureIsAStorageError) {
  auto runner = std::make_shared<FakeProcessRunner>(
      [](const CommandLine&) -> std::expected<ProcessOutput, std::string> { return std::unexpected("program not found"); });
  WindowsTrustStore store(runner);
  EXPECT_FALSE(store.is_ca_trusted(ca_.ca_cert_path()));
  EXPECT_EQ(store.trust_ca(ca_.ca_cert_path()).error(), tls::TlsError::io_failure("program not found"));
  EXPECT_EQ(store.remove_ca().error(), tls::TlsError::io_failure("program not found"));
}

TEST_F(WindowsTrustStoreTest, RemovalRepeatsUntilNothingIsLeftUnderTheName) {
  int stored = 2;
  auto runner = std::make_shared<FakeProcessRunner>([&](const CommandLine&) -> std::expected<ProcessOutput, std::string> {
    if (stored == 0) return exited(1, "", "CertUtil: -delstore command FAILED: not found\r\n");
    --stored;
    return exited(0);
  });
  WindowsTrustStore store(runner);
  ASSERT_TRUE(store.remove_ca());
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(runner->calls().front(), (CommandLine{"certutil", {"-user", "-delstore", "Root", "Norvanta Local CA"}}));
  EXPECT_EQ(store.remove_ca().error(), tls::TlsError::io_failure("CertUtil: -delstore command FAILED: not found\r\n"));
}

}  // namespace
}  // namespace norvanta::platform
