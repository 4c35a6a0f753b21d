#pragma once
// HTTP/1.1 request and response heads turned into owned records.
//
// The parsers take the bytes of one complete head (up to and including the empty line). Header
// values become text by lossy UTF-8 decoding; that text is what capture and rules see. The raw
// header lines are kept beside them so that the proxy can relay headers exactly as received.

#include "proxy/forwarding_error.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::proxy {

// Most header lines a head may have; one more fails the parse.
inline constexpr std::size_t kMaxHeaderLines = 64;

struct ParsedRequestHead {
  std::string method = "GET";
  std::string target = "/";
  std::string version = "1.1";  // "1.0" or "1.1"
  std::vector<storage::Header> headers;
  std::vector<std::string> raw_header_lines;  // "name: value" as received, one per header
  std::optional<std::string> host;            // last Host header
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // Why the body's framing cannot be trusted (RFC 9112 section 6.3), or none: such a request is
  // refused, never forwarded.
  std::optional<std::string> framing_error;
};

struct ParsedResponseHead {
  std::uint16_t status = 0;
  std::string reason;
  std::string version = "1.1";
  std::vector<storage::Header> headers;
  std::vector<std::string> raw_header_lines;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool has_transfer_encoding = false;
  // Content-Length values that disagree or do not read as a number: the end of the body is unknown.
  std::optional<std::string> framing_error;
  // The head used bare LF line ends somewhere, so a client may read its bytes differently.
  bool bare_line_feeds = false;
};

// Failure: MalformedRequest "could not parse request line/headers".
std::expected<ParsedRequestHead, ForwardingError> parse_request_head(std::string_view head);
// Failure: InvalidResponse "could not parse status line/headers".
std::expected<ParsedResponseHead, ForwardingError> parse_response_head(std::string_view head);

// Content-Length as a number: trimmed, optional leading "+", decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Some header named "connection" whose whole value is "close" (both ignoring ASCII case).
bool has_connection_close(const std::vector<storage::Header>& headers);

// Makes the headers say that the connection closes after this message: any other Connection or
// Keep-Alive header goes, "Connection: close" comes at the end. Unchanged where they say so already.
void mark_connection_close(std::vector<storage::Header>& headers);

// 1xx, 204 and 304: responses that never carry a body, whatever their headers say.
bool status_has_no_body(std::uint16_t status);

// ASCII case-insensitive equality.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace norvanta::proxy
