#include "platform/system_proxy.hpp"

#include "core/debug_text.hpp"

namespace norvanta::platform {
namespace {

std::string_view kind_name(SystemProxyErrorKind kind) {
  switch (kind) {
    case SystemProxyErrorKind::RequiresElevation: return "RequiresElevation";
    case SystemProxyErrorKind::NotSupportedOnPlatform: return "NotSupportedOnPlatform";
    case SystemProxyErrorKind::NoActiveNetworkService: return "NoActiveNetworkService";
    case SystemProxyErrorKind::IoFailure: return "IoFailure";
    case SystemProxyErrorKind::VerificationFailed: return "VerificationFailed";
  }
  return "IoFailure";
}

bool carries_text(SystemProxyErrorKind kind) {
  return kind == SystemProxyErrorKind::RequiresElevation || kind == SystemProxyErrorKind::IoFailure ||
         kind == SystemProxyErrorKind::VerificationFailed;
}

}  // namespace

std::string display_system_proxy_error(const SystemProxyError& error) {
  switch (error.kind) {
    case SystemProxyErrorKind::RequiresElevation: return error.text;
    case SystemProxyErrorKind::NotSupportedOnPlatform:
      return "System proxy configuration is not supported on this platform yet.";
    case SystemProxyErrorKind::NoActiveNetworkService: return "No active network service was found to configure.";
    case SystemProxyErrorKind::IoFailure: return "Could not update the system proxy setting: " + error.text;
    case SystemProxyErrorKind::VerificationFailed: return "The system proxy setting did not take effect: " + error.text;
  }
  return error.text;
}

std::string debug_system_proxy_error(const SystemProxyError& error) {
  std::string out(kind_name(error.kind));
  if (carries_text(error.kind)) out += "(" + debug_quoted(error.text) + ")";
  return out;
}

std::string_view system_proxy_status_name(SystemProxyStatus status) {
  switch (status) {
    case SystemProxyStatus::Enabled: return "ENABLED";
    case SystemProxyStatus::Disabled: return "DISABLED";
    case SystemProxyStatus::Error: return "ERROR";
    case SystemProxyStatus::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

}  // namespace norvanta::platform
