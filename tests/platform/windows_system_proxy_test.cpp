#include "platform/windows_system_proxy.hpp"

#include "fake_process_runner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace norvanta::platform {
namespace {

using testing::CommandLine;
using testing::exited;
using testing::FakeProcessRunner;

const std::string kKey(kInternetSettingsKey);

// A stand-in for reg and netsh over one map of Internet Settings values. `fail_value` makes the
// reg add of that value fail with `fail_error`; `reg_missing` makes reg impossible to start.
struct FakeRegistry {
  std::map<std::string, std::string> values;  // name -> what reg query prints as the last token
  std::string fail_value;
  std::string fail_error = "ERROR: Access is denied.\r\n";
  bool reg_missing = false;
  std::optional<std::string> enable_reads_as;  // a read-back that ignores the write

  std::expected<ProcessOutput, std::string> operator()(const CommandLine& line) {
    if (line.program == "netsh") return exited(0);
    if (reg_missing) return std::unexpected("The system cannot find the file specified. (os error 2)");
    const auto& a = line.arguments;
    const std::string& name = a.at(3);
    if (a[0] == "query") {
      if (name == "ProxyEnable" && enable_reads_as) {
        return exited(0, "\r\n" + kKey + "\r\n    ProxyEnable    REG_DWORD    " + *enable_reads_as + "\r\n\r\n");
      }
      auto it = values.find(name);
      if (it == values.end()) return exited(1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n");
      return exited(0, "\r\n" + kKey + "\r\n    " + name + "    REG_SZ    " + it->second + "\r\n\r\n");
    }
    if (name == fail_value) return exited(1, "", fail_error);
    if (a[0] == "delete") {
      values.erase(name);
      return exited(0);
    }
    const std::string& type = a.at(5);
    const std::string& data = a.at(7);
    values[name] = type == "REG_DWORD" ? "0x" + data : data;
    return exited(0);
  }
};

class WindowsProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProcessRunner> runner_ =
      std::make_shared<FakeProcessRunner>([this](const CommandLine& line) { return registry_(line); });
  WindowsProxyController controller_{runner_};
  FakeRegistry registry_;

  std::vector<CommandLine> writes() const {
    std::vector<CommandLine> out;
    for (auto& call : runner_->calls()) {
      if (call.program == "netsh" || call.arguments.at(0) != "query") out.push_back(call);
    }
    return out;
  }
};

CommandLine reg(std::vector<std::string> arguments) { return {"reg", std::move(arguments)}; }

TEST_F(WindowsProxyTest, EnableWritesTheThreeValuesThenWinHttpAndReadsBack) {
  ASSERT_TRUE(controller_.apply_system_proxy("127.0.0.1", 8080));
  EXPECT_EQ(writes(), (std::vector<CommandLine>{
                          reg({"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:8080", "/f"}),
                          reg({"add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "<local>", "/f"}),
                          reg({"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}),
                          {"netsh", {"winhttp", "set", "proxy", "proxy-server=127.0.0.1:8080", "bypass-list=<local>"}},
                      }));
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Enabled);

  runner_->forget_calls();
  ASSERT_TRUE(controller_.clear_system_proxy());
  EXPECT_EQ(writes(), (std::vector<CommandLine>{reg({"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}),
                                                {"netsh", {"winhttp", "reset", "proxy"}}}));
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Disabled);
  EXPECT_EQ(registry_.values["ProxyServer"], "127.0.0.1:8080");
}

TEST_F(WindowsProxyTest, ARefusedWriteIsClassifiedAndWhatWasChangedIsPutBack) {
  const struct {
    const char* failing;
    const char* error;
    SystemProxyError expected;
  } cases[] = {
      {"ProxyServer", "ERROR: Access is denied.\r\n",
       {SystemProxyErrorKind::RequiresElevation, "Windows denied access to Internet Settings for this user."}},
      {"ProxyOverride", "Zugriff verweigert: DENIED\r\n",
       {SystemProxyErrorKind::RequiresElevation, "Windows denied access to Internet Settings for this user."}},
      {"ProxyEnable", "ERROR: Invalid syntax.\r\n", SystemProxyError::io_failure("ERROR: Invalid syntax.\r\n")},
  };
  for (const auto& c : cases) {
    registry_.values = {{"ProxyServer", "corp:3128"}, {"ProxyEnable", "0x0"}};
    registry_.fail_value = c.failing;
    registry_.fail_error = c.error;
    const auto applied = controller_.apply_system_proxy("127.0.0.1", 8080);
    ASSERT_FALSE(applied) << c.failing;
    EXPECT_EQ(applied.error(), c.expected) << c.failing;
    // Nothing half-applied: the user's values stand, the absent ProxyOverride is absent again.
    EXPECT_EQ(registry_.values, (std::map<std::string, std::string>{{"ProxyServer", "corp:3128"}, {"ProxyEnable", "0x0"}}))
        << c.failing;
  }
  EXPECT_EQ(display_system_proxy_error(cases[2].expected),
            "Could not update the system proxy setting: ERROR: Invalid syntax.\r\n");
  EXPECT_EQ(debug_system_proxy_error(cases[0].expected),
            "RequiresElevation(\"Windows denied access to Internet Settings for this user.\")");
}

TEST_F(WindowsProxyTest, AFirstWriteThatFailsTouchesNothingElse) {
  registry_.fail_value = "ProxyServer";
  ASSERT_FALSE(controller_.apply_system_proxy("127.0.0.1", 8080));
  for (const auto& call : writes()) EXPECT_EQ(call.arguments.at(3), "ProxyServer");
}

TEST_F(WindowsProxyTest, ReadBackThatDiffersIsVerificationFailed) {
  registry_.enable_reads_as = "0x0";
  EXPECT_EQ(controller_.apply_system_proxy("127.0.0.1", 8080).error(),
            SystemProxyError::verification_failed(
                "reg reported success but ProxyEnable/ProxyServer did not read back as expected"));
  registry_.enable_reads_as = "0x1";
  EXPECT_EQ(controller_.clear_system_proxy().error(),
            SystemProxyError::verification_failed("reg reported success but ProxyEnable still reads back as enabled"));
}

TEST_F(WindowsProxyTest, SavedValuesArePutBackAndAbsentOnesDeleted) {
  registry_.values = {{"ProxyServer", "corp:3128"}, {"ProxyEnable", "0x1"}};
  const auto saved = controller_.saved_settings();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (SavedProxySettings{{"ProxyServer", "corp:3128"}, {"ProxyOverride", std::nullopt}, {"ProxyEnable", "0x1"}}));
  ASSERT_TRUE(controller_.apply_system_proxy("127.0.0.1", 9000));
  ASSERT_TRUE(controller_.restore_system_proxy(*saved));
  EXPECT_EQ(registry_.values, (std::map<std::string, std::string>{{"ProxyServer", "corp:3128"}, {"ProxyEnable", "0x1"}}));
}

TEST_F(WindowsProxyTest, SavedValuesWithoutProxyEnableSwitchTheProxyOff) {
  ASSERT_TRUE(controller_.apply_system_proxy("127.0.0.1", 9000));
  ASSERT_TRUE(controller_.restore_system_proxy({{"ProxyServer", "corp:3128"}}));
  EXPECT_EQ(registry_.values["ProxyServer"], "corp:3128");
  EXPECT_EQ(registry_.values["ProxyEnable"], "0x0");
}

TEST_F(WindowsProxyTest, RegThatCannotStartReadsDisabledAndFailsChanges) {
  registry_.reg_missing = true;
  EXPECT_EQ(controller_.read_system_proxy_status(), SystemProxyStatus::Disabled);
  EXPECT_EQ(controller_.clear_system_proxy().error(),
            SystemProxyError::io_failure("The system cannot find the file specified. (os error 2)"));
}

TEST(RegQueryOutput, TheFirstLineNamingTheValueGivesItsLastToken) {
  const struct {
    const char* output;
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"\r\nHKEY_CURRENT_USER\\...\r\n    ProxyEnable    REG_DWORD    0x1\r\n\r\n", "ProxyEnable", "0x1"},
      {"    ProxyServer    REG_SZ    my proxy:8080\r\n", "ProxyServer", "proxy:8080"},
      {"    ProxyEnableX    REG_DWORD    0x0\n    ProxyEnable    REG_DWORD    0x1\n", "ProxyEnable", "0x0"},
      {"    ProxyServe\n", "ProxyServer", std::nullopt},
      {"nothing here\n", "ProxyEnable", std::nullopt},
      {"", "ProxyEnable", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reg_query_output(c.output, c.name), c.expected) << c.output;
}

}  // namespace
}  // namespace norvanta::platform
