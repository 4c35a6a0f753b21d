#pragma once
// The system-proxy marker: "system_proxy_marker.json" in the app-data directory records that the
// per-user system proxy was pointed at this application, so the interface can warn after a restart.

#include "core/time.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::platform {

inline constexpr std::string_view kProxyMarkerFileName = "system_proxy_marker.json";

struct ProxyMarker {
  std::string host;
  std::uint16_t port = 0;
  Timestamp enabled_at{};

  bool operator==(const ProxyMarker&) const = default;
};

// Reads a JSON object holding "host" (text), "port" (0..65535) and "enabled_at" (RFC 3339); other
// keys are ignored, all three are required, and only white space may follow the object.
std::expected<ProxyMarker, std::string> parse_proxy_marker(std::string_view text);

// The marker of the directory, or none when the file is missing, unreadable or not a marker.
std::optional<ProxyMarker> read_proxy_marker(const std::filesystem::path& app_data_dir);

template <class J>
J proxy_marker_json(const ProxyMarker& marker) {
  J out = J::object();
  out["host"] = marker.host;
  out["port"] = marker.port;
  out["enabled_at"] = format_time_json(marker.enabled_at);
  return out;
}

}  // namespace norvanta::platform
