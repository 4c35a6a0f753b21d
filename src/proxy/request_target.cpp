#include "proxy/request_target.hpp"

#include "core/url.hpp"
#include "core/utf8.hpp"

#include <charconv>

namespace norvanta::proxy {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An absolute-form target read as a URL (WHATWG rules). Origin-form targets start with "/" and "*"
// has no scheme, so neither reads as an absolute URL.
std::optional<RequestTarget> absolute_target(std::string_view target) {
  auto url = parse_url(target);
  if (!url) return std::nullopt;
  RequestTarget out;
  out.scheme = url->scheme();
  out.host = std::string(url->host());
  out.port = url->port_or_default().value_or(80);
  out.path = url->pathname();
  if (auto query = url->query()) {
    out.path += '?';
    out.path += *query;
  }
  return out;
}

}  // namespace

RequestTarget build_request_url(const ParsedRequestHead& head) {
  if (auto absolute = absolute_target(head.target)) return *absolute;
  RequestTarget out{"http", "", 80, head.target};
  if (head.host) std::tie(out.host, out.port) = parse_authority(*head.host, 80);
  return out;
}

std::string request_url_text(const RequestTarget& target) {
  return target.scheme + "://" + target.host + ":" + std::to_string(target.port) + target.path;
}

std::string decrypted_request_url(const RequestTarget& target) {
  const std::string port = target.port == 443 ? "" : ":" + std::to_string(target.port);
  return "https://" + target.host + port + target.path;
}

std::pair<std::string, std::uint16_t> parse_authority(std::string_view text, std::uint16_t default_port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), default_port};
  return {std::string(text.substr(0, colon)), parse_port_text(text.substr(colon + 1)).value_or(default_port)};
}

std::string_view target_path(std::string_view path) { return path.substr(0, path.find('?')); }

std::string percent_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

std::vector<storage::QueryParameter> parse_query_parameters(std::string_view query) {
  std::vector<storage::QueryParameter> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = piece.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.push_back({percent_decode_component(name), percent_decode_component(value)});
  }
  return out;
}

std::vector<storage::QueryParameter> target_query_parameters(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return parse_query_parameters(target.substr(mark + 1));
}

}  // namespace norvanta::proxy
