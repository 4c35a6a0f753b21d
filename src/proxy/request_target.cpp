#include "proxy/request_target.hpp"

#include "core/utf8.hpp"

#include <cctype>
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

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Reads an absolute-form target (scheme, authority, path, query; the fragment dropped). Origin-form
// targets start with "/" and "*" has no scheme, so they never read as absolute.
// TODO(url): switch to core/url.hpp parse_url once the URL module is linked.
std::optional<RequestTarget> absolute_target(std::string_view target) {
  auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (char c : target.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(std::tolower(u));
  }
  auto rest = target.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  RequestTarget out{scheme, "", scheme_default_port(scheme).value_or(80), ""};
  bool special = is_special_scheme(scheme);
  if (special || rest.starts_with("//")) {
    while (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) rest.remove_prefix(1);
    auto end = rest.find_first_of(special ? "/\\?" : "/?");
    auto authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    auto port_colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
      has_port = !port_text.empty();
    }
    if (host.empty() && special && scheme != "file") return std::nullopt;
    for (char c : host) out.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (has_port) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
      if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  auto query_mark = rest.find('?');
  out.path = std::string(rest.substr(0, query_mark));
  if (special && out.path.empty()) out.path = "/";
  if (query_mark != std::string_view::npos) out.path += rest.substr(query_mark);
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
