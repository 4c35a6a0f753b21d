#include "commands/platform_readers.hpp"

#include "core/debug_text.hpp"
#include "core/url.hpp"

#include <arpa/inet.h>

namespace norvanta::commands {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
  return false;
}

bool is_ip_literal(std::string_view text) {
  const std::string host(text);
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

bool is_proxy_host(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  return is_ip_literal(text) || is_host_name(text);
}

bool is_absolute_http_url(std::string_view text) {
  auto url = parse_url(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace norvanta::commands

namespace norvanta::commands::args {

ReadResult<platform::Browser> Reader<platform::Browser>::read(const Json& value) {
  const auto by_name = [](const std::string& name) -> ReadResult<platform::Browser> {
    if (auto browser = platform::browser_from_name(name)) return *browser;
    return std::unexpected("unknown variant " + debug_quoted(name) + ", expected `CHROME` or `EDGE`");
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_length(value.size(), "a map with a single key"));
    const auto member = value.begin();
    const Json& payload = member.value();
    auto browser = by_name(member.key());
    if (!browser) return browser;
    if (!payload.is_null()) return std::unexpected(invalid_type(payload, "unit variant"));
    return browser;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// Its object form names the number of its keys when there are more than one.
JsonShape Reader<platform::Browser>::shape() {
  JsonShape shape = reader_shape<platform::Browser>(JsonShape::Kind::Enum);
  shape.too_long = [](std::size_t keys) { return invalid_length(keys, "a map with a single key"); };
  return shape;
}

ReadResult<ProxyHostArg> Reader<ProxyHostArg>::read(const Json& value) {
  auto text = Reader<std::string>::read(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_proxy_host(*text)) return std::unexpected(invalid_value(value, "a host name or IP address"));
  return ProxyHostArg{std::move(*text)};
}

ReadResult<ProxyPortArg> Reader<ProxyPortArg>::read(const Json& value) {
  auto port = Reader<std::uint16_t>::read(value);
  if (!port) return std::unexpected(std::move(port.error()));
  if (*port == 0) return std::unexpected(invalid_value(value, "a port from 1 to 65535"));
  return ProxyPortArg{*port};
}

ReadResult<BrowserUrlArg> Reader<BrowserUrlArg>::read(const Json& value) {
  auto text = Reader<std::string>::read(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_absolute_http_url(*text)) return std::unexpected(invalid_value(value, "an absolute http or https URL"));
  return BrowserUrlArg{std::move(*text)};
}

}  // namespace norvanta::commands::args
