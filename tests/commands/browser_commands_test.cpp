// The browser commands with fake browsers planted under a root directory in front of the Linux
// install paths; each fake records its arguments.

#include "command_fixture.hpp"
#include "support/file_wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::commands {
namespace {

class BrowserCommandsTest : public testing::CommandFixture {
 protected:
  std::optional<platform::PlatformServices> platform_services() override {
    return isolated_platform(dir_.path(), root_.path(), std::make_shared<platform::GSettingsProxyController>(dir_.path()));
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

  norvanta::testing::TempDir root_;
};

TEST_F(BrowserCommandsTest, TheFirstInstalledChromeGetsExactlyTheUrl) {
  EXPECT_EQ(desktop_text("get_installed_browsers"), R"({"chrome":false,"edge":false})");
  const auto chromium = plant("/usr/bin/chromium", "chromium-args");
  const auto chrome = plant("/usr/bin/google-chrome", "chrome-args");
  EXPECT_EQ(desktop_text("get_installed_browsers"), R"({"chrome":true,"edge":false})");
  const std::string url = "https://example.com/a?b=1&c=$(id) 'x'";
  EXPECT_EQ(desktop_text("open_browser", {{"browser", "CHROME"}, {"url", url}}), "null");
  EXPECT_EQ(norvanta::testing::wait_for_file_text(chrome), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(chromium));

  const auto edge = plant("/usr/bin/microsoft-edge", "edge-args");
  EXPECT_EQ(desktop_text("open_browser", {{"browser", {{"EDGE", nullptr}}}, {"url", "http://localhost:8080/"}}), "null");
  EXPECT_EQ(norvanta::testing::wait_for_file_text(edge), "1\nhttp://localhost:8080/\n");
}

TEST_F(BrowserCommandsTest, AMissingEdgeIsNotInstalled) {
  plant("/usr/bin/chromium", "chromium-args");
  EXPECT_EQ(desktop_text("open_browser", {{"browser", "EDGE"}, {"url", "https://example.com"}}),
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
    const std::string answer = desktop_text("open_browser", c.args);
    EXPECT_TRUE(answer.starts_with("refused: ")) << c.args.dump() << " -> " << answer;
    EXPECT_NE(refusal("open_browser", c.args), "") << c.args.dump();  // the bridge refuses it too
    if (c.refusal) {
      EXPECT_EQ(answer, std::string("refused: ") + c.refusal);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace norvanta::commands
