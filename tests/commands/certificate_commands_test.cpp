#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace norvanta::commands {
namespace {

class CertificateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = open_state(); }

  std::shared_ptr<AppState> open_state() {
    // The trust store is an NSS database under a temporary home, never the user's.
    auto services = platform::running_platform_services();
    services.trust_store = std::make_shared<platform::NssTrustStore>(platform::system_process_runner(), home_.path());
    auto state = new_app_state(dir_.path(), io_.get_executor(), std::move(services));
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? *state : nullptr;
  }

  // Runs a command without arguments on the desktop road.
  CommandOutcome run(std::string_view name) {
    const CommandEntry* entry = command_table().find(name);
    EXPECT_NE(entry, nullptr) << name;
    auto invocation = entry->bind_keys(state_.get(), Json::object());
    EXPECT_TRUE(invocation);
    return invocation->run();
  }

  std::string cert_file_text() const {
    std::ifstream in(state_->ca_manager->ca_cert_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  norvanta::testing::TempDir dir_;
  norvanta::testing::TempDir home_;
  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_;
};

TEST_F(CertificateCommandsTest, LifecycleOfTheAuthority) {
  auto status = run("get_certificate_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(to_json_text(*status),
            R"({"status":"NOT_CONFIGURED","common_name":null,"issuer":null,"not_before":null,"not_after":null,"fingerprint_sha256":null})");

  auto missing = run("export_certificate");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (CommandError{"No certificate is available to export yet.", "HTTPS inspection is not configured yet."}));

  auto generated = run("generate_certificate");
  ASSERT_TRUE(generated);
  EXPECT_EQ((*generated)["status"], "GENERATED");
  EXPECT_EQ((*generated)["common_name"], "Norvanta Local CA");
  EXPECT_EQ((*generated)["issuer"], "Norvanta Local CA");
  EXPECT_TRUE((*generated)["not_before"].is_null());
  const std::string fingerprint = (*generated)["fingerprint_sha256"];
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ(to_json_text(*run("get_certificate_status")), to_json_text(*generated));
  EXPECT_TRUE(state_->leaf_cache->leaf_for_host("example.test")) << "generation loads the authority";

  auto exported = run("export_certificate");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->get<std::string>(), cert_file_text());

  auto again = run("generate_certificate");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (CommandError{"Could not generate the Norvanta certificate.",
                                         "a Norvanta certificate authority already exists"}));

  auto deleted = run("delete_certificate");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ((*run("get_certificate_status"))["status"], "NOT_CONFIGURED");
  EXPECT_FALSE(state_->leaf_cache->leaf_for_host("example.test")) << "deletion unloads the authority";
  EXPECT_TRUE(run("delete_certificate")) << "deleting nothing succeeds";

  auto regenerated = run("generate_certificate");
  ASSERT_TRUE(regenerated);
  EXPECT_NE((*regenerated)["fingerprint_sha256"], fingerprint);
}

TEST_F(CertificateCommandsTest, StartUpLoadsAnExistingAuthorityAndIgnoresABrokenOne) {
  ASSERT_TRUE(run("generate_certificate"));
  state_ = open_state();
  ASSERT_TRUE(state_);
  EXPECT_TRUE(state_->ca_manager->is_loaded());

  std::ofstream(state_->ca_manager->ca_key_path(), std::ios::trunc) << "not a key\n";
  state_ = open_state();
  ASSERT_TRUE(state_);
  EXPECT_FALSE(state_->ca_manager->is_loaded());
  EXPECT_EQ((*run("get_certificate_status"))["status"], "GENERATED") << "the status reads the certificate file only";
}

TEST_F(CertificateCommandsTest, DeletionFailureIsReported) {
  ASSERT_TRUE(run("generate_certificate"));
  // A directory the process cannot write into keeps its files (root ignores permissions, so the
  // certificate path is made a non-empty directory instead).
  const auto cert = state_->ca_manager->ca_cert_path();
  std::filesystem::remove(cert);
  std::filesystem::create_directory(cert);
  std::ofstream(cert / "inside") << "x";
  auto deleted = run("delete_certificate");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Could not delete the Norvanta certificate.");
  EXPECT_TRUE(deleted.error().technical_detail.starts_with("certificate storage error: ")) << deleted.error().technical_detail;
  EXPECT_TRUE(state_->ca_manager->is_loaded()) << "a failed deletion leaves the authority loaded";
}

TEST_F(CertificateCommandsTest, TrustFollowsTheCurrentAuthorityIntoTheUsersNssDatabase) {
  const auto diagnosed_trust = [&] {
    auto invocation = command_table().find("get_diagnostics")->bind_keys(state_.get(), Json::object());
    return Json::parse(to_json_text(*invocation->run()))["certificate_trusted"].get<bool>();
  };
  const auto before = run("install_certificate_trust");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().message.starts_with("certificate storage error: certutil:")) << before.error().message;
  EXPECT_TRUE(before.error().technical_detail.starts_with("IoFailure(\"certutil:")) << before.error().technical_detail;

  ASSERT_TRUE(run("generate_certificate"));
  EXPECT_FALSE(diagnosed_trust());
  EXPECT_EQ(to_json_text(*run("install_certificate_trust")), "null");
  EXPECT_TRUE(diagnosed_trust());

  ASSERT_TRUE(run("delete_certificate"));  // the store keeps the old root, which no longer counts
  ASSERT_TRUE(run("generate_certificate"));
  EXPECT_FALSE(diagnosed_trust());

  EXPECT_EQ(to_json_text(*run("remove_certificate_trust")), "null");
  const auto again = run("remove_certificate_trust");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("certificate storage error: ")) << again.error().message;
}

}  // namespace
}  // namespace norvanta::commands
