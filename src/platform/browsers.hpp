#pragma once
// Installed browsers: Google Chrome and Microsoft Edge found at their install locations, reported,
// and started on a URL with the URL as the only argument (no shell, nothing added, not waited for).
//
// The install locations come from the running platform's back end: on Windows the Program Files
// search (ProgramFiles, ProgramFiles(x86), LOCALAPPDATA); on Linux fixed absolute paths, tried in
// order at every call. Tests of the Linux back end plant fake browsers under a root directory
// given at start-up (NORVANTA_BROWSER_ROOT, see platform_services.hpp).

#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::platform {

// "CHROME" (index 0) | "EDGE" (index 1)
enum class Browser { Chrome, Edge };
std::string_view browser_name(Browser browser);
// Exactly "CHROME" or "EDGE", byte for byte.
std::optional<Browser> browser_from_name(std::string_view name);

struct InstalledBrowsers {
  bool chrome = false;
  bool edge = false;
  bool operator==(const InstalledBrowsers&) const = default;
};

template <class J>
J installed_browsers_json(const InstalledBrowsers& browsers) {
  J out = J::object();
  out["chrome"] = browsers.chrome;
  out["edge"] = browsers.edge;
  return out;
}

enum class BrowserLaunchErrorKind { NotInstalled, IoFailure };
struct BrowserLaunchError {
  BrowserLaunchErrorKind kind = BrowserLaunchErrorKind::NotInstalled;
  std::string text;  // IoFailure: the start error's text
  bool operator==(const BrowserLaunchError&) const = default;
};
// "That browser was not found on this machine." | "Could not open the browser: {}"
std::string browser_launch_error_message(const BrowserLaunchError& error);
// "NotInstalled" | IoFailure("...")
std::string debug_browser_launch_error(const BrowserLaunchError& error);

// The executable candidates of a browser, in the order tried.
using BrowserCandidates = std::function<std::vector<std::string>(Browser)>;
using PathExists = std::function<bool(const std::string&)>;

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
// Windows: each browser's relative path under its three bases (an empty base leaves the relative
// path alone); unset variables take "C:\Program Files", "C:\Program Files (x86)" and "".
std::vector<std::string> windows_browser_candidates(Browser browser, const EnvironmentReader& environment);
// Linux: Chrome /opt/google/chrome/chrome, /usr/bin/google-chrome-stable, /usr/bin/google-chrome,
// /usr/bin/chromium; Edge /opt/microsoft/msedge/msedge, /usr/bin/microsoft-edge-stable,
// /usr/bin/microsoft-edge; each prefixed with `root` (empty outside tests).
std::vector<std::string> linux_browser_candidates(Browser browser, const std::string& root);

class BrowserLocator {
 public:
  BrowserLocator(BrowserCandidates candidates, std::shared_ptr<ProcessRunner> runner, PathExists exists = {});

  // The first candidate at which something exists.
  std::optional<std::string> find_browser_executable(Browser browser) const;
  InstalledBrowsers detect_installed_browsers() const;
  // Starts the browser with `url` as its only argument, unchanged.
  std::expected<void, BrowserLaunchError> launch_browser(Browser browser, const std::string& url) const;

 private:
  BrowserCandidates candidates_;
  std::shared_ptr<ProcessRunner> runner_;
  PathExists exists_;
};

}  // namespace norvanta::platform
