#include "command_fixture.hpp"
#include "core/time.hpp"
#include "tls/pem.hpp"
#include "tls/x509_builder.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace norvanta::commands {
namespace {

class CertificateCommandsTest : public testing::CommandFixture {
 protected:
  // The trust store is an NSS database under a temporary home, never the user's.
  std::optional<platform::PlatformServices> platform_services() override {
    return isolated_platform(home_.path(), home_.path());
  }

  std::string cert_file_text() const {
    std::ifstream in(state_->ca_manager->ca_cert_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  norvanta::testing::TempDir home_;
};

TEST_F(CertificateCommandsTest, LifecycleOfTheAuthority) {
  // The members in declaration order, as the desktop road sends them.
  EXPECT_EQ(call_desktop("get_certificate_status").resolved,
            R"({"status":"NOT_CONFIGURED","common_name":null,"issuer":null,"not_before":null,"not_after":null,"fingerprint_sha256":null,"expired":false})");

  EXPECT_EQ(failure("export_certificate"),
            (CommandError{"No certificate is available to export yet.", "HTTPS inspection is not configured yet."}));

  Json generated = ok("generate_certificate");
  ASSERT_EQ(generated["status"], "GENERATED");
  EXPECT_EQ(generated["common_name"], "Norvanta Local CA");
  EXPECT_EQ(generated["issuer"], "Norvanta Local CA");
  // Valid from the start of today (UTC) for 730 days.
  const auto not_before = parse_time(generated["not_before"].get<std::string>());
  const auto not_after = parse_time(generated["not_after"].get<std::string>());
  ASSERT_TRUE(not_before && not_after) << generated.dump();
  EXPECT_EQ(*not_before, tls::start_of_utc_day(now_utc()));
  EXPECT_EQ(*not_after - *not_before, std::chrono::days(730));
  EXPECT_EQ(generated["expired"], false);
  const std::string fingerprint = generated["fingerprint_sha256"];
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(ok("get_certificate_status"), generated);
  EXPECT_TRUE(state_->leaf_cache->leaf_for_host("example.test")) << "generation loads the authority";

  EXPECT_EQ(ok("export_certificate").get<std::string>(), cert_file_text());

  EXPECT_EQ(failure("generate_certificate"),
            (CommandError{"Could not generate the Norvanta certificate.", "a Norvanta certificate authority already exists"}));

  EXPECT_EQ(ok("delete_certificate"), nullptr);
  EXPECT_EQ(ok("get_certificate_status")["status"], "NOT_CONFIGURED");
  EXPECT_FALSE(state_->leaf_cache->leaf_for_host("example.test")) << "deletion unloads the authority";
  EXPECT_EQ(call("delete_certificate").status, 200) << "deleting nothing succeeds";

  EXPECT_NE(ok("generate_certificate")["fingerprint_sha256"], fingerprint);
}

// An authority that lived one day and ended yesterday, written where the program keeps its own.
void write_expired_authority(const tls::CaManager& ca) {
  auto key = tls::generate_p256_key();
  ASSERT_TRUE(key);
  auto certificate = tls::new_certificate(key->get(), now_utc() - std::chrono::days(2), std::chrono::days(1));
  ASSERT_TRUE(certificate);
  X509_NAME* name = X509_get_subject_name(certificate->get());
  const std::string common_name(tls::kCaCommonName);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate->get(), name);
  ASSERT_TRUE(tls::add_extension(certificate->get(), certificate->get(), NID_basic_constraints, "critical,CA:TRUE"));
  ASSERT_TRUE(tls::sign_certificate(certificate->get(), key->get()));
  std::filesystem::create_directories(ca.tls_dir());
  std::ofstream(ca.ca_cert_path()) << tls::certificate_to_pem(certificate->get()).value();
  std::ofstream(ca.ca_key_path()) << tls::private_key_to_pkcs8_pem(key->get()).value();
}

TEST_F(CertificateCommandsTest, AnExpiredAuthorityIsReportedRefusedForInterceptionAndReplaceable) {
  ASSERT_NO_FATAL_FAILURE(write_expired_authority(*state_->ca_manager));
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_TRUE(state_->ca_manager->is_loaded());

  const Json status = ok("get_certificate_status");
  EXPECT_EQ(status["status"], "GENERATED");
  EXPECT_EQ(status["expired"], true);
  const std::string yesterday = format_time_json(tls::start_of_utc_day(now_utc() - std::chrono::days(1)));
  EXPECT_EQ(status["not_before"], format_time_json(tls::start_of_utc_day(now_utc() - std::chrono::days(2))));
  EXPECT_EQ(status["not_after"], yesterday);
  EXPECT_EQ(ok("get_diagnostics")["certificate_expired"], true);

  const std::string session = new_session();
  EXPECT_EQ(failure("start_proxy", {{"port", 0}, {"sessionId", session}, {"enableHttpsInspection", true}}),
            (CommandError{"The Norvanta certificate has expired.",
                          "the Norvanta certificate authority expired on " + yesterday +
                              "; generate a new one"}));
  EXPECT_EQ(ok("get_proxy_status")["state"], "STOPPED");
  EXPECT_FALSE(state_->leaf_cache->leaf_for_host("example.test")) << "no leaf is signed by an expired authority";

  const Json replaced = ok("generate_certificate");
  EXPECT_EQ(replaced["expired"], false);
  EXPECT_NE(replaced["fingerprint_sha256"], status["fingerprint_sha256"]);
  EXPECT_EQ(ok("get_certificate_status"), replaced);
  EXPECT_EQ(ok("get_diagnostics")["certificate_expired"], false);
  EXPECT_TRUE(state_->leaf_cache->leaf_for_host("example.test"));
  auto started = call("start_proxy", {{"port", 0}, {"sessionId", session}, {"enableHttpsInspection", true}});
  EXPECT_TRUE(started.ok()) << started.body.dump();
  // A valid authority is not replaced.
  EXPECT_EQ(failure("generate_certificate").technical_detail, "a Norvanta certificate authority already exists");
}

TEST_F(CertificateCommandsTest, StartUpLoadsAnExistingAuthorityAndIgnoresABrokenOne) {
  ASSERT_EQ(ok("generate_certificate")["status"], "GENERATED");
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_TRUE(state_->ca_manager->is_loaded());

  std::ofstream(state_->ca_manager->ca_key_path(), std::ios::trunc) << "not a key\n";
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_FALSE(state_->ca_manager->is_loaded());
  EXPECT_EQ(ok("get_certificate_status")["status"], "GENERATED") << "the status reads the certificate file only";
}

TEST_F(CertificateCommandsTest, DeletionFailureIsReported) {
  ASSERT_EQ(ok("generate_certificate")["status"], "GENERATED");
  // A directory the process cannot write into keeps its files (root ignores permissions, so the
  // certificate path is made a non-empty directory instead).
  const auto cert = state_->ca_manager->ca_cert_path();
  std::filesystem::remove(cert);
  std::filesystem::create_directory(cert);
  std::ofstream(cert / "inside") << "x";
  const CommandError deleted = failure("delete_certificate");
  EXPECT_EQ(deleted.message, "Could not delete the Norvanta certificate.");
  EXPECT_TRUE(deleted.technical_detail.starts_with("certificate storage error: ")) << deleted.technical_detail;
  EXPECT_TRUE(state_->ca_manager->is_loaded()) << "a failed deletion leaves the authority loaded";
}

TEST_F(CertificateCommandsTest, TrustFollowsTheCurrentAuthorityIntoTheUsersNssDatabase) {
  const auto diagnosed_trust = [&] { return ok("get_diagnostics")["certificate_trusted"]; };
  const CommandError before = failure("install_certificate_trust");
  EXPECT_TRUE(before.message.starts_with("certificate storage error: certutil:")) << before.message;
  EXPECT_TRUE(before.technical_detail.starts_with("IoFailure(\"certutil:")) << before.technical_detail;

  ASSERT_EQ(ok("generate_certificate")["status"], "GENERATED");
  EXPECT_EQ(diagnosed_trust(), false);
  EXPECT_EQ(call("install_certificate_trust").text, "null");
  EXPECT_EQ(diagnosed_trust(), true);

  EXPECT_EQ(ok("delete_certificate"), nullptr);  // the store keeps the old root, which no longer counts
  ASSERT_EQ(ok("generate_certificate")["status"], "GENERATED");
  EXPECT_EQ(diagnosed_trust(), false);

  EXPECT_EQ(call("remove_certificate_trust").text, "null");
  const CommandError again = failure("remove_certificate_trust");
  EXPECT_TRUE(again.message.starts_with("certificate storage error: ")) << again.message;
}

}  // namespace
}  // namespace norvanta::commands
