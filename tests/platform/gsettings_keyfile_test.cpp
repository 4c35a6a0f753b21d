// GNOME proxy settings across processes: each step of the controller runs in a child process of
// this test program on a keyfile settings store under a temporary home (GSETTINGS_BACKEND=keyfile,
// XDG_CONFIG_HOME inside the home), and `gsettings get` in yet another process reads the result,
// as the desktop and its other applications would.

#include "platform/gsettings_proxy.hpp"
#include "platform/process.hpp"
#include "platform/proxy_marker.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace norvanta::platform {
namespace {

constexpr const char* kStep = "NORVANTA_GSETTINGS_STEP";

// The child's side: one step on the store its environment names; the marker lives in $HOME.
TEST(GSettingsKeyfileChild, DISABLED_RunsOneStep) {
  const char* step_text = std::getenv(kStep);
  ASSERT_NE(step_text, nullptr) << "run only by GSettingsKeyfile tests";
  const std::string step = step_text;
  const std::filesystem::path home = std::getenv("HOME");
  GSettingsProxyController controller;
  if (step == "enable") {
    auto saved = controller.saved_settings();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(controller.apply_system_proxy("127.0.0.1", 8080));
    ASSERT_TRUE(write_proxy_marker(home, ProxyMarker{"127.0.0.1", 8080, now_utc(), *saved}));
  } else if (step == "restore") {
    auto marker = read_proxy_marker(home);
    ASSERT_TRUE(marker && marker->previous_settings);
    ASSERT_TRUE(controller.restore_system_proxy(*marker->previous_settings));
  } else if (step == "expect-enabled") {
    EXPECT_EQ(controller.read_system_proxy_status(), SystemProxyStatus::Enabled);
  } else if (step == "expect-disabled") {
    EXPECT_EQ(controller.read_system_proxy_status(), SystemProxyStatus::Disabled);
  } else {
    FAIL() << "unknown step " << step;
  }
}

class GSettingsKeyfileTest : public ::testing::Test {
 protected:
  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
            "GSETTINGS_BACKEND=keyfile"};
  }

  // Runs a program under /usr/bin/env with the store's environment; its standard output.
  std::string run(std::vector<std::string> arguments, int expected_exit = 0) const {
    auto full = environment();
    full.insert(full.end(), arguments.begin(), arguments.end());
    auto ran = system_process_runner()->run("/usr/bin/env", full);
    EXPECT_TRUE(ran);
    if (!ran) return "";
    EXPECT_EQ(ran->exit_code, expected_exit) << ran->standard_output << ran->standard_error;
    auto out = ran->standard_output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void step(const std::string& name) const {
    const auto out = run({std::string(kStep) + "=" + name, std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_also_run_disabled_tests", "--gtest_filter=GSettingsKeyfileChild.DISABLED_RunsOneStep"});
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << name << ":\n" << out;
  }
  std::string get(const std::string& schema, const std::string& key) const {
    return run({"/usr/bin/gsettings", "get", schema, key});
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) const {
    run({"/usr/bin/gsettings", "set", schema, key, value});
  }

  norvanta::testing::TempDir home_;
};

TEST_F(GSettingsKeyfileTest, AnotherProcessSeesEnableAndThenTheUsersValuesAgain) {
  set("org.gnome.system.proxy", "mode", "auto");
  set("org.gnome.system.proxy.http", "host", "corp.example");
  set("org.gnome.system.proxy.http", "port", "3128");

  step("enable");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "8080");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  step("expect-enabled");

  step("restore");  // a later process, from the marker the first one left
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'corp.example'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''");  // never set by the user: the default again
  step("expect-disabled");
}

}  // namespace
}  // namespace norvanta::platform
