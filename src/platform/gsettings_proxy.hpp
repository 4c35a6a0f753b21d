#pragma once
// The Linux system proxy: GNOME's per-user proxy settings (`org.gnome.system.proxy` and its
// `http` and `https` children), written in process through GIO's GSettings so that the
// GSETTINGS_BACKEND the process runs with applies (memory or keyfile in tests).
//
// Enable writes the http and https host and port, `ignore-hosts` ['localhost', '127.0.0.0/8',
// '::1'] and `mode` 'manual', then reads them back; status is ENABLED when `mode` reads 'manual'.
// A missing schema is NotSupportedOnPlatform (it is looked up first: GSettings aborts on an
// unknown one); a key the administrator locked is IoFailure naming it.

#include "platform/system_proxy.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace norvanta::platform {

class GSettingsProxyController final : public SystemProxyController {
 public:
  // `schema_dir`: when given, the schemas are looked up only in that directory's compiled
  // schemas instead of the system's (tests use an empty one to stand for a system without them).
  explicit GSettingsProxyController(std::optional<std::filesystem::path> schema_dir = std::nullopt);

  std::expected<SavedProxySettings, SystemProxyError> saved_settings() override;
  std::expected<void, SystemProxyError> apply_system_proxy(const std::string& host, std::uint16_t port) override;
  std::expected<void, SystemProxyError> clear_system_proxy() override;
  std::expected<void, SystemProxyError> restore_system_proxy(const SavedProxySettings& saved) override;
  bool system_proxy_enabled() override;
  SystemProxyStatus read_system_proxy_status() override;

 private:
  std::optional<std::filesystem::path> schema_dir_;
  std::mutex mutex_;  // one GSettings operation at a time; held for the whole operation
};

}  // namespace norvanta::platform
