#include "command_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace norvanta::commands {
namespace {

class CertificateCommandsTest : public testing::CommandFixture {
 protected:
  std::string cert_file_text() const {
    std::ifstream in(state_->ca_manager->ca_cert_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(CertificateCommandsTest, LifecycleOfTheAuthority) {
  const Json not_configured = {{"status", "NOT_CONFIGURED"}, {"common_name", nullptr}, {"issuer", nullptr},
                               {"not_before", nullptr},      {"not_after", nullptr},   {"fingerprint_sha256", nullptr}};
  EXPECT_EQ(ok("get_certificate_status"), not_configured);
  EXPECT_EQ(failure("export_certificate"),
            (CommandError{"No certificate is available to export yet.", "HTTPS inspection is not configured yet."}));

  const Json generated = ok("generate_certificate");
  EXPECT_EQ(generated["status"], "GENERATED");
  EXPECT_EQ(generated["common_name"], "Norvanta Local CA");
  EXPECT_EQ(generated["issuer"], "Norvanta Local CA");
  EXPECT_TRUE(generated["not_before"].is_null());
  const std::string fingerprint = generated["fingerprint_sha256"];
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(ok("get_certificate_status"), generated);
  EXPECT_TRUE(state_->leaf_cache->leaf_for_host("example.test")) << "generation loads the authority";

  EXPECT_EQ(ok("export_certificate"), cert_file_text());
  EXPECT_EQ(failure("generate_certificate"), (CommandError{"Could not generate the Norvanta certificate.",
                                                           "a Norvanta certificate authority already exists"}));

  EXPECT_EQ(ok("delete_certificate"), nullptr);
  EXPECT_EQ(ok("get_certificate_status"), not_configured);
  EXPECT_FALSE(state_->leaf_cache->leaf_for_host("example.test")) << "deletion unloads the authority";
  EXPECT_EQ(ok("delete_certificate"), nullptr) << "deleting nothing succeeds";

  EXPECT_NE(ok("generate_certificate")["fingerprint_sha256"], fingerprint);
}

TEST_F(CertificateCommandsTest, StartUpLoadsAnExistingAuthorityAndIgnoresABrokenOne) {
  ok("generate_certificate");
  reopen();
  EXPECT_TRUE(state_->ca_manager->is_loaded());

  std::ofstream(state_->ca_manager->ca_key_path(), std::ios::trunc) << "not a key\n";
  reopen();
  EXPECT_FALSE(state_->ca_manager->is_loaded());
  EXPECT_EQ(ok("get_certificate_status")["status"], "GENERATED") << "the status reads the certificate file only";
}

TEST_F(CertificateCommandsTest, DeletionFailureIsReported) {
  ok("generate_certificate");
  // A directory the process cannot write into keeps its files (root ignores permissions, so the
  // certificate path is made a non-empty directory instead).
  const auto cert = state_->ca_manager->ca_cert_path();
  std::filesystem::remove(cert);
  std::filesystem::create_directory(cert);
  std::ofstream(cert / "inside") << "x";
  const CommandError error = failure("delete_certificate");
  EXPECT_EQ(error.message, "Could not delete the Norvanta certificate.");
  EXPECT_TRUE(error.technical_detail.starts_with("certificate storage error: ")) << error.technical_detail;
  EXPECT_TRUE(state_->ca_manager->is_loaded()) << "a failed deletion leaves the authority loaded";
}

}  // namespace
}  // namespace norvanta::commands
