#include "platform/browsers.hpp"

#include "fake_process_runner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace norvanta::platform {
namespace {

using testing::CommandLine;
using testing::exited;
using testing::FakeProcessRunner;

TEST(BrowserName, OnlyTheExactUpperCaseNamesAreBrowsers) {
  EXPECT_EQ(browser_from_name("CHROME"), Browser::Chrome);
  EXPECT_EQ(browser_from_name("EDGE"), Browser::Edge);
  for (const char* other : {"chrome", "Chrome", "Edge", "CHROME ", "", "FIREFOX"}) {
    EXPECT_EQ(browser_from_name(other), std::nullopt) << other;
  }
}

TEST(WindowsBrowserCandidates, FollowTheProgramFilesSearchOrder) {
  const struct {
    std::map<std::string, std::string> environment;
    Browser browser;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"ProgramFiles", "D:\\PF"}, {"ProgramFiles(x86)", "D:\\PF86"}, {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}},
       Browser::Chrome,
       {"D:\\PF\\Google\\Chrome\\Application\\chrome.exe", "D:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
      {{{"ProgramFiles", "D:\\PF"}, {"ProgramFiles(x86)", "D:\\PF86"}},
       Browser::Edge,
       {"D:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe", "D:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
        "Microsoft\\Edge\\Application\\msedge.exe"}},
      {{},  // unset: the defaults, and the bare relative path for the unset local data directory
       Browser::Chrome,
       {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe", "Google\\Chrome\\Application\\chrome.exe"}},
      {{{"ProgramFiles", ""}},  // set but empty stays empty
       Browser::Chrome,
       {"Google\\Chrome\\Application\\chrome.exe", "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
        "Google\\Chrome\\Application\\chrome.exe"}},
  };
  for (const auto& c : cases) {
    const auto environment = [&](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(windows_browser_candidates(c.browser, environment), c.expected);
  }
}

TEST(LinuxBrowserCandidates, AreAbsolutePathsUnderTheRoot) {
  EXPECT_EQ(linux_browser_candidates(Browser::Chrome, ""),
            (std::vector<std::string>{"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                      "/usr/bin/chromium"}));
  EXPECT_EQ(linux_browser_candidates(Browser::Edge, "/tmp/root"),
            (std::vector<std::string>{"/tmp/root/opt/microsoft/msedge/msedge", "/tmp/root/usr/bin/microsoft-edge-stable",
                                      "/tmp/root/usr/bin/microsoft-edge"}));
}

class BrowserLocatorTest : public ::testing::Test {
 protected:
  std::set<std::string> present_;
  std::shared_ptr<FakeProcessRunner> runner_ = std::make_shared<FakeProcessRunner>(
      [this](const CommandLine&) -> std::expected<ProcessOutput, std::string> {
        if (start_error_.empty()) return exited(0);
        return std::unexpected(start_error_);
      });
  std::string start_error_;
  BrowserLocator locator_{[](Browser b) { return linux_browser_candidates(b, ""); }, runner_,
                          [this](const std::string& path) { return present_.contains(path); }};
};

TEST_F(BrowserLocatorTest, TheFirstPresentCandidateIsStartedWithTheUrlAlone) {
  present_ = {"/usr/bin/chromium", "/usr/bin/google-chrome"};
  EXPECT_EQ(locator_.detect_installed_browsers(), (InstalledBrowsers{true, false}));
  const std::string url = "https://example.com/a b?c=\"d\";$(id)";
  ASSERT_TRUE(locator_.launch_browser(Browser::Chrome, url));
  EXPECT_EQ(runner_->calls(), (std::vector<CommandLine>{{"/usr/bin/google-chrome", {url}}}));
}

TEST_F(BrowserLocatorTest, AMissingBrowserStartsNothingAndAStartFailureCarriesItsText) {
  present_ = {"/usr/bin/chromium"};
  const auto missing = locator_.launch_browser(Browser::Edge, "https://example.com");
  ASSERT_FALSE(missing);
  EXPECT_EQ(browser_launch_error_message(missing.error()), "That browser was not found on this machine.");
  EXPECT_EQ(debug_browser_launch_error(missing.error()), "NotInstalled");
  EXPECT_TRUE(runner_->calls().empty());

  start_error_ = "Permission denied";
  const auto failed = locator_.launch_browser(Browser::Chrome, "https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(browser_launch_error_message(failed.error()), "Could not open the browser: Permission denied");
  EXPECT_EQ(debug_browser_launch_error(failed.error()), "IoFailure(\"Permission denied\")");
}

}  // namespace
}  // namespace norvanta::platform
