#include "platform/browsers.hpp"

#include "core/debug_text.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace norvanta::platform {

std::string_view browser_name(Browser browser) { return browser == Browser::Chrome ? "CHROME" : "EDGE"; }

std::optional<Browser> browser_from_name(std::string_view name) {
  if (name == "CHROME") return Browser::Chrome;
  if (name == "EDGE") return Browser::Edge;
  return std::nullopt;
}

std::string browser_launch_error_message(const BrowserLaunchError& error) {
  if (error.kind == BrowserLaunchErrorKind::NotInstalled) return "That browser was not found on this machine.";
  return "Could not open the browser: " + error.text;
}

std::string debug_browser_launch_error(const BrowserLaunchError& error) {
  if (error.kind == BrowserLaunchErrorKind::NotInstalled) return "NotInstalled";
  return "IoFailure(" + debug_quoted(error.text) + ")";
}

std::vector<std::string> windows_browser_candidates(Browser browser, const EnvironmentReader& environment) {
  const auto base = [&](const char* name, const char* fallback) { return environment(name).value_or(fallback); };
  const std::string program_files = base("ProgramFiles", "C:\\Program Files");
  const std::string program_files_x86 = base("ProgramFiles(x86)", "C:\\Program Files (x86)");
  const std::string local_app_data = base("LOCALAPPDATA", "");
  const auto join = [](const std::string& dir, std::string_view relative) {
    return dir.empty() ? std::string(relative) : dir + "\\" + std::string(relative);
  };
  if (browser == Browser::Chrome) {
    constexpr std::string_view chrome = "Google\\Chrome\\Application\\chrome.exe";
    return {join(program_files, chrome), join(program_files_x86, chrome), join(local_app_data, chrome)};
  }
  constexpr std::string_view edge = "Microsoft\\Edge\\Application\\msedge.exe";
  return {join(program_files_x86, edge), join(program_files, edge), join(local_app_data, edge)};
}

std::vector<std::string> linux_browser_candidates(Browser browser, const std::string& root) {
  static constexpr std::array<std::string_view, 4> chrome{"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable",
                                                          "/usr/bin/google-chrome", "/usr/bin/chromium"};
  static constexpr std::array<std::string_view, 3> edge{"/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge-stable",
                                                        "/usr/bin/microsoft-edge"};
  std::vector<std::string> out;
  const auto add = [&](const auto& paths) {
    for (auto path : paths) out.push_back(root + std::string(path));
  };
  if (browser == Browser::Chrome) add(chrome);
  else add(edge);
  return out;
}

BrowserLocator::BrowserLocator(BrowserCandidates candidates, std::shared_ptr<ProcessRunner> runner, PathExists exists)
    : candidates_(std::move(candidates)), runner_(std::move(runner)), exists_(std::move(exists)) {
  if (!exists_) {
    exists_ = [](const std::string& path) {
      std::error_code error;
      return std::filesystem::exists(path, error);
    };
  }
}

std::optional<std::string> BrowserLocator::find_browser_executable(Browser browser) const {
  for (auto& candidate : candidates_(browser)) {
    if (exists_(candidate)) return candidate;
  }
  return std::nullopt;
}

InstalledBrowsers BrowserLocator::detect_installed_browsers() const {
  InstalledBrowsers found;
  found.chrome = find_browser_executable(Browser::Chrome).has_value();
  found.edge = find_browser_executable(Browser::Edge).has_value();
  return found;
}

std::expected<void, BrowserLaunchError> BrowserLocator::launch_browser(Browser browser, const std::string& url) const {
  const auto executable = find_browser_executable(browser);
  if (!executable) return std::unexpected(BrowserLaunchError{BrowserLaunchErrorKind::NotInstalled, {}});
  if (auto started = runner_->start_detached(*executable, {url}); !started) {
    return std::unexpected(BrowserLaunchError{BrowserLaunchErrorKind::IoFailure, started.error()});
  }
  return {};
}

}  // namespace norvanta::platform
