#include "tls/ca.hpp"
#include "tls/x509_builder.hpp"

#include "core/json_text.hpp"
#include "support/temp_dir.hpp"
#include "tls/certificate.hpp"
#include "tls_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include <sys/stat.h>

namespace norvanta::tls {
namespace {

using norvanta::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace norvanta::tls::test_support;

const std::string kOpenssl = "/usr/bin/openssl";

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// "Dec  4 00:00:00 2026 GMT", as openssl prints validity dates.
std::string openssl_date(Timestamp t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &parts);
  return text;
}

class CaManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  CaManager ca{dir.path()};
};

TEST_F(CaManagerTest, ComputesPathsWithoutTouchingTheDisk) {
  EXPECT_EQ(ca.tls_dir(), dir.path() / "tls");
  EXPECT_EQ(ca.ca_cert_path(), dir.path() / "tls" / "norvanta-ca.pem");
  EXPECT_EQ(ca.ca_key_path(), dir.path() / "tls" / "norvanta-ca-key.pem");
  EXPECT_FALSE(std::filesystem::exists(ca.tls_dir()));
  EXPECT_FALSE(ca.ca_files_exist());
  EXPECT_FALSE(ca.is_loaded());
}

TEST_F(CaManagerTest, GeneratedAuthorityAsOpensslReadsIt) {
  const auto before = now_utc();
  auto info = ca.generate_ca();
  const auto after = now_utc();
  ASSERT_TRUE(info) << display_tls_error(info.error());
  EXPECT_TRUE(ca.is_loaded());

  EXPECT_EQ(info->status, CaStatus::Generated);
  EXPECT_EQ(info->common_name, "Norvanta Local CA");
  EXPECT_EQ(info->issuer, "Norvanta Local CA");
  EXPECT_EQ(info->not_before, format_time_json(start_of_utc_day(before)));
  EXPECT_EQ(info->not_after, format_time_json(start_of_utc_day(before) + std::chrono::days(730)));
  EXPECT_FALSE(info->expired);
  ASSERT_TRUE(info->fingerprint_sha256);
  EXPECT_TRUE(std::regex_match(*info->fingerprint_sha256, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(ca.read_ca_info(), *info);

  const std::string out = run_program({kOpenssl, "x509", "-in", ca.ca_cert_path().string(), "-noout", "-fingerprint",
                                       "-sha256", "-subject", "-dates", "-ext", "basicConstraints,keyUsage"});
  EXPECT_THAT(out, HasSubstr("sha256 Fingerprint=" + *info->fingerprint_sha256 + "\n"));
  EXPECT_THAT(out, HasSubstr("subject=CN = Norvanta Local CA, O = Norvanta Desktop (locally generated)\n"));
  EXPECT_THAT(out, HasSubstr("X509v3 Basic Constraints: critical\n    CA:TRUE\n"));
  EXPECT_THAT(out, HasSubstr("X509v3 Key Usage: critical\n    Certificate Sign, CRL Sign\n"));
  // Valid from midnight UTC of today until midnight UTC 730 days later (the day may turn during
  // the test, so either instant's date is accepted).
  const auto midnight = [](Timestamp t) { return std::chrono::floor<std::chrono::days>(t); };
  const std::chrono::seconds lifetime{63'072'000};
  EXPECT_TRUE(out.find("notBefore=" + openssl_date(midnight(before)) + "\n") != std::string::npos ||
              out.find("notBefore=" + openssl_date(midnight(after)) + "\n") != std::string::npos)
      << out;
  EXPECT_TRUE(out.find("notAfter=" + openssl_date(midnight(before + lifetime)) + "\n") != std::string::npos ||
              out.find("notAfter=" + openssl_date(midnight(after + lifetime)) + "\n") != std::string::npos)
      << out;

  const std::string text = run_program({kOpenssl, "x509", "-in", ca.ca_cert_path().string(), "-noout", "-text"});
  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));

  const std::string key = read_file(ca.ca_key_path());
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8, unencrypted";
  EXPECT_THAT(run_program({kOpenssl, "pkey", "-in", ca.ca_key_path().string(), "-noout", "-text"}),
              HasSubstr("ASN1 OID: prime256v1"));
}

TEST_F(CaManagerTest, FilesAreOwnerOnlyAndNoTemporaryFileStays) {
  ASSERT_TRUE(ca.generate_ca());
  EXPECT_EQ(mode_of(ca.tls_dir()), 0700u);
  EXPECT_EQ(mode_of(ca.ca_key_path()), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(ca.tls_dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("norvanta-ca.pem", "norvanta-ca-key.pem"));
}

TEST_F(CaManagerTest, SerialNumbersArePositiveAndDiffer) {
  ASSERT_TRUE(ca.generate_ca());
  auto first = certificate_from_pem(read_file(ca.ca_cert_path()));
  ASSERT_TRUE(ca.delete_ca_files());
  ASSERT_TRUE(ca.generate_ca());
  auto second = certificate_from_pem(read_file(ca.ca_cert_path()));
  for (X509* cert : {first.get(), second.get()}) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "not negative";
    EXPECT_LE(ASN1_STRING_length(serial), 20);
  }
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())), 0);
}

TEST_F(CaManagerTest, SecondGenerationIsRefusedAndChangesNothing) {
  ASSERT_TRUE(ca.generate_ca());
  const std::string cert = read_file(ca.ca_cert_path());
  const std::string key = read_file(ca.ca_key_path());
  auto again = ca.generate_ca();
  ASSERT_FALSE(again);
  EXPECT_EQ(display_tls_error(again.error()), "a Norvanta certificate authority already exists");
  EXPECT_EQ(read_file(ca.ca_cert_path()), cert);
  EXPECT_EQ(read_file(ca.ca_key_path()), key);
}

TEST_F(CaManagerTest, GenerationWithOnlyOneFileReplacesIt) {
  ASSERT_TRUE(ca.generate_ca());
  const std::string old_key = read_file(ca.ca_key_path());
  std::filesystem::remove(ca.ca_cert_path());
  auto info = ca.generate_ca();
  ASSERT_TRUE(info);
  EXPECT_NE(read_file(ca.ca_key_path()), old_key);
  EXPECT_EQ(ca.read_ca_info(), *info);
}

TEST_F(CaManagerTest, GenerationReportsAnUnwritableDirectory) {
  write_file(dir.path() / "blocker", "a file where the app-data directory should be");
  CaManager blocked(dir.path() / "blocker");
  auto info = blocked.generate_ca();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, TlsErrorKind::IoFailure);
  EXPECT_THAT(display_tls_error(info.error()), HasSubstr("certificate storage error: "));
  EXPECT_FALSE(blocked.is_loaded());
}

TEST_F(CaManagerTest, ExportGivesTheFileTextByteForByte) {
  auto missing = ca.export_ca_certificate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(display_tls_error(missing.error()), "HTTPS inspection is not configured yet.");

  ASSERT_TRUE(ca.generate_ca());
  const std::string edited = "note before\n" + read_file(ca.ca_cert_path()) + "trailing words\n";
  write_file(ca.ca_cert_path(), edited);
  EXPECT_EQ(ca.export_ca_certificate(), edited);
}

TEST_F(CaManagerTest, DeletionRemovesBothFilesAndUnloads) {
  ASSERT_TRUE(ca.delete_ca_files()) << "nothing to delete is no error";
  ASSERT_TRUE(ca.generate_ca());
  ASSERT_TRUE(ca.delete_ca_files());
  EXPECT_FALSE(std::filesystem::exists(ca.ca_cert_path()));
  EXPECT_FALSE(std::filesystem::exists(ca.ca_key_path()));
  EXPECT_TRUE(std::filesystem::is_directory(ca.tls_dir()));
  EXPECT_FALSE(ca.is_loaded());
  EXPECT_EQ(ca.read_ca_info().status, CaStatus::NotConfigured);
  EXPECT_FALSE(ca.export_ca_certificate());
}

TEST_F(CaManagerTest, StatusOfTheCertificateFile) {
  ASSERT_TRUE(ca.generate_ca());
  const std::string pem = read_file(ca.ca_cert_path());
  const std::string key = read_file(ca.ca_key_path());
  const std::string fingerprint = *ca.read_ca_info().fingerprint_sha256;
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: the file is missing
    CaStatus status;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, CaStatus::NotConfigured},
      {"not UTF-8", std::string("\xff\xfe") + pem, CaStatus::NotConfigured},
      {"empty", "", CaStatus::Error},
      {"only a key block", key, CaStatus::Error},
      {"broken Base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n", CaStatus::Error},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n", CaStatus::Error},
      {"key then certificate", key + pem, CaStatus::Generated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ca.ca_cert_path());
    if (c.contents) write_file(ca.ca_cert_path(), *c.contents);
    const CaInfo info = ca.read_ca_info();
    EXPECT_EQ(info.status, c.status);
    if (c.status == CaStatus::Generated) {
      EXPECT_EQ(info.fingerprint_sha256, fingerprint);
    } else {
      CaInfo bare;
      bare.status = c.status;
      EXPECT_EQ(info, bare);
    }
  }
  EXPECT_TRUE(ca.is_loaded()) << "the status does not depend on the loaded authority";
}

TEST(CaInfoTest, JsonInDeclarationOrderAndSorted) {
  CaInfo info;
  EXPECT_EQ(to_json_text(ca_info_to_json<OrderedJson>(info)),
            R"({"status":"NOT_CONFIGURED","common_name":null,"issuer":null,"not_before":null,"not_after":null,"fingerprint_sha256":null,"expired":false})");
  info.status = CaStatus::Generated;
  info.common_name = info.issuer = "Norvanta Local CA";
  info.fingerprint_sha256 = "AB";
  EXPECT_EQ(to_json_text(ca_info_to_json<Json>(info)),
            R"({"common_name":"Norvanta Local CA","expired":false,"fingerprint_sha256":"AB","issuer":"Norvanta Local CA","not_after":null,"not_before":null,"status":"GENERATED"})");
}

TEST_F(CaManagerTest, LoadingFailures) {
  auto missing = ca.load_ca();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TlsError::not_initialized());

  // Key files that cannot serve: not a key at all, or the key of another authority.
  TempDir other_dir;
  CaManager other(other_dir.path());
  ASSERT_TRUE(other.generate_ca());
  ASSERT_TRUE(ca.generate_ca());
  const std::string good_key = read_file(ca.ca_key_path());
  for (const std::string& key : {std::string("not a key\n"), read_file(other.ca_key_path())}) {
    write_file(ca.ca_key_path(), key);
    CaManager fresh(dir.path());
    auto loaded = fresh.load_ca();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, TlsErrorKind::GenerationFailed) << display_tls_error(loaded.error());
    EXPECT_FALSE(fresh.is_loaded());
  }
  write_file(ca.ca_key_path(), good_key);
  write_file(ca.ca_cert_path(), "no certificate here\n");
  CaManager fresh(dir.path());
  auto loaded = fresh.load_ca();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(display_tls_error(loaded.error()), "certificate storage error: no certificate found in PEM");
}

TEST_F(CaManagerTest, LoadingWhileLoadedReadsNoFile) {
  ASSERT_TRUE(ca.generate_ca());
  const auto generation = ca.authority_generation();
  std::filesystem::remove(ca.ca_cert_path());
  std::filesystem::remove(ca.ca_key_path());
  EXPECT_TRUE(ca.load_ca());
  EXPECT_TRUE(ca.is_loaded());
  EXPECT_EQ(ca.authority_generation(), generation);
}

TEST_F(CaManagerTest, LeavesOfAReloadedAuthorityChainToTheStoredCertificate) {
  ASSERT_TRUE(ca.generate_ca());
  CaManager restarted(dir.path());
  ASSERT_TRUE(restarted.load_ca());
  auto leaf = mint_leaf_certificate(restarted, "example.test", now_utc());
  ASSERT_TRUE(leaf);

  auto authority = certificate_from_pem(read_file(ca.ca_cert_path()));
  auto leaf_cert = certificate_from_pem(leaf->certificate_pem);
  ASSERT_TRUE(authority && leaf_cert);
  EXPECT_TRUE(verifies(leaf_cert.get(), authority.get(), "example.test"));

  const auto der = [](const X509_NAME* name) {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    X509_NAME_get0_der(const_cast<X509_NAME*>(name), &bytes, &length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  };
  EXPECT_EQ(der(X509_get_issuer_name(leaf_cert.get())), der(X509_get_subject_name(authority.get())));
  EXPECT_EQ(describe_certificate(certificate_der(leaf_cert.get())).issuer,
            "CN=Norvanta Local CA, O=Norvanta Desktop (locally generated)");
}

}  // namespace
}  // namespace norvanta::tls
