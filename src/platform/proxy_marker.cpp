#include "platform/proxy_marker.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace norvanta::platform {

std::expected<ProxyMarker, std::string> parse_proxy_marker(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("the marker is not one JSON value");
  if (!value.is_object()) return std::unexpected("the marker is not a JSON object");
  for (const char* key : {"host", "port", "enabled_at"}) {
    if (!value.contains(key)) return std::unexpected(std::string("missing field `") + key + "`");
  }
  const auto& host = value["host"];
  const auto& port = value["port"];
  const auto& enabled_at = value["enabled_at"];
  if (!host.is_string()) return std::unexpected("host is not a text");
  if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) return std::unexpected("port is not a port");
  if (!enabled_at.is_string()) return std::unexpected("enabled_at is not a text");
  const auto time = parse_time(enabled_at.get<std::string>());
  if (!time) return std::unexpected("enabled_at is not a time");
  return ProxyMarker{host.get<std::string>(), static_cast<std::uint16_t>(port.get<std::uint64_t>()), *time};
}

std::optional<ProxyMarker> read_proxy_marker(const std::filesystem::path& app_data_dir) {
  std::ifstream file(app_data_dir / kProxyMarkerFileName, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  auto marker = parse_proxy_marker(text.str());
  if (!marker) return std::nullopt;
  return *marker;
}

}  // namespace norvanta::platform
