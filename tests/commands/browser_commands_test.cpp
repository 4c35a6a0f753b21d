// The browser commands with fake browsers planted under a root directory in front of the Linux
// install paths; each fake records its arguments.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "platform/gsettings_proxy.hpp"
#include "support/file_wait.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::commands {
namespace {

class BrowserCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runner = platform::system_process_runner();
    const std::string root = root_.path().string();
    auto state = new_app_state(
        data_.path(), io_.get_executor(),
        platform::PlatformServices{
            "linux", std::make_shared<platform::GSettingsProxyController>(data_.path()),
            std::make_shared<platform::NssTrustStore>(runner, data_.path()),
            std::make_shared<platform::BrowserLocator>(
                [root](platform::Browser b) { return platform::linux_browser_candidates(b, root); }, runner)});
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
  }

  // A fake browser at `path` (absolute, under the root) that writes its arguments to `record`.
  std::filesystem::path plant(const std::string& path, const std::string& record_name) {
    const auto file = root_.path() / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    const auto record = root_.path() / record_name;
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << record.string() << ".tmp\"\nmv \""
                        << record.string() << ".tmp\" \"" << record.string() << "\"\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return record;
  }

  std::string call(const std::string& name, const Json& args = Json::object()) {
    auto invocation = command_table().find(name)->bind_keys(state_.get(), args);
    if (!invocation) return "refused: " + invocation.error();
    auto result = invocation->run();
    if (!result) return to_json_text(command_error_json<OrderedJson>(result.error()));
    return to_json_text(*result);
  }

  testing::TempDir data_;
  testing::TempDir root_;
  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_;
};

TEST_F(BrowserCommandsTest, TheFirstInstalledChromeGetsExactlyTheUrl) {
  EXPECT_EQ(call("get_installed_browsers"), R"({"chrome":false,"edge":false})");
  const auto chromium = plant("/usr/bin/chromium", "chromium-args");
  const auto chrome = plant("/usr/bin/google-chrome", "chrome-args");
  EXPECT_EQ(call("get_installed_browsers"), R"({"chrome":true,"edge":false})");
  const std::string url = "https://example.com/a?b=1&c=$(id) 'x'";
  EXPECT_EQ(call("open_browser", {{"browser", "CHROME"}, {"url", url}}), "null");
  EXPECT_EQ(testing::wait_for_file_text(chrome), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(chromium));

  const auto edge = plant("/usr/bin/microsoft-edge", "edge-args");
  EXPECT_EQ(call("open_browser", {{"browser", {{"EDGE", nullptr}}}, {"url", "http://localhost:8080/"}}), "null");
  EXPECT_EQ(testing::wait_for_file_text(edge), "1\nhttp://localhost:8080/\n");
}

TEST_F(BrowserCommandsTest, AMissingEdgeIsNotInstalled) {
  plant("/usr/bin/chromium", "chromium-args");
  EXPECT_EQ(call("open_browser", {{"browser", "EDGE"}, {"url", "https://example.com"}}),
            R"({"message":"That browser was not found on this machine.","technical_detail":"NotInstalled"})");
}

TEST_F(BrowserCommandsTest, RefusedArgumentsStartNothing) {
  const auto record = plant("/usr/bin/chromium", "chromium-args");
  const struct {
    Json args;
    const char* refusal;
  } cases[] = {
      {{{"browser", "chrome"}, {"url", "https://example.com"}},
       "invalid args `browser` for command `open_browser`: unknown variant \"chrome\", expected `CHROME` or `EDGE`"},
      {{{"browser", 1}, {"url", "https://example.com"}},
       "invalid args `browser` for command `open_browser`: invalid type: integer `1`, expected string or map"},
      {{{"browser", {{"CHROME", 1}}}, {"url", "https://example.com"}},
       "invalid args `browser` for command `open_browser`: invalid type: integer `1`, expected unit variant"},
      {{{"browser", "CHROME"}, {"url", "--incognito"}},
       "invalid args `url` for command `open_browser`: invalid value: string \"--incognito\", expected an absolute "
       "http or https URL"},
      {{{"browser", "CHROME"}, {"url", "file:///etc/passwd"}}, nullptr},
      {{{"browser", "CHROME"}, {"url", "javascript:alert(1)"}}, nullptr},
      {{{"browser", "CHROME"}, {"url", "/relative"}}, nullptr},
      {{{"browser", "CHROME"}, {"url", "https://"}}, nullptr},
      {{{"browser", "CHROME"}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string answer = call("open_browser", c.args);
    EXPECT_TRUE(answer.starts_with("refused: ")) << c.args.dump() << " -> " << answer;
    if (c.refusal) {
      EXPECT_EQ(answer, std::string("refused: ") + c.refusal);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace norvanta::commands
