#pragma once
// JSON forms of the traffic records, written once over the JSON type:
// `traffic_event_json<OrderedJson>(e)` keeps the declaration order (desktop channel),
// `traffic_event_json<Json>(e)` sorts members by key (browser bridge). Every member is always
// present, absent optionals are null, times are RFC 3339 "...Z", body bytes are an array of
// numbers 0..255.

#include "core/json_text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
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
J body_json(const Body& body) {
  J out = J::object();
  out["kind"] = std::string(body.kind());
  if (const auto* loaded = std::get_if<LoadedBody>(&body.value)) {
    J bytes = J::array();
    bytes.template get_ref<typename J::array_t&>().reserve(loaded->bytes.size());
    for (std::uint8_t byte : loaded->bytes) bytes.push_back(static_cast<std::uint64_t>(byte));
    out["bytes"] = std::move(bytes);
    out["size_bytes"] = loaded->size_bytes;
  } else if (const auto* deferred = std::get_if<DeferredBody>(&body.value)) {
    out["size_bytes"] = deferred->size_bytes;
  } else if (const auto* unavailable = std::get_if<UnavailableBody>(&body.value)) {
    out["reason"] = unavailable->reason;
  }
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

template <class J>
J request_json(const Request& request) {
  using namespace json_detail;
  J out = J::object();
  out["method"] = request.method;
  out["url"] = request.url;
  out["scheme"] = request.scheme;
  out["host"] = request.host;
  out["port"] = request.port;
  out["http_version"] = request.http_version;
  out["headers"] = list_json<J>(request.headers, header_json<J>);
  out["cookies"] = list_json<J>(request.cookies, cookie_json<J>);
  out["query_params"] = list_json<J>(request.query_params, query_parameter_json<J>);
  out["body"] = body_json<J>(request.body);
  out["content_type"] = optional_json<J>(request.content_type);
  out["timestamp"] = format_time_json(request.timestamp);
  out["connection_info"] =
      request.connection_info ? connection_info_json<J>(*request.connection_info) : J(nullptr);
  return out;
}

template <class J>
J response_json(const Response& response) {
  using namespace json_detail;
  J out = J::object();
  out["status_code"] = response.status_code;
  out["status_text"] = response.status_text;
  out["headers"] = list_json<J>(response.headers, header_json<J>);
  out["cookies"] = list_json<J>(response.cookies, cookie_json<J>);
  out["body"] = body_json<J>(response.body);
  out["content_type"] = optional_json<J>(response.content_type);
  out["size_bytes"] = response.size_bytes;
  out["timing"] = timing_json<J>(response.timing);
  out["tls_info"] = response.tls_info ? tls_info_json<J>(*response.tls_info) : J(nullptr);
  return out;
}

template <class J>
J traffic_event_json(const TrafficEvent& event) {
  using namespace json_detail;
  J out = J::object();
  out["id"] = event.id.to_string();
  out["session_id"] = event.session_id.to_string();
  out["request"] = request_json<J>(event.request);
  out["response"] = event.response ? response_json<J>(*event.response) : J(nullptr);
  out["process_source"] = optional_json<J>(event.process_source);
  out["tags"] = list_json<J>(event.tags, tag_json<J>);
  out["notes"] = optional_json<J>(event.notes);
  out["errors"] = list_json<J>(event.errors, [](const std::string& text) { return J(text); });
  out["error_state"] = std::string(error_state_name(event.error_state));
  out["protocol"] = std::string(protocol_name(event.protocol));
  out["bookmarked"] = event.bookmarked;
  out["rules_matched"] = list_json<J>(event.rules_matched, [](const Uuid& id) { return J(id.to_string()); });
  out["rule_effects"] = list_json<J>(event.rule_effects, [](const std::string& text) { return J(text); });
  return out;
}

template <class J>
J traffic_event_list_json(const std::vector<TrafficEvent>& events) {
  return json_detail::list_json<J>(events, traffic_event_json<J>);
}

}  // namespace norvanta::storage
