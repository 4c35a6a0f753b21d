#include "platform/platform_services.hpp"

#include "core/utf8.hpp"
#include "platform/gsettings_proxy.hpp"
#include "platform/windows_system_proxy.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <string_view>

namespace norvanta::platform {
namespace {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool running_on_windows() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  const std::string_view system = name.sysname;
  return system.starts_with("Windows") || system.starts_with("MINGW") || system.starts_with("MSYS") ||
         system.starts_with("CYGWIN");
}

PlatformServices windows_services(std::shared_ptr<ProcessRunner> runner) {
  return {"windows", std::make_shared<WindowsProxyController>(runner), std::make_shared<WindowsTrustStore>(runner),
          std::make_shared<BrowserLocator>(
              [](Browser browser) { return windows_browser_candidates(browser, environment_text); }, runner)};
}

PlatformServices linux_services(std::shared_ptr<ProcessRunner> runner) {
  const std::string home = environment_text("HOME").value_or("");
  const std::string browser_root = environment_text("NORVANTA_BROWSER_ROOT").value_or("");
  return {"linux", std::make_shared<GSettingsProxyController>(), std::make_shared<NssTrustStore>(runner, home),
          std::make_shared<BrowserLocator>(
              [browser_root](Browser browser) { return linux_browser_candidates(browser, browser_root); }, runner)};
}

}  // namespace

PlatformServices running_platform_services() {
  auto runner = system_process_runner();
  return running_on_windows() ? windows_services(std::move(runner)) : linux_services(std::move(runner));
}

}  // namespace norvanta::platform
