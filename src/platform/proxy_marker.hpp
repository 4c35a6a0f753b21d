#pragma once
// The system-proxy marker: "system_proxy_marker.json" in the app-data directory records that the
// per-user system proxy was pointed at this application, so the interface can warn after a restart,
// and keeps the user's own values that the enable overwrote, so that disabling can put them back.
//
// File form: UTF-8 JSON written with a two-space indent and no final newline, the keys "host",
// "port", "enabled_at" first, then "previous_settings" (an object of the back end's value names
// to their earlier text, null for a value the user had not set). Readers need only the first three.

#include "core/time.hpp"
#include "platform/system_proxy.hpp"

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
  // None in markers written before the earlier values were kept: disabling then switches off.
  std::optional<SavedProxySettings> previous_settings;

  bool operator==(const ProxyMarker&) const = default;
};

// Reads a JSON object holding "host" (text), "port" (0..65535) and "enabled_at" (RFC 3339); other
// keys are ignored, all three are required, and only white space may follow the object. A
// "previous_settings" object of texts and nulls is read when present and well-formed.
std::expected<ProxyMarker, std::string> parse_proxy_marker(std::string_view text);

// The marker of the directory, or none when the file is missing, unreadable or not a marker.
std::optional<ProxyMarker> read_proxy_marker(const std::filesystem::path& app_data_dir);

// The file's text (see above).
std::string proxy_marker_file_text(const ProxyMarker& marker);
// Replaces the directory's marker file; the error is the system's text.
std::expected<void, std::string> write_proxy_marker(const std::filesystem::path& app_data_dir, const ProxyMarker& marker);
// Removes the marker file; a missing file is no error.
std::expected<void, std::string> remove_proxy_marker(const std::filesystem::path& app_data_dir);

// The record the interface reads: host, port and enabled_at only (the saved values stay on disk).
template <class J>
J proxy_marker_json(const ProxyMarker& marker) {
  J out = J::object();
  out["host"] = marker.host;
  out["port"] = marker.port;
  out["enabled_at"] = format_time_json(marker.enabled_at);
  return out;
}

}  // namespace norvanta::platform
