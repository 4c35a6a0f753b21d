#pragma once
// The current user's system proxy: the controller interface the commands use, its error with the
// fixed display texts and debug form, and the status texts.
//
// Every back end keeps the values an enable overwrites (`SavedProxySettings`) so that disabling
// can put the user's own setting back: the commands store them in the proxy marker between enable
// and disable. An enable that fails part-way puts back what it had already changed. Proxy
// credentials are never read, written or copied.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta::platform {

enum class SystemProxyErrorKind {
  RequiresElevation,       // "{}"
  NotSupportedOnPlatform,  // "System proxy configuration is not supported on this platform yet."
  NoActiveNetworkService,  // "No active network service was found to configure."
  IoFailure,               // "Could not update the system proxy setting: {}"
  VerificationFailed,      // "The system proxy setting did not take effect: {}"
};

struct SystemProxyError {
  SystemProxyErrorKind kind = SystemProxyErrorKind::IoFailure;
  std::string text;  // for the kinds that carry one

  static SystemProxyError io_failure(std::string text) { return {SystemProxyErrorKind::IoFailure, std::move(text)}; }
  static SystemProxyError verification_failed(std::string text) {
    return {SystemProxyErrorKind::VerificationFailed, std::move(text)};
  }
  static SystemProxyError not_supported() { return {SystemProxyErrorKind::NotSupportedOnPlatform, {}}; }

  bool operator==(const SystemProxyError&) const = default;
};

std::string display_system_proxy_error(const SystemProxyError& error);
// "NotSupportedOnPlatform", or the name with the carried text quoted: IoFailure("...").
std::string debug_system_proxy_error(const SystemProxyError& error);

// "ENABLED" | "DISABLED" | "ERROR" | "UNKNOWN"
enum class SystemProxyStatus { Enabled, Disabled, Error, Unknown };
std::string_view system_proxy_status_name(SystemProxyStatus status);

// The values an enable is about to overwrite, by the back end's own names, in a fixed order. A
// value of none means the user had set nothing there (the system default applied), so putting it
// back removes or resets the value.
using SavedProxySettings = std::vector<std::pair<std::string, std::optional<std::string>>>;

class SystemProxyController {
 public:
  virtual ~SystemProxyController() = default;

  // Reads the values `apply_system_proxy` would change.
  virtual std::expected<SavedProxySettings, SystemProxyError> saved_settings() = 0;
  // Points the user's proxy at host:port, local addresses bypassed, then reads it back.
  virtual std::expected<void, SystemProxyError> apply_system_proxy(const std::string& host, std::uint16_t port) = 0;
  // Switches the user's proxy off (the server values stay) and reads it back.
  virtual std::expected<void, SystemProxyError> clear_system_proxy() = 0;
  // Writes the saved values back and reads them back.
  virtual std::expected<void, SystemProxyError> restore_system_proxy(const SavedProxySettings& saved) = 0;
  virtual bool system_proxy_enabled() = 0;
  // ENABLED or DISABLED; unreadable settings read as DISABLED.
  virtual SystemProxyStatus read_system_proxy_status() = 0;
};

}  // namespace norvanta::platform
