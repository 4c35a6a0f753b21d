#pragma once
// The Windows system proxy: the current user's Internet Settings, changed and read back only
// through the system tools reg and netsh run as child processes (no state of its own).
//
// Enable sets ProxyServer "host:port", ProxyOverride "<local>" and ProxyEnable 1, points WinHTTP
// at the same server (its outcome ignored) and reads ProxyEnable and ProxyServer back; disable
// sets ProxyEnable 0 and resets WinHTTP. The saved values are the three registry values as reg
// prints them; a value that was absent is deleted again when it is put back.

#include "platform/process.hpp"
#include "platform/system_proxy.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::platform {

inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The last token of the first line of reg's output that names the value.
std::optional<std::string> parse_reg_query_output(std::string_view standard_output, std::string_view value_name);
// A failed reg run: RequiresElevation when its standard error mentions access or denial, else
// IoFailure with the standard error as it stands.
SystemProxyError classify_reg_failure(std::string_view standard_error);

class WindowsProxyController final : public SystemProxyController {
 public:
  explicit WindowsProxyController(std::shared_ptr<ProcessRunner> runner);

  std::expected<SavedProxySettings, SystemProxyError> saved_settings() override;
  std::expected<void, SystemProxyError> apply_system_proxy(const std::string& host, std::uint16_t port) override;
  std::expected<void, SystemProxyError> clear_system_proxy() override;
  std::expected<void, SystemProxyError> restore_system_proxy(const SavedProxySettings& saved) override;
  bool system_proxy_enabled() override;
  SystemProxyStatus read_system_proxy_status() override;

  // reg query of one value ("ProxyEnable", "ProxyServer" or "ProxyOverride"); none when reg
  // cannot run, fails, or prints no line for it.
  std::optional<std::string> query_internet_setting(std::string_view name);

 private:
  std::expected<void, SystemProxyError> run_reg(const std::vector<std::string>& arguments);
  std::expected<void, SystemProxyError> put_back(const SavedProxySettings& saved);
  void run_netsh(const std::vector<std::string>& arguments);

  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace norvanta::platform
