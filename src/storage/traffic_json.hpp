#pragma once
// JSON forms of the traffic records. The small records are written once over the JSON type:
// `header_json<OrderedJson>(h)` keeps the declaration order (desktop channel), `header_json<Json>(h)`
// sorts members by key (browser bridge). The records that carry bodies (the body itself, request,
// response, event, event lists and pages) are streamed into text by `write_*` over a `JsonWriter`,
// whose key order picks the road. Every member is always present, absent optionals are null, times
// are RFC 3339 "...Z", body bytes are an array of numbers 0..255. A loaded body whose message
// names a content coding also carries "decoded" (see `write_shown_body`); other bodies are written
// without it.

#include "core/json_text.hpp"
#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/body_decoding.hpp"
#include "storage/traffic_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvanta::storage {

namespace json_detail {

template <class J, class T>
J optional_json(const std::optional<T>& value) {
  if (!value) return J(nullptr);
  return J(*value);
}

template <class J>
J optional_time_json(const std::optional<Timestamp>& value) {
  if (!value) return J(nullptr);
  return J(format_time_json(*value));
}

template <class J, class T, class Fn>
J list_json(const std::vector<T>& items, Fn&& item_json) {
  J out = J::array();
  for (const auto& item : items) out.push_back(item_json(item));
  return out;
}

}  // namespace json_detail

template <class J>
J header_json(const Header& header) {
  J out = J::object();
  out["name"] = header.name;
  out["value"] = header.value;
  return out;
}

template <class J>
J query_parameter_json(const QueryParameter& parameter) {
  J out = J::object();
  out["name"] = parameter.name;
  out["value"] = parameter.value;
  return out;
}

template <class J>
J tag_json(const Tag& tag) {
  J out = J::object();
  out["name"] = tag.name;
  out["color"] = json_detail::optional_json<J>(tag.color);
  return out;
}

template <class J>
J cookie_json(const Cookie& cookie) {
  using namespace json_detail;
  J out = J::object();
  out["name"] = cookie.name;
  out["value"] = cookie.value;
  out["domain"] = optional_json<J>(cookie.domain);
  out["path"] = optional_json<J>(cookie.path);
  out["secure"] = optional_json<J>(cookie.secure);
  out["http_only"] = optional_json<J>(cookie.http_only);
  out["same_site"] = optional_json<J>(cookie.same_site);
  out["expires"] = optional_time_json<J>(cookie.expires);
  return out;
}

template <class J>
J connection_info_json(const ConnectionInfo& info) {
  using namespace json_detail;
  J out = J::object();
  out["remote_addr"] = optional_json<J>(info.remote_addr);
  out["local_addr"] = optional_json<J>(info.local_addr);
  out["reused_connection"] = optional_json<J>(info.reused_connection);
  return out;
}

template <class J>
J timing_json(const Timing& timing) {
  using namespace json_detail;
  J out = J::object();
  out["dns_ms"] = optional_json<J>(timing.dns_ms);
  out["connect_ms"] = optional_json<J>(timing.connect_ms);
  out["tls_ms"] = optional_json<J>(timing.tls_ms);
  out["request_ms"] = optional_json<J>(timing.request_ms);
  out["waiting_ms"] = optional_json<J>(timing.waiting_ms);
  out["response_ms"] = optional_json<J>(timing.response_ms);
  out["total_ms"] = optional_json<J>(timing.total_ms);
  return out;
}

template <class J>
J tls_info_json(const TlsInfo& tls) {
  using namespace json_detail;
  J out = J::object();
  out["protocol"] = optional_json<J>(tls.protocol);
  out["cipher_suite"] = optional_json<J>(tls.cipher_suite);
  out["certificate_subject"] = optional_json<J>(tls.certificate_subject);
  out["certificate_issuer"] = optional_json<J>(tls.certificate_issuer);
  out["certificate_not_before"] = optional_time_json<J>(tls.certificate_not_before);
  out["certificate_not_after"] = optional_time_json<J>(tls.certificate_not_after);
  out["certificate_fingerprint_sha256"] = optional_json<J>(tls.certificate_fingerprint_sha256);
  out["valid"] = optional_json<J>(tls.valid);
  out["client_facing_subject"] = optional_json<J>(tls.client_facing_subject);
  out["client_facing_fingerprint_sha256"] = optional_json<J>(tls.client_facing_fingerprint_sha256);
  return out;
}

// {"kind", "bytes", "size_bytes"} for LOADED, {"kind", "size_bytes"} for DEFERRED,
// {"kind", "reason"} for UNAVAILABLE, {"kind"} for EMPTY.
void write_body(JsonWriter& writer, const Body& body);
// The body as `write_body` writes it, plus "decoded" when there is a decoding: {"encoding",
// "bytes", "size_bytes"} of the decoded body, or {"encoding", "error"}. The body's own "bytes" and
// "size_bytes" stay the stored bytes and their size on the wire.
void write_shown_body(JsonWriter& writer, const Body& body, const std::optional<BodyDecoding>& decoding);
void write_shown_body(JsonWriter& writer, const ShownBody& shown);
void write_headers(JsonWriter& writer, const std::vector<Header>& headers);
void write_cookies(JsonWriter& writer, const std::vector<Cookie>& cookies);
// A request or response; its body is shown decoded as `write_shown_body` writes it.
void write_request(JsonWriter& writer, const Request& request, BodySource source = BodySource::Captured);
void write_response(JsonWriter& writer, const Response& response, BodySource source = BodySource::Captured);
void write_traffic_event(JsonWriter& writer, const TrafficEvent& event);
void write_traffic_events(JsonWriter& writer, const std::vector<TrafficEvent>& events);

}  // namespace norvanta::storage
