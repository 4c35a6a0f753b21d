// GNOME proxy settings through GSettings, on the in-memory settings store of this test process
// (GSETTINGS_BACKEND=memory): nothing reaches the user's real settings.

#include "platform/gsettings_proxy.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace norvanta::platform {
namespace {

const SavedProxySettings kUnset{{"http.host", std::nullopt}, {"http.port", std::nullopt},
                                {"https.host", std::nullopt}, {"https.port", std::nullopt},
                                {"ignore-hosts", std::nullopt}, {"mode", std::nullopt}};

class GSettingsProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
  void SetUp() override { ASSERT_TRUE(controller_.restore_system_proxy(kUnset)); }
  void TearDown() override { (void)controller_.restore_system_proxy(kUnset); }

  GSettingsProxyController controller_;
};

TEST_F(GSettingsProxyTest, EnableWritesBothSchemesTheBypassListAndManualMode) {
  ASSERT_TRUE(controller_.apply_system_proxy("127.0.0.1", 8080));
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Enabled);
  EXPECT_TRUE(controller_.system_proxy_enabled());
  EXPECT_EQ(*controller_.saved_settings(),
            (SavedProxySettings{{"http.host", "'127.0.0.1'"}, {"http.port", "8080"}, {"https.host", "'127.0.0.1'"},
                                {"https.port", "8080"}, {"ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
                                {"mode", "'manual'"}}));

  ASSERT_TRUE(controller_.clear_system_proxy());
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Disabled);
  const auto after = *controller_.saved_settings();
  EXPECT_EQ(after[0].second, "'127.0.0.1'");  // the server values stay, as on Windows
  EXPECT_EQ(after[5].second, "'none'");
}

TEST_F(GSettingsProxyTest, RestorePutsTheUsersValuesBackAndResetsWhatWasUnset) {
  const SavedProxySettings users{{"http.host", "'corp.example'"}, {"http.port", "3128"}, {"mode", "'auto'"}};
  ASSERT_TRUE(controller_.restore_system_proxy(users));
  const auto before = controller_.saved_settings();
  ASSERT_TRUE(before);
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Disabled);  // 'auto' is not ours

  ASSERT_TRUE(controller_.apply_system_proxy("localhost", 9000));
  ASSERT_TRUE(controller_.restore_system_proxy(*before));
  EXPECT_EQ(*controller_.saved_settings(), *before);
  EXPECT_EQ((*before)[2].second, std::nullopt);  // https.host was never set, and is not now
}

TEST_F(GSettingsProxyTest, SavedValuesWithoutTheModeSwitchTheProxyOff) {
  ASSERT_TRUE(controller_.apply_system_proxy("127.0.0.1", 8080));
  ASSERT_TRUE(controller_.restore_system_proxy({{"http.port", "3128"}, {"unknown.key", "'x'"}}));
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Disabled);
  EXPECT_EQ((*controller_.saved_settings())[1].second, "3128");
}

TEST_F(GSettingsProxyTest, SavedValuesThatDoNotParseAreRefusedBeforeAnythingChanges) {
  const auto restored = controller_.restore_system_proxy({{"http.port", "not a number"}});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, SystemProxyErrorKind::IoFailure);
  EXPECT_EQ(*controller_.saved_settings(), kUnset);
}

TEST(GSettingsProxyWithoutSchema, IsNotSupportedAndReadsDisabled) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  norvanta::testing::TempDir empty;  // no compiled schemas in it
  GSettingsProxyController controller(empty.path());
  const auto applied = controller.apply_system_proxy("127.0.0.1", 8080);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), SystemProxyError::not_supported());
  EXPECT_EQ(display_system_proxy_error(applied.error()),
            "System proxy configuration is not supported on this platform yet.");
  EXPECT_EQ(debug_system_proxy_error(applied.error()), "NotSupportedOnPlatform");
  EXPECT_EQ(controller.clear_system_proxy().error(), SystemProxyError::not_supported());
  EXPECT_EQ(controller.read_system_proxy_status(), SystemProxyStatus::Disabled);
}

}  // namespace
}  // namespace norvanta::platform
