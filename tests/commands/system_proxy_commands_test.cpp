// The system-proxy commands over GNOME's proxy settings in this process's memory store
// (GSETTINGS_BACKEND=memory), with the marker in a temporary app-data directory.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/gsettings_proxy.hpp"
#include "platform/proxy_marker.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace norvanta::commands {
namespace {

const platform::SavedProxySettings kUnset{{"http.host", std::nullopt}, {"http.port", std::nullopt},
                                          {"https.host", std::nullopt}, {"https.port", std::nullopt},
                                          {"ignore-hosts", std::nullopt}, {"mode", std::nullopt}};

platform::PlatformServices test_platform(std::shared_ptr<platform::SystemProxyController> proxy,
                                         const std::filesystem::path& home) {
  auto runner = platform::system_process_runner();
  return {"linux", std::move(proxy), std::make_shared<platform::NssTrustStore>(runner, home),
          std::make_shared<platform::BrowserLocator>(
              [home](platform::Browser b) { return platform::linux_browser_candidates(b, (home / "root").string()); },
              runner)};
}

class SystemProxyCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override {
    ASSERT_TRUE(settings_->restore_system_proxy(kUnset));
    state_ = make_state(settings_);
  }
  void TearDown() override { (void)settings_->restore_system_proxy(kUnset); }

  std::shared_ptr<AppState> make_state(std::shared_ptr<platform::SystemProxyController> proxy) {
    auto state = new_app_state(data_.path(), io_.get_executor(), test_platform(std::move(proxy), home_.path()));
    EXPECT_TRUE(state) << state.error();
    return *state;
  }

  // The result's JSON text, or the error object's.
  std::string call(const std::string& name, const Json& args = Json::object(), std::shared_ptr<AppState> state = {}) {
    auto invocation = command_table().find(name)->bind_keys((state ? state : state_).get(), args);
    if (!invocation) return "refused: " + invocation.error();
    auto result = invocation->run();
    if (!result) return to_json_text(command_error_json<OrderedJson>(result.error()));
    return to_json_text(*result);
  }

  std::string marker_text() {
    std::ifstream file(data_.path() / "system_proxy_marker.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  platform::SavedProxySettings current() { return *settings_->saved_settings(); }

  testing::TempDir data_;
  testing::TempDir home_;
  boost::asio::io_context io_;
  std::shared_ptr<platform::GSettingsProxyController> settings_ = std::make_shared<platform::GSettingsProxyController>();
  std::shared_ptr<AppState> state_;
};

TEST_F(SystemProxyCommandsTest, EnableStatusDisableRoundTripPutsTheUsersValuesBack) {
  const platform::SavedProxySettings users{{"http.host", "'corp.example'"}, {"http.port", "3128"}, {"mode", "'manual'"}};
  ASSERT_TRUE(settings_->restore_system_proxy(users));
  const auto before = current();

  EXPECT_EQ(call("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  EXPECT_EQ(call("get_system_proxy_status"), R"("ENABLED")");
  EXPECT_EQ(current()[0].second, "'127.0.0.1'");
  const std::string marker = marker_text();
  EXPECT_TRUE(marker.starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"")) << marker;
  EXPECT_NE(marker.find("\"previous_settings\": {\n    \"http.host\": \"'corp.example'\""), std::string::npos) << marker;
  EXPECT_TRUE(marker.ends_with("\"mode\": \"'manual'\"\n  }\n}")) << marker;  // no final newline
  const Json safety = Json::parse(call("get_proxy_safety_status"));
  EXPECT_EQ(safety.size(), 3u);
  EXPECT_EQ(safety["port"], 8080);

  // Enabling again keeps what the first enable saved, not its own values.
  EXPECT_EQ(call("enable_system_proxy", {{"host", "localhost"}, {"port", 9000}}), "null");
  EXPECT_NE(marker_text().find("'corp.example'"), std::string::npos);

  EXPECT_EQ(call("disable_system_proxy"), "null");
  EXPECT_EQ(current(), before);
  EXPECT_EQ(call("get_system_proxy_status"), R"("ENABLED")");  // the user's own manual proxy is back
  EXPECT_EQ(call("get_proxy_safety_status"), "null");
}

TEST_F(SystemProxyCommandsTest, RestoreInANewProcessUsesTheMarkerAnEarlierOneLeft) {
  EXPECT_EQ(call("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  auto restarted = make_state(std::make_shared<platform::GSettingsProxyController>());
  EXPECT_NE(call("get_proxy_safety_status", Json::object(), restarted), "null");
  EXPECT_EQ(call("restore_previous_proxy", Json::object(), restarted), "null");
  EXPECT_EQ(current(), kUnset);
  EXPECT_EQ(call("get_system_proxy_status", Json::object(), restarted), R"("DISABLED")");
  EXPECT_EQ(call("get_proxy_safety_status", Json::object(), restarted), "null");
}

TEST_F(SystemProxyCommandsTest, WithoutSavedValuesDisableSwitchesOff) {
  ASSERT_TRUE(settings_->apply_system_proxy("127.0.0.1", 8080));
  std::ofstream(data_.path() / "system_proxy_marker.json")
      << R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00Z"})";
  EXPECT_EQ(call("disable_system_proxy"), "null");
  EXPECT_EQ(call("get_system_proxy_status"), R"("DISABLED")");
  EXPECT_EQ(current()[5].second, "'none'");
  EXPECT_EQ(call("disable_system_proxy"), "null");  // no marker at all: still just off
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
    EXPECT_TRUE(call("enable_system_proxy", args).starts_with("refused: invalid args")) << args.dump();
  }
  EXPECT_EQ(call("enable_system_proxy", refused[0]),
            "refused: invalid args `port` for command `enable_system_proxy`: invalid value: integer `0`, expected a port "
            "from 1 to 65535");
  EXPECT_EQ(call("enable_system_proxy", refused[5]),
            "refused: invalid args `host` for command `enable_system_proxy`: invalid value: string \"a b\", expected a "
            "host name or IP address");
  EXPECT_EQ(current(), kUnset);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "system_proxy_marker.json"));
  for (const char* host : {"localhost", "proxy.example.com", "10.0.0.1", "::1", "xn--bcher-kva.de"}) {
    EXPECT_EQ(call("enable_system_proxy", {{"host", host}, {"port", 1}}), "null") << host;
  }
}

TEST_F(SystemProxyCommandsTest, AFailedClearIsReportedAndKeepsTheMarker) {
  EXPECT_EQ(call("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8080}}), "null");
  testing::TempDir no_schemas;
  auto unsupported = make_state(std::make_shared<platform::GSettingsProxyController>(no_schemas.path()));
  const std::string expected =
      R"({"message":"System proxy configuration is not supported on this platform yet.","technical_detail":"NotSupportedOnPlatform"})";
  EXPECT_EQ(call("disable_system_proxy", Json::object(), unsupported), expected);
  EXPECT_EQ(call("restore_previous_proxy", Json::object(), unsupported), expected);
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "system_proxy_marker.json"));
  EXPECT_EQ(call("enable_system_proxy", {{"host", "127.0.0.1"}, {"port", 8081}}, unsupported), expected);
  EXPECT_EQ(call("get_system_proxy_status", Json::object(), unsupported), R"("DISABLED")");
}

}  // namespace
}  // namespace norvanta::commands
