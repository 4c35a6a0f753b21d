#pragma once
// The recorded-traffic records: one exchange (`TrafficEvent`) with its request, response, headers,
// cookies, query parameters, body, timings and TLS details, plus the user's tags.
//
// Plain values that own everything they hold. The proxy fills them through capture events, the
// traffic store writes and reads them, and the commands return them. Their JSON forms live in
// storage/traffic_json.hpp.

#include "core/time.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::storage {

using Bytes = std::vector<std::uint8_t>;

// The most of a message body the capture keeps; the viewers decode coded bodies up to the same size.
inline constexpr std::uint64_t kBodyCaptureLimit = 10'485'760;

// The process source of every event imported from a HAR file.
inline constexpr std::string_view kHarImportProcessSource = "HAR Import";

// One HTTP header: name as received (case kept) and value. Lists keep order and may repeat names.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One query parameter of a URL, percent-decoded, in URL order.
struct QueryParameter {
  std::string name;
  std::string value;
  bool operator==(const QueryParameter&) const = default;
};

// A user's label; one name is one tag, its colour is free text.
struct Tag {
  std::string name;
  std::optional<std::string> color;
  bool operator==(const Tag&) const = default;
};

// A message body: no body, its bytes, only its size (bytes fetched on demand), or not captured.
struct EmptyBody {
  bool operator==(const EmptyBody&) const = default;
};
struct LoadedBody {
  Bytes bytes;
  std::uint64_t size_bytes = 0;
  bool operator==(const LoadedBody&) const = default;
};
struct DeferredBody {
  std::uint64_t size_bytes = 0;
  bool operator==(const DeferredBody&) const = default;
};
struct UnavailableBody {
  std::string reason;
  bool operator==(const UnavailableBody&) const = default;
};

struct Body {
  std::variant<EmptyBody, LoadedBody, DeferredBody, UnavailableBody> value;

  static Body empty() { return {EmptyBody{}}; }
  static Body loaded(Bytes bytes) {
    auto size = static_cast<std::uint64_t>(bytes.size());
    return {LoadedBody{std::move(bytes), size}};
  }
  static Body loaded(std::string_view text) {
    // Byte pointers, not char iterators: the copy is one memmove instead of a loop per byte.
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return loaded(Bytes(first, first + text.size()));
  }
  static Body deferred(std::uint64_t size_bytes) { return {DeferredBody{size_bytes}}; }
  static Body unavailable(std::string reason) { return {UnavailableBody{std::move(reason)}}; }

  // "EMPTY", "LOADED", "DEFERRED" or "UNAVAILABLE".
  std::string_view kind() const;
  // size_bytes of LOADED and DEFERRED, 0 for EMPTY and UNAVAILABLE.
  std::uint64_t size_bytes() const;

  bool operator==(const Body&) const = default;
};

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<std::string> same_site;  // the attribute's value unchanged
  std::optional<Timestamp> expires;
  bool operator==(const Cookie&) const = default;
};

struct ConnectionInfo {
  std::optional<std::string> remote_addr;
  std::optional<std::string> local_addr;
  std::optional<bool> reused_connection;
  bool operator==(const ConnectionInfo&) const = default;
};

// Phase durations in milliseconds; absent when not measured. total_ms is what lists and filters use.
struct Timing {
  std::optional<double> dns_ms;
  std::optional<double> connect_ms;
  std::optional<double> tls_ms;
  std::optional<double> request_ms;
  std::optional<double> waiting_ms;
  std::optional<double> response_ms;
  std::optional<double> total_ms;
  bool operator==(const Timing&) const = default;
};

// Fields 3..8 describe the origin's certificate, the last two the one the proxy showed the client.
struct TlsInfo {
  std::optional<std::string> protocol;      // e.g. "TLSv1_3"
  std::optional<std::string> cipher_suite;
  std::optional<std::string> certificate_subject;
  std::optional<std::string> certificate_issuer;
  std::optional<Timestamp> certificate_not_before;
  std::optional<Timestamp> certificate_not_after;
  std::optional<std::string> certificate_fingerprint_sha256;
  std::optional<bool> valid;
  std::optional<std::string> client_facing_subject;
  std::optional<std::string> client_facing_fingerprint_sha256;
  bool operator==(const TlsInfo&) const = default;
};

struct Request {
  std::string method;
  std::string url;
  std::string scheme;
  std::string host;  // empty when the URL has none
  std::uint16_t port = 80;
  std::string http_version = "1.1";  // without "HTTP/"
  std::vector<Header> headers;
  std::vector<Cookie> cookies;
  std::vector<QueryParameter> query_params;
  Body body;
  std::optional<std::string> content_type;
  Timestamp timestamp{};
  std::optional<ConnectionInfo> connection_info;
  bool operator==(const Request&) const = default;
};

struct Response {
  std::uint16_t status_code = 0;
  std::string status_text;
  std::vector<Header> headers;
  std::vector<Cookie> cookies;
  Body body;
  std::optional<std::string> content_type;
  std::uint64_t size_bytes = 0;
  Timing timing;
  std::optional<TlsInfo> tls_info;
  bool operator==(const Response&) const = default;
};

enum class Protocol { Http1, Http2, WebSocket, Grpc, Sse };
enum class ErrorState { None, HttpError, TransportFailure };

// "HTTP1", "HTTP2", "WEB_SOCKET", "GRPC", "SSE".
std::string_view protocol_name(Protocol protocol);
std::optional<Protocol> parse_protocol(std::string_view text);
// "NONE", "HTTP_ERROR", "TRANSPORT_FAILURE".
std::string_view error_state_name(ErrorState state);
std::optional<ErrorState> parse_error_state(std::string_view text);

struct TrafficEvent {
  Uuid id;
  Uuid session_id;
  Request request;
  std::optional<Response> response;
  std::optional<std::string> process_source;
  std::vector<Tag> tags;
  std::optional<std::string> notes;
  std::vector<std::string> errors;  // oldest first
  ErrorState error_state = ErrorState::None;
  Protocol protocol = Protocol::Http1;
  bool bookmarked = false;
  std::vector<Uuid> rules_matched;
  std::vector<std::string> rule_effects;
  bool operator==(const TrafficEvent&) const = default;
};

}  // namespace norvanta::storage
