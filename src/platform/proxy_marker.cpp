#include "platform/proxy_marker.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace norvanta::platform {
namespace {

std::optional<SavedProxySettings> read_previous_settings(const nlohmann::ordered_json& marker) {
  const auto it = marker.find("previous_settings");
  if (it == marker.end() || !it->is_object()) return std::nullopt;
  SavedProxySettings saved;
  for (const auto& [name, value] : it->items()) {
    if (value.is_null()) saved.emplace_back(name, std::nullopt);
    else if (value.is_string()) saved.emplace_back(name, value.get<std::string>());
    else return std::nullopt;
  }
  return saved;
}

}  // namespace

std::expected<ProxyMarker, std::string> parse_proxy_marker(std::string_view text) {
  const auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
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
  ProxyMarker marker{host.get<std::string>(), static_cast<std::uint16_t>(port.get<std::uint64_t>()), *time, {}};
  marker.previous_settings = read_previous_settings(value);
  return marker;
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

namespace norvanta::platform {

std::string proxy_marker_file_text(const ProxyMarker& marker) {
  auto out = proxy_marker_json<nlohmann::ordered_json>(marker);
  if (marker.previous_settings) {
    auto previous = nlohmann::ordered_json::object();
    for (const auto& [name, value] : *marker.previous_settings) {
      previous[name] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    }
    out["previous_settings"] = std::move(previous);
  }
  return out.dump(2);
}

std::expected<void, std::string> write_proxy_marker(const std::filesystem::path& app_data_dir, const ProxyMarker& marker) {
  const auto path = app_data_dir / kProxyMarkerFileName;
  const auto temporary = app_data_dir / (std::string(kProxyMarkerFileName) + ".tmp");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected("could not create " + temporary.string());
    file << proxy_marker_file_text(marker);
    file.flush();
    if (!file) return std::unexpected("could not write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<void, std::string> remove_proxy_marker(const std::filesystem::path& app_data_dir) {
  std::error_code error;
  std::filesystem::remove(app_data_dir / kProxyMarkerFileName, error);
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace norvanta::platform
