#include "tls/server_name.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace norvanta::tls {

namespace {

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_label_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

}  // namespace

std::optional<std::vector<unsigned char>> ip_literal_bytes(std::string_view host) {
  const bool bracketed = host.size() >= 2 && host.front() == '[';
  const std::string text(without_brackets(host));
  std::array<unsigned char, 16> bytes{};
  if (!bracketed && inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return std::vector<unsigned char>(bytes.begin(), bytes.end());
  return std::nullopt;
}

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_character)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<ServerName> server_name_for_host(std::string_view host) {
  if (ip_literal_bytes(host)) return ServerName{ServerName::Kind::IpAddress, std::string(without_brackets(host))};
  if (is_valid_dns_name(host)) {
    // The absolute form's final dot is not part of the name a certificate or SNI carries.
    if (host.back() == '.') host.remove_suffix(1);
    return ServerName{ServerName::Kind::DnsName, std::string(host)};
  }
  return std::nullopt;
}

}  // namespace norvanta::tls
