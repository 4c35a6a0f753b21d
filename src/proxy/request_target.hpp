#pragma once
// Where a request goes and what its target carries: the scheme, host, port and path of a request
// head, "host:port" authorities, the path without its query, and query parameters.

#include "proxy/http_head.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta::proxy {

struct RequestTarget {
  std::string scheme;  // "http" for origin-form targets
  std::string host;    // may be empty; IPv6 literals keep their brackets
  std::uint16_t port = 80;
  std::string path;    // path, then "?" and the query when there is one; never a fragment

  bool operator==(const RequestTarget&) const = default;
};

// An absolute-form target is read as a URL (the Host header is then ignored); any other target
// takes host and port from the Host header and is the path as sent.
RequestTarget build_request_url(const ParsedRequestHead& head);

// "{scheme}://{host}:{port}{path}": the port is always written.
std::string request_url_text(const RequestTarget& target);
// The URL of a request read inside a decrypted tunnel: the port is written only when it is not
// 443, so that the URL still names the origin that answered it.
std::string decrypted_request_url(const RequestTarget& target);

// Splits at the last ":"; a port text that is no decimal 16-bit number gives the default port.
std::pair<std::string, std::uint16_t> parse_authority(std::string_view text, std::uint16_t default_port);

// The text before the first "?".
std::string_view target_path(std::string_view path);

// "a=1&&b&c=%41" -> (a,1), (b,""), (c,A): split on "&", empty pieces skipped, each piece split at
// its first "=", both halves percent-decoded with "+" as space.
std::vector<storage::QueryParameter> parse_query_parameters(std::string_view query);

// The query parameters of a request target: those after its first "?", none without one.
std::vector<storage::QueryParameter> target_query_parameters(std::string_view target);

// "%41" -> "A", "+" -> " ", a "%" not followed by two hex digits stays; the bytes are then read as
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_component(std::string_view text);

}  // namespace norvanta::proxy
