// Readers and the text writers of the composer's records.

#include "composer/model.hpp"

#include "core/debug_text.hpp"

#include <array>
#include <functional>
#include <limits>
#include <set>

namespace norvanta::composer {

namespace {

// How a refused value is named in a reading error.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + real_to_json_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

using Status = ReadResult<void>;

Status read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

Status read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_u64(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) return std::unexpected("invalid value: " + describe(value) + ", expected u64");
  return std::unexpected(invalid_type(value, "u64"));
}

Status read_uuid(const Json& value, Uuid& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a formatted UUID string"));
  auto parsed = Uuid::parse(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected("UUID parsing failed: " + debug_quoted(value.get_ref<const std::string&>()) +
                                      " is not a UUID");
  out = *parsed;
  return {};
}

Status read_optional_uuid(const Json& value, std::optional<Uuid>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  Uuid id;
  if (auto read = read_uuid(value, id); !read) return read;
  out = id;
  return {};
}

Status read_time(const Json& value, Timestamp& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "an RFC 3339 formatted date and time string"));
  auto parsed = parse_time(value.get_ref<const std::string&>());
  if (!parsed) return std::unexpected("input is not a valid RFC 3339 date and time: " +
                                      debug_quoted(value.get_ref<const std::string&>()));
  out = *parsed;
  return {};
}

template <class T, class F>
Status read_list(const Json& value, std::vector<T>& out, F&& read_element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto read = read_element(element, item); !read) return read;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// An enumeration: its name as a string, or an object holding that name as its one key with null.
template <class E, std::size_t N>
Status read_enum(const Json& value, E& out, const std::array<std::string_view, N>& names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    if (!value.begin().value().is_null()) return std::unexpected(invalid_type(value.begin().value(), "unit variant"));
    name = &value.begin().key();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (*name == names[i]) {
      out = static_cast<E>(i);
      return {};
    }
  }
  std::string listed;
  for (std::size_t i = 0; i < N; ++i) listed += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return std::unexpected("unknown variant `" + *name + "`, expected one of " + listed);
}

struct Field {
  std::string_view key;
  bool optional;
  std::function<Status(const Json&)> read;
};

// A record as an object (unknown keys skipped, the first missing required field named) or as an
// array of exactly its fields.
Status read_record(const Json& value, std::string_view record, const std::vector<Field>& fields) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (auto read = fields[i].read(it.value()); !read) return read;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) return std::unexpected(missing_field(fields[i].key));
    }
    return {};
  }
  if (value.is_array()) {
    const std::string expected = "struct " + std::string(record) + " with " + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " element" : " elements");
    if (value.size() != fields.size()) return std::unexpected(invalid_length(value.size(), expected));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto read = fields[i].read(value[i]); !read) return read;
    }
    return {};
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record)));
}

Status read_row(const Json& value, EditableKeyValue& row) {
  return read_record(value, "EditableKeyValue",
                     {{"name", false, [&](const Json& v) { return read_text(v, row.name); }},
                      {"value", false, [&](const Json& v) { return read_text(v, row.value); }},
                      {"enabled", false, [&](const Json& v) { return read_bool(v, row.enabled); }}});
}

Status read_rows(const Json& value, std::vector<EditableKeyValue>& rows) { return read_list(value, rows, read_row); }

Status read_multipart_field(const Json& value, MultipartField& field) {
  return read_record(value, "MultipartField",
                     {{"name", false, [&](const Json& v) { return read_text(v, field.name); }},
                      {"value", false, [&](const Json& v) { return read_text(v, field.value); }},
                      {"enabled", false, [&](const Json& v) { return read_bool(v, field.enabled); }},
                      {"filename", true, [&](const Json& v) { return read_optional_text(v, field.filename); }},
                      {"content_base64", true,
                       [&](const Json& v) { return read_optional_text(v, field.content_base64); }}});
}

constexpr std::array<std::string_view, 7> kBodyModes = {"NONE", "JSON", "FORM_URL_ENCODED", "MULTIPART",
                                                        "RAW_TEXT", "XML", "BINARY"};
constexpr std::array<std::string_view, 7> kBodyVariantNames = {"None", "Json", "FormUrlEncoded", "Multipart",
                                                               "RawText", "Xml", "Binary"};

// The variant's fields, read from a record view (object without "mode", or the array's tail).
Status read_body_fields(const Json& fields_value, std::size_t mode, ComposerBody& out) {
  const std::string record = "variant ComposerBody::" + std::string(kBodyVariantNames[mode]);
  auto text_variant = [&](auto variant) -> Status {
    auto status = read_record(fields_value, record, {{"text", false, [&](const Json& v) { return read_text(v, variant.text); }}});
    if (status) out.value = std::move(variant);
    return status;
  };
  switch (mode) {
    case 0: out.value = body::None{}; return {};
    case 1: return text_variant(body::Json{});
    case 4: return text_variant(body::RawText{});
    case 5: return text_variant(body::Xml{});
    case 2: {
      body::FormUrlEncoded form;
      auto status = read_record(fields_value, record, {{"fields", false, [&](const Json& v) { return read_rows(v, form.fields); }}});
      if (status) out.value = std::move(form);
      return status;
    }
    case 3: {
      body::Multipart multipart;
      auto status = read_record(fields_value, record, {{"fields", false, [&](const Json& v) {
                                                          return read_list(v, multipart.fields, read_multipart_field);
                                                        }}});
      if (status) out.value = std::move(multipart);
      return status;
    }
    default: {
      body::Binary binary;
      auto status = read_record(fields_value, record,
                                {{"base64", false, [&](const Json& v) { return read_text(v, binary.base64); }},
                                 {"content_type", false, [&](const Json& v) { return read_text(v, binary.content_type); }}});
      if (status) out.value = std::move(binary);
      return status;
    }
  }
}

Status read_mode(const Json& tag, std::size_t& mode) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  return read_enum(tag, mode, kBodyModes);
}

Status read_body(const Json& value, ComposerBody& out) {
  std::size_t mode = 0;
  if (value.is_object()) {
    auto tag = value.find("mode");
    if (tag == value.end()) return std::unexpected(missing_field("mode"));
    if (auto read = read_mode(*tag, mode); !read) return read;
    if (mode == 0) {
      out.value = body::None{};
      return {};
    }
    Json fields = value;
    fields.erase("mode");
    return read_body_fields(fields, mode, out);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(missing_field("mode"));
    if (auto read = read_mode(value[0], mode); !read) return read;
    Json fields = Json::array();
    for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(value[i]);
    if (mode == 0) {
      if (!fields.empty()) return std::unexpected(invalid_length(value.size(), "struct variant ComposerBody::None with 0 elements"));
      out.value = body::None{};
      return {};
    }
    return read_body_fields(fields, mode, out);
  }
  return std::unexpected(invalid_type(value, "internally tagged enum ComposerBody"));
}

Status read_auth(const Json& value, AuthConfig& auth) {
  return read_record(value, "AuthConfig",
                     {{"mode", false, [&](const Json& v) {
                         return read_enum(v, auth.mode, std::array<std::string_view, 3>{"NONE", "BEARER", "BASIC"});
                       }},
                      {"token", true, [&](const Json& v) { return read_optional_text(v, auth.token); }},
                      {"username", true, [&](const Json& v) { return read_optional_text(v, auth.username); }},
                      {"password", true, [&](const Json& v) { return read_optional_text(v, auth.password); }}});
}

Status read_request(const Json& value, ComposerRequest& r) {
  return read_record(
      value, "ComposerRequest",
      {{"id", false, [&](const Json& v) { return read_uuid(v, r.id); }},
       {"method", false, [&](const Json& v) { return read_text(v, r.method); }},
       {"url", false, [&](const Json& v) { return read_text(v, r.url); }},
       {"query_params", false, [&](const Json& v) { return read_rows(v, r.query_params); }},
       {"headers", false, [&](const Json& v) { return read_rows(v, r.headers); }},
       {"cookies", false, [&](const Json& v) { return read_rows(v, r.cookies); }},
       {"body", false, [&](const Json& v) { return read_body(v, r.body); }},
       {"auth", false, [&](const Json& v) { return read_auth(v, r.auth); }},
       {"proxy_mode", false,
        [&](const Json& v) { return read_enum(v, r.proxy_mode, std::array<std::string_view, 2>{"DIRECT", "NORVANTA_PROXY"}); }},
       {"follow_redirects", false, [&](const Json& v) { return read_bool(v, r.follow_redirects); }},
       {"timeout_ms", false, [&](const Json& v) { return read_u64(v, r.timeout_ms); }},
       {"environment_id", true, [&](const Json& v) { return read_optional_uuid(v, r.environment_id); }},
       {"body_not_captured", true, [&](const Json& v) { return read_optional_text(v, r.body_not_captured); }}});
}

Status read_variable(const Json& value, EnvironmentVariable& variable) {
  return read_record(value, "EnvironmentVariable",
                     {{"name", false, [&](const Json& v) { return read_text(v, variable.name); }},
                      {"value", false, [&](const Json& v) { return read_text(v, variable.value); }},
                      {"secret", false, [&](const Json& v) { return read_bool(v, variable.secret); }}});
}

// ---- Shapes: what each reader above takes, with its refusals, for reading a request body ----

using Kind = JsonShape::Kind;

// A shape whose refusals are those of `read` (which fills a T).
template <class T, class Read>
JsonShape shape_read_by(Kind kind, Read read, std::uint64_t max = 0) {
  JsonShape shape = JsonShape::of(kind, max);
  shape.refusal = [read](const Json& value) -> std::optional<std::string> {
    T out{};
    auto status = read(value, out);
    if (status) return std::nullopt;
    return std::move(status.error());
  };
  return shape;
}

JsonShape text_shape() { return shape_read_by<std::string>(Kind::String, read_text); }
JsonShape optional_text_shape() {
  JsonShape shape = text_shape();
  shape.nullable = true;
  return shape;
}
JsonShape bool_shape() { return shape_read_by<bool>(Kind::Boolean, read_bool); }
JsonShape u64_shape() {
  return shape_read_by<std::uint64_t>(Kind::Unsigned, read_u64, std::numeric_limits<std::uint64_t>::max());
}
// Identifiers and times are texts first: a text that does not parse is the reader's to refuse.
JsonShape uuid_shape() { return shape_read_by<Uuid>(Kind::String, read_uuid); }
JsonShape optional_uuid_shape() {
  JsonShape shape = uuid_shape();
  shape.nullable = true;
  return shape;
}
JsonShape time_shape() { return shape_read_by<Timestamp>(Kind::String, read_time); }

template <std::size_t N>
JsonShape enum_shape(const std::array<std::string_view, N>& names) {
  JsonShape shape = JsonShape::of(Kind::Enum);
  shape.refusal = [names](const Json& value) -> std::optional<std::string> {
    std::size_t index = 0;
    auto status = read_enum(value, index, names);
    if (status) return std::nullopt;
    return std::move(status.error());
  };
  return shape;
}

// A list inside a record, named by its key for the refusal past its limit of entries.
JsonShape list_shape(JsonShape element, std::string key) {
  JsonShape shape = JsonShape::bounded_list_of(std::move(element), std::move(key));
  shape.refusal = [](const Json& value) -> std::optional<std::string> {
    if (value.is_array()) return std::nullopt;
    return invalid_type(value, "a sequence");
  };
  return shape;
}

std::string elements_text(std::string_view record, std::size_t count) {
  return "struct " + std::string(record) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// As read_record reads it: the fields in order, refused whole where it is neither object nor array.
JsonShape record_shape(std::string_view record, std::vector<JsonMemberShape> fields) {
  const std::size_t count = fields.size();
  JsonShape shape = JsonShape::record_of(std::move(fields), [name = std::string(record), count](std::size_t length) {
    return invalid_length(length, elements_text(name, count));
  });
  shape.refusal = [name = std::string(record)](const Json& value) -> std::optional<std::string> {
    if (value.is_array() || value.is_object()) return std::nullopt;
    return invalid_type(value, "struct " + name);
  };
  return shape;
}

JsonShape row_shape() {
  return record_shape("EditableKeyValue", {{"name", text_shape()}, {"value", text_shape()}, {"enabled", bool_shape()}});
}

JsonShape multipart_field_shape() {
  return record_shape("MultipartField", {{"name", text_shape()},
                                         {"value", text_shape()},
                                         {"enabled", bool_shape()},
                                         {"filename", optional_text_shape()},
                                         {"content_base64", optional_text_shape()}});
}

// The variant's fields after its tag; its array form counts the tag in the full length, and
// the variant without fields names that full length.
JsonShape body_variant_shape(std::size_t mode, std::vector<JsonMemberShape> fields) {
  JsonShape shape = record_shape("variant ComposerBody::" + std::string(kBodyVariantNames[mode]), std::move(fields));
  const std::string expected = mode == 0 ? "struct variant ComposerBody::None with 0 elements"
                                         : elements_text("variant ComposerBody::" + std::string(kBodyVariantNames[mode]),
                                                         shape.fields->size());
  shape.too_long = [expected, mode](std::size_t length) {
    return invalid_length(mode == 0 ? length : length - 1, expected);
  };
  return shape;
}

JsonShape body_shape() {
  JsonShape shape = JsonShape::of(Kind::Union);
  shape.tag_key = "mode";
  shape.tag = std::make_shared<const JsonShape>(shape_read_by<std::size_t>(Kind::String, read_mode));
  auto variants = std::make_shared<std::vector<std::pair<std::string, JsonShape>>>();
  const std::vector<std::vector<JsonMemberShape>> fields = {
      {},
      {{"text", text_shape()}},
      {{"fields", list_shape(row_shape(), "fields")}},
      {{"fields", list_shape(multipart_field_shape(), "fields")}},
      {{"text", text_shape()}},
      {{"text", text_shape()}},
      {{"base64", text_shape()}, {"content_type", text_shape()}},
  };
  for (std::size_t mode = 0; mode < kBodyModes.size(); ++mode)
    variants->emplace_back(std::string(kBodyModes[mode]), body_variant_shape(mode, fields[mode]));
  shape.variants = std::move(variants);
  shape.refusal = [](const Json& value) -> std::optional<std::string> {
    if (value.is_array() || value.is_object()) return std::nullopt;
    return invalid_type(value, "internally tagged enum ComposerBody");
  };
  return shape;
}

JsonShape auth_shape() {
  return record_shape("AuthConfig", {{"mode", enum_shape(std::array<std::string_view, 3>{"NONE", "BEARER", "BASIC"})},
                                     {"token", optional_text_shape()},
                                     {"username", optional_text_shape()},
                                     {"password", optional_text_shape()}});
}

JsonShape variable_shape() {
  return record_shape("EnvironmentVariable", {{"name", text_shape()}, {"value", text_shape()}, {"secret", bool_shape()}});
}

template <class T>
ReadResult<T> finish(Status status, T value) {
  if (!status) return std::unexpected(std::move(status.error()));
  return value;
}

}  // namespace

std::string_view body_mode_name(const ComposerBody& body) { return kBodyModes[body.value.index()]; }

std::string_view auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::Bearer: return "BEARER";
    case AuthMode::Basic: return "BASIC";
    default: return "NONE";
  }
}

std::string_view proxy_mode_name(ProxyMode mode) {
  return mode == ProxyMode::NorvantaProxy ? "NORVANTA_PROXY" : "DIRECT";
}

ComposerRequest new_composer_request() {
  ComposerRequest request;
  request.id = Uuid::random_v4();
  request.method = "GET";
  return request;
}

std::string write_composer_request_json(const ComposerRequest& request) {
  return to_json_text(composer_request_json<OrderedJson>(request));
}

std::string environment_variables_json_text(const std::vector<EnvironmentVariable>& variables) {
  return to_json_text(storage::json_detail::list_json<OrderedJson>(variables, environment_variable_json<OrderedJson>));
}

std::string string_list_json_text(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item);
  return to_json_text(list);
}

ReadResult<ComposerRequest> deserialize_composer_request(const Json& value) {
  ComposerRequest request;
  auto status = read_request(value, request);
  return finish(std::move(status), std::move(request));
}

ReadResult<SavedRequest> deserialize_saved_request(const Json& value) {
  SavedRequest saved;
  auto status = read_record(
      value, "SavedRequest",
      {{"id", false, [&](const Json& v) { return read_uuid(v, saved.id); }},
       {"name", false, [&](const Json& v) { return read_text(v, saved.name); }},
       {"description", true, [&](const Json& v) { return read_optional_text(v, saved.description); }},
       {"tags", false, [&](const Json& v) { return read_list(v, saved.tags, read_text); }},
       {"request", false, [&](const Json& v) { return read_request(v, saved.request); }},
       {"created", false, [&](const Json& v) { return read_time(v, saved.created); }},
       {"updated", false, [&](const Json& v) { return read_time(v, saved.updated); }}});
  return finish(std::move(status), std::move(saved));
}

ReadResult<Environment> deserialize_environment(const Json& value) {
  Environment environment;
  auto status = read_record(value, "Environment",
                            {{"id", false, [&](const Json& v) { return read_uuid(v, environment.id); }},
                             {"name", false, [&](const Json& v) { return read_text(v, environment.name); }},
                             {"variables", false,
                              [&](const Json& v) { return read_list(v, environment.variables, read_variable); }}});
  return finish(std::move(status), std::move(environment));
}

ReadResult<std::vector<EnvironmentVariable>> deserialize_environment_variables(const Json& value) {
  std::vector<EnvironmentVariable> variables;
  auto status = read_list(value, variables, read_variable);
  return finish(std::move(status), std::move(variables));
}

JsonShape composer_request_shape() {
  return record_shape("ComposerRequest",
                      {{"id", uuid_shape()},
                       {"method", text_shape()},
                       {"url", text_shape()},
                       {"query_params", list_shape(row_shape(), "query_params")},
                       {"headers", list_shape(row_shape(), "headers")},
                       {"cookies", list_shape(row_shape(), "cookies")},
                       {"body", body_shape()},
                       {"auth", auth_shape()},
                       {"proxy_mode", enum_shape(std::array<std::string_view, 2>{"DIRECT", "NORVANTA_PROXY"})},
                       {"follow_redirects", bool_shape()},
                       {"timeout_ms", u64_shape()},
                       {"environment_id", optional_uuid_shape()},
                       {"body_not_captured", optional_text_shape()}});
}

JsonShape saved_request_shape() {
  return record_shape("SavedRequest", {{"id", uuid_shape()},
                                       {"name", text_shape()},
                                       {"description", optional_text_shape()},
                                       {"tags", list_shape(text_shape(), "tags")},
                                       {"request", composer_request_shape()},
                                       {"created", time_shape()},
                                       {"updated", time_shape()}});
}

JsonShape environment_shape() {
  return record_shape("Environment", {{"id", uuid_shape()},
                                      {"name", text_shape()},
                                      {"variables", list_shape(variable_shape(), "variables")}});
}

ReadResult<Json> parse_stored_json(std::string_view text) {
  // The parser keeps the last of a repeated key; the callback notices the repetition first.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto notice = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
    else if (event == Json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    else if (event == Json::parse_event_t::key && !open_objects.empty() && !repeated) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = parsed.get<std::string>();
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), notice);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

ReadResult<ComposerRequest> composer_request_from_json(std::string_view text) {
  auto value = parse_stored_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return deserialize_composer_request(*value);
}

ReadResult<std::vector<EnvironmentVariable>> environment_variables_from_json(std::string_view text) {
  auto value = parse_stored_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return deserialize_environment_variables(*value);
}

ReadResult<std::vector<std::string>> string_list_from_json(std::string_view text) {
  auto value = parse_stored_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<std::string> items;
  auto status = read_list(*value, items, read_text);
  return finish(std::move(status), std::move(items));
}

}  // namespace norvanta::composer
