#pragma once
// The composer's records and their JSON forms: the request being edited (`ComposerRequest` with
// its rows, body and authorization), saved requests, environments with their variables, and
// history entries.
//
// Writers are templated on the JSON type: `OrderedJson` keeps field order (the desktop channel and
// the stored text), `Json` sorts keys (the browser bridge). Every member is always written, an
// absent optional as null.
//
// Readers take a JSON value (command arguments) or stored text. A record is an object or an array
// of its fields in field order; keys that name no field are skipped; the first required field that
// is missing is named; nothing is filled in by default. Stored text is parsed strictly: one JSON
// value followed only by white space, and a key repeated within one object is refused.

#include "core/json_shape.hpp"
#include "core/json_text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::composer {

// One row of the query, header, cookie and form-field editors.
struct EditableKeyValue {
  std::string name;
  std::string value;
  bool enabled = true;
  bool operator==(const EditableKeyValue&) const = default;
};

// One part of a multipart body: a file part when both filename and content_base64 are present.
struct MultipartField {
  std::string name;
  std::string value;
  bool enabled = true;
  std::optional<std::string> filename;
  std::optional<std::string> content_base64;
  bool operator==(const MultipartField&) const = default;
};

namespace body {
struct None {
  bool operator==(const None&) const = default;
};
struct Json {
  std::string text;
  bool operator==(const Json&) const = default;
};
struct FormUrlEncoded {
  std::vector<EditableKeyValue> fields;
  bool operator==(const FormUrlEncoded&) const = default;
};
struct Multipart {
  std::vector<MultipartField> fields;
  bool operator==(const Multipart&) const = default;
};
struct RawText {
  std::string text;
  bool operator==(const RawText&) const = default;
};
struct Xml {
  std::string text;
  bool operator==(const Xml&) const = default;
};
struct Binary {
  std::string base64;  // not decoded until the request is prepared
  std::string content_type;
  bool operator==(const Binary&) const = default;
};
}  // namespace body

// The body in one of seven modes, tagged by "mode" in JSON; the variant index is the mode's index.
struct ComposerBody {
  std::variant<body::None, body::Json, body::FormUrlEncoded, body::Multipart, body::RawText, body::Xml, body::Binary>
      value;
  bool operator==(const ComposerBody&) const = default;
};

// "NONE", "JSON", "FORM_URL_ENCODED", "MULTIPART", "RAW_TEXT", "XML", "BINARY".
std::string_view body_mode_name(const ComposerBody& body);

enum class AuthMode : std::uint8_t { None, Bearer, Basic };
enum class ProxyMode : std::uint8_t { Direct, NorvantaProxy };

std::string_view auth_mode_name(AuthMode mode);    // "NONE", "BEARER", "BASIC"
std::string_view proxy_mode_name(ProxyMode mode);  // "DIRECT", "NORVANTA_PROXY"

// All three texts are kept whatever the mode; the mode alone decides which are used.
struct AuthConfig {
  AuthMode mode = AuthMode::None;
  std::optional<std::string> token;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const AuthConfig&) const = default;
};

struct ComposerRequest {
  Uuid id;
  std::string method;
  std::string url;  // may hold {{placeholders}}
  std::vector<EditableKeyValue> query_params;
  std::vector<EditableKeyValue> headers;
  std::vector<EditableKeyValue> cookies;
  ComposerBody body;
  AuthConfig auth;
  ProxyMode proxy_mode = ProxyMode::Direct;
  bool follow_redirects = true;
  std::uint64_t timeout_ms = 30000;
  std::optional<Uuid> environment_id;
  // Why the body of the recorded request this one was opened from is missing ("it was larger than
  // the 10 MiB capture limit"); none when nothing was left out. The snippets say so while the
  // body stays empty.
  std::optional<std::string> body_not_captured = std::nullopt;
  bool operator==(const ComposerRequest&) const = default;
};

// The request every producer (imports, an opened event) starts from: a fresh id, GET, no rows,
// no body, no authorization, direct, redirects followed, 30 s.
ComposerRequest new_composer_request();

struct SavedRequest {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  ComposerRequest request;
  Timestamp created;
  Timestamp updated;
  bool operator==(const SavedRequest&) const = default;
};

struct EnvironmentVariable {
  std::string name;
  std::string value;
  bool secret = false;  // for the interface only; substitution ignores it
  bool operator==(const EnvironmentVariable&) const = default;
};

struct Environment {
  Uuid id;
  std::string name;
  std::vector<EnvironmentVariable> variables;
  bool operator==(const Environment&) const = default;
};

// One finished send. Fields 3..6 are set with a response, `error` without one.
struct ComposerHistoryEntry {
  Uuid id;  // the send's execution id
  ComposerRequest request;  // as given to the send, placeholders not replaced
  std::optional<std::uint16_t> response_status;
  std::optional<std::string> response_status_text;
  std::optional<double> duration_ms;
  std::optional<std::uint64_t> response_size_bytes;
  std::optional<std::string> error;
  Timestamp timestamp;
};

// ---- Writers ----

template <class J>
J editable_key_value_json(const EditableKeyValue& row) {
  J out = J::object();
  out["name"] = row.name;
  out["value"] = row.value;
  out["enabled"] = row.enabled;
  return out;
}

template <class J>
J multipart_field_json(const MultipartField& field) {
  J out = J::object();
  out["name"] = field.name;
  out["value"] = field.value;
  out["enabled"] = field.enabled;
  out["filename"] = storage::json_detail::optional_json<J>(field.filename);
  out["content_base64"] = storage::json_detail::optional_json<J>(field.content_base64);
  return out;
}

template <class J>
J composer_body_json(const ComposerBody& body) {
  J out = J::object();
  out["mode"] = std::string(body_mode_name(body));
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, body::Json> || std::is_same_v<V, body::RawText> || std::is_same_v<V, body::Xml>) {
          out["text"] = variant.text;
        } else if constexpr (std::is_same_v<V, body::FormUrlEncoded>) {
          out["fields"] = storage::json_detail::list_json<J>(variant.fields, editable_key_value_json<J>);
        } else if constexpr (std::is_same_v<V, body::Multipart>) {
          out["fields"] = storage::json_detail::list_json<J>(variant.fields, multipart_field_json<J>);
        } else if constexpr (std::is_same_v<V, body::Binary>) {
          out["base64"] = variant.base64;
          out["content_type"] = variant.content_type;
        }
      },
      body.value);
  return out;
}

template <class J>
J auth_config_json(const AuthConfig& auth) {
  J out = J::object();
  out["mode"] = std::string(auth_mode_name(auth.mode));
  out["token"] = storage::json_detail::optional_json<J>(auth.token);
  out["username"] = storage::json_detail::optional_json<J>(auth.username);
  out["password"] = storage::json_detail::optional_json<J>(auth.password);
  return out;
}

template <class J>
J composer_request_json(const ComposerRequest& request) {
  J out = J::object();
  out["id"] = request.id.to_string();
  out["method"] = request.method;
  out["url"] = request.url;
  out["query_params"] = storage::json_detail::list_json<J>(request.query_params, editable_key_value_json<J>);
  out["headers"] = storage::json_detail::list_json<J>(request.headers, editable_key_value_json<J>);
  out["cookies"] = storage::json_detail::list_json<J>(request.cookies, editable_key_value_json<J>);
  out["body"] = composer_body_json<J>(request.body);
  out["auth"] = auth_config_json<J>(request.auth);
  out["proxy_mode"] = std::string(proxy_mode_name(request.proxy_mode));
  out["follow_redirects"] = request.follow_redirects;
  out["timeout_ms"] = request.timeout_ms;
  out["environment_id"] = request.environment_id ? J(request.environment_id->to_string()) : J(nullptr);
  out["body_not_captured"] = storage::json_detail::optional_json<J>(request.body_not_captured);
  return out;
}

template <class J>
J saved_request_json(const SavedRequest& saved) {
  J out = J::object();
  out["id"] = saved.id.to_string();
  out["name"] = saved.name;
  out["description"] = storage::json_detail::optional_json<J>(saved.description);
  J tags = J::array();
  for (const auto& tag : saved.tags) tags.push_back(tag);
  out["tags"] = std::move(tags);
  out["request"] = composer_request_json<J>(saved.request);
  out["created"] = format_time_json(saved.created);
  out["updated"] = format_time_json(saved.updated);
  return out;
}

template <class J>
J environment_variable_json(const EnvironmentVariable& variable) {
  J out = J::object();
  out["name"] = variable.name;
  out["value"] = variable.value;
  out["secret"] = variable.secret;
  return out;
}

template <class J>
J environment_json(const Environment& environment) {
  J out = J::object();
  out["id"] = environment.id.to_string();
  out["name"] = environment.name;
  out["variables"] = storage::json_detail::list_json<J>(environment.variables, environment_variable_json<J>);
  return out;
}

template <class J>
J history_entry_json(const ComposerHistoryEntry& entry) {
  J out = J::object();
  out["id"] = entry.id.to_string();
  out["request"] = composer_request_json<J>(entry.request);
  out["response_status"] = entry.response_status ? J(*entry.response_status) : J(nullptr);
  out["response_status_text"] = storage::json_detail::optional_json<J>(entry.response_status_text);
  out["duration_ms"] = entry.duration_ms ? J(*entry.duration_ms) : J(nullptr);
  out["response_size_bytes"] = entry.response_size_bytes ? J(*entry.response_size_bytes) : J(nullptr);
  out["error"] = storage::json_detail::optional_json<J>(entry.error);
  out["timestamp"] = format_time_json(entry.timestamp);
  return out;
}

// Compact stored text in field order.
std::string write_composer_request_json(const ComposerRequest& request);
std::string environment_variables_json_text(const std::vector<EnvironmentVariable>& variables);
std::string string_list_json_text(const std::vector<std::string>& items);

// ---- Readers ----

template <class T>
using ReadResult = std::expected<T, std::string>;

ReadResult<ComposerRequest> deserialize_composer_request(const Json& value);
ReadResult<SavedRequest> deserialize_saved_request(const Json& value);
ReadResult<Environment> deserialize_environment(const Json& value);
ReadResult<std::vector<EnvironmentVariable>> deserialize_environment_variables(const Json& value);

// The shapes these readers take (core/json_shape.hpp), with their refusal texts, so that a request
// body is read against them and ends at the first element they refuse. Their lists (rows, form
// fields, tags, variables) are bounded there: a body holding a longer one is refused while it is
// read, by the list's key. The readers themselves take any length, as stored records were never
// bounded.
JsonShape composer_request_shape();
JsonShape saved_request_shape();
JsonShape environment_shape();

// Stored text: strict parse (no repeated key, only white space after the value), then the reader.
ReadResult<Json> parse_stored_json(std::string_view text);
ReadResult<ComposerRequest> composer_request_from_json(std::string_view text);
ReadResult<std::vector<EnvironmentVariable>> environment_variables_from_json(std::string_view text);
// One JSON array of strings.
ReadResult<std::vector<std::string>> string_list_from_json(std::string_view text);

}  // namespace norvanta::composer
