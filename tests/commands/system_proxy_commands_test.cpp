// The system-proxy commands over GNOME's proxy settings in this process's memory store
// (GSETTINGS_BACKEND=memory), with the marker in a temporary app-data directory.

#include "command_fixture.hpp"
#include "platform/gsettings_proxy.hpp"
#include "platform/proxy_marker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace norvanta::commands {
namespace {

const platform::SavedProxySettings kUnset{{"http.host", std::nullopt}, {"http.port", std::nullopt},
                                          {"https.host", std::nullopt}, {"https.port", std::nullopt},
                                          {"ignore-hosts", std::nullopt}, {"mode", std::nullopt}};

class SystemProxyCommandsTest : public testing::CommandFixture {
 protected:
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override {
    ASSERT_TRUE(settings_->restore_system_proxy(kUnset));
    CommandFixture::SetUp();
  }
  void TearDown() override {
    CommandFixture::TearDown();
    (void)settings_->restore_system_proxy(kUnset);
  }

  std::optional<platform::PlatformServices> platform_services() override {
    return isolated_platform(home_.path(), home_.path() / "root", proxy_);
  }

  // A new process's state over the same data directory whose system proxy goes through `proxy`.
  void restart_with(std::shared_ptr<platform::SystemProxyController> proxy) {
    proxy_ = std::move(proxy);
    reopen();
  }

  std::string marker_text() {
    std::ifstream file(dir_.path() / "system_proxy_marker.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  platform::SavedProxySettings current() { return *settings_->saved_settings(); }

  norvanta::testing::TempDir home_;
  std::shared_ptr<platform::GSettingsProxyController> settings_ = std::make_shared<platform::GSettingsProxyController>();
  std::shared_ptr<platform::SystemProxyController> proxy_ = settings_;
};

TEST_F(SystemProxyCommandsTest, EnableStatusDisableRoundTripPutsTheUsersValuesBack) {
  const platform::SavedProxySettings users{{"http.host", "'corp.example'"}, {"http.port", "3128"}, {"mode", "'manual'"}};
  ASSERT_TRUE(settings_->restore_system_proxy(users));
  const auto before = current();

  EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  EXPECT_EQ(desktop_text("get_system_proxy_status"), R"("ENABLED")");
  EXPECT_EQ(current()[0].second, "'127.0.0.1'");
  const std::string marker = marker_text();
  EXPECT_TRUE(marker.starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"")) << marker;
  EXPECT_NE(marker.find("\"previous_settings\": {\n    \"http.host\": \"'corp.example'\""), std::string::npos) << marker;
  EXPECT_TRUE(marker.ends_with("\"mode\": \"'manual'\"\n  }\n}")) << marker;  // no final newline
  const Json safety = Json::parse(desktop_text("get_proxy_safety_status"));
  EXPECT_EQ(safety.size(), 3u);
  EXPECT_EQ(safety["port"], 8080);

  // Enabling again keeps what the first enable saved, not its own values.
  EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", "localhost"}, {"port", 9000}}), "null");
  EXPECT_NE(marker_text().find("'corp.example'"), std::string::npos);

  EXPECT_EQ(desktop_text("disable_system_proxy"), "null");
  EXPECT_EQ(current(), before);
  EXPECT_EQ(desktop_text("get_system_proxy_status"), R"("ENABLED")");  // the user's own manual proxy is back
  EXPECT_EQ(desktop_text("get_proxy_safety_status"), "null");
}

TEST_F(SystemProxyCommandsTest, RestoreInANewProcessUsesTheMarkerAnEarlierOneLeft) {
  EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  restart_with(std::make_shared<platform::GSettingsProxyController>());
  EXPECT_NE(desktop_text("get_proxy_safety_status"), "null");
  EXPECT_EQ(desktop_text("restore_previous_proxy"), "null");
  EXPECT_EQ(current(), kUnset);
  EXPECT_EQ(desktop_text("get_system_proxy_status"), R"("DISABLED")");
  EXPECT_EQ(desktop_text("get_proxy_safety_status"), "null");
}

TEST_F(SystemProxyCommandsTest, WithoutSavedValuesDisableSwitchesOff) {
  ASSERT_TRUE(settings_->apply_system_proxy("127.0.0.1", 8080));
  std::ofstream(dir_.path() / "system_proxy_marker.json")
      << R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00Z"})";
  EXPECT_EQ(desktop_text("disable_system_proxy"), "null");
  EXPECT_EQ(desktop_text("get_system_proxy_status"), R"("DISABLED")");
  EXPECT_EQ(current()[5].second, "'none'");
  EXPECT_EQ(desktop_text("disable_system_proxy"), "null");  // no marker at all: still just off
}

TEST_F(SystemProxyCommandsTest, RefusedInputChangesNothing) {
  const Json refused[] = {
      {{"host", "127.0.0.1"}, {"port", 0}},
      {{"host", "127.0.0.1"}, {"port", 70000}},
      {{"host", "127.0.0.1"}, {"port", "8080"}},
      {{"host", ""}, {"port", 8080}},
      {{"host", "-proxy"}, {"port", 8080}},
      {{"host", "a b"}, {"port", 8080}},
      {{"host", "host:1"}, {"port", 8080}},
      {{"host", "h'ost"}, {"port", 8080}},
      {{"host", std::string(254, 'a')}, {"port", 8080}},
      {{"port", 8080}},
  };
  for (const auto& args : refused) {
    EXPECT_TRUE(desktop_text("enable_system_proxy", args).starts_with("refused: invalid args")) << args.dump();
    EXPECT_NE(refusal("enable_system_proxy", args), "") << args.dump();  // the bridge refuses it too
  }
  EXPECT_EQ(desktop_text("enable_system_proxy", refused[0]),
            "refused: invalid args `port` for command `enable_system_proxy`: invalid value: integer `0`, expected a port "
            "from 1 to 65535");
  EXPECT_EQ(desktop_text("enable_system_proxy", refused[5]),
            "refused: invalid args `host` for command `enable_system_proxy`: invalid value: string \"a b\", expected a "
            "host name or IP address");
  EXPECT_EQ(current(), kUnset);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "system_proxy_marker.json"));
  for (const char* host : {"localhost", "proxy.example.com", "10.0.0.1", "::1", "xn--bcher-kva.de"}) {
    EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", host}, {"port", 1}}), "null") << host;
  }
}

TEST_F(SystemProxyCommandsTest, AFailedClearIsReportedAndKeepsTheMarker) {
  EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  norvanta::testing::TempDir no_schemas;
  restart_with(std::make_shared<platform::GSettingsProxyController>(no_schemas.path()));
  const std::string expected =
      R"({"message":"System proxy configuration is not supported on this platform yet.","technical_detail":"NotSupportedOnPlatform"})";
  EXPECT_EQ(desktop_text("disable_system_proxy"), expected);
  EXPECT_EQ(desktop_text("restore_previous_proxy"), expected);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "system_proxy_marker.json"));
  EXPECT_EQ(desktop_text("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8081}}), expected);
  EXPECT_EQ(desktop_text("get_system_proxy_status"), R"("DISABLED")");
}

}  // namespace
}  // namespace norvanta::commands
