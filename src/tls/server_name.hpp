#pragma once
// How a CONNECT host text names a TLS peer: an IP address literal or a DNS name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::tls {

// The address bytes (4 for IPv4, 16 for IPv6) when `host` is an IP literal; an IPv6 literal may
// stand in square brackets as it does in a CONNECT target ("[::1]").
std::optional<std::vector<unsigned char>> ip_literal_bytes(std::string_view host);

// True for a syntactically valid DNS name: 1..253 characters (a final dot allowed), labels of
// 1..63 letters, digits, "-" or "_", neither starting nor ending with "-".
bool is_valid_dns_name(std::string_view host);

struct ServerName {
  enum class Kind { IpAddress, DnsName };
  Kind kind;
  std::string text;  // the address without brackets, or the DNS name without a final dot
};

// The TLS server name for a CONNECT host, or none when it is neither an IP literal nor a DNS name.
std::optional<ServerName> server_name_for_host(std::string_view host);

}  // namespace norvanta::tls
