#pragma once
// The JSON forms of the rule family: the rule record, its condition group and
// action list, and the rule-set export.
//
// Writing: one builder per record, templated on the JSON type, so that
// `OrderedJson` gives the declared key order (desktop road, stored columns,
// exported files) and `Json` the sorted keys of the bridge. Absent optional
// values are written as null; no key is ever left out.
//
// Reading: every record is read from a JSON value in its object form or its
// array form (fields in declared order; only defaulted fields may be left off
// the end). Unknown keys are ignored, tokens are matched exactly, integers must
// be written without fraction or exponent and lie in range, texts and booleans
// are never converted. The first fault ends the whole read with a message that
// names the field, token or type concerned. The stored column texts are read
// through `parse_strict_json`, which also refuses a key given twice in one
// object.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "core/json_shape.hpp"
#include "core/json_text.hpp"
#include "rules/rule_model.hpp"
#include "storage/traffic_json.hpp"

namespace norvanta::rules {

template <class T>
using JsonRead = std::expected<T, std::string>;

inline constexpr std::array<std::string_view, 3> kMatchScopeTokens{"REQUEST", "RESPONSE", "BOTH"};
inline constexpr std::array<std::string_view, 2> kMatchLogicTokens{"MATCH_ALL", "MATCH_ANY"};
inline constexpr std::array<std::string_view, 7> kOperatorTokens{
    "EQUALS", "NOT_EQUALS", "CONTAINS", "NOT_CONTAINS", "STARTS_WITH", "ENDS_WITH", "REGEX"};
inline constexpr std::array<std::string_view, 13> kFieldTokens{
    "URL",          "HOST",          "PATH",           "METHOD",          "SCHEME",
    "PORT",         "STATUS",        "REQUEST_HEADER", "RESPONSE_HEADER", "QUERY_PARAMETER",
    "REQUEST_BODY", "RESPONSE_BODY", "CONTENT_TYPE"};
inline constexpr std::array<std::string_view, 9> kActionTokens{"BLOCK",
                                                               "REDIRECT",
                                                               "MOCK_RESPONSE",
                                                               "MODIFY_REQUEST_HEADERS",
                                                               "MODIFY_RESPONSE_HEADERS",
                                                               "MODIFY_REQUEST_BODY",
                                                               "MODIFY_RESPONSE_BODY",
                                                               "DELAY",
                                                               "THROTTLE"};
inline constexpr std::array<std::string_view, 3> kHeaderOpTokens{"ADD", "REPLACE", "DELETE"};

inline std::string_view token(MatchScope v) { return kMatchScopeTokens[static_cast<std::size_t>(v)]; }
inline std::string_view token(MatchLogic v) { return kMatchLogicTokens[static_cast<std::size_t>(v)]; }
inline std::string_view token(ConditionOperator v) { return kOperatorTokens[static_cast<std::size_t>(v)]; }
inline std::string_view token(FieldKind v) { return kFieldTokens[static_cast<std::size_t>(v)]; }
inline std::string_view token(HeaderOp::Kind v) { return kHeaderOpTokens[static_cast<std::size_t>(v)]; }

// ---- writers ----

template <class J>
J optional_text_json(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

template <class J>
J condition_field_json(const ConditionField& field) {
  J out = J::object();
  out["field"] = token(field.kind);
  if (field_has_name(field.kind)) out["name"] = field.name;
  return out;
}

template <class J>
J condition_json(const RuleCondition& condition) {
  J out = J::object();
  out["field"] = condition_field_json<J>(condition.field);
  out["operator"] = token(condition.op);
  out["value"] = condition.value;
  out["case_insensitive"] = condition.case_insensitive;
  return out;
}

template <class J>
J condition_group_json(const RuleConditionGroup& group) {
  J out = J::object();
  out["logic"] = token(group.logic);
  J conditions = J::array();
  for (const auto& condition : group.conditions) conditions.push_back(condition_json<J>(condition));
  out["conditions"] = std::move(conditions);
  return out;
}

template <class J>
J header_op_json(const HeaderOp& op) {
  J out = J::object();
  out["op"] = token(op.kind);
  out["name"] = op.name;
  if (op.kind != HeaderOp::Kind::Delete) out["value"] = op.value;
  return out;
}

template <class J>
J header_ops_json(const std::vector<HeaderOp>& ops) {
  J out = J::array();
  for (const auto& op : ops) out.push_back(header_op_json<J>(op));
  return out;
}

template <class J>
J body_replacement_json(const BodyReplacement& replacement) {
  J out = J::object();
  out["content"] = replacement.content;
  out["content_type"] = optional_text_json<J>(replacement.content_type);
  return out;
}

template <class J>
J mock_spec_json(const MockResponseSpec& spec) {
  J out = J::object();
  out["status"] = spec.status;
  J headers = J::array();
  for (const auto& header : spec.headers) headers.push_back(storage::header_json<J>(header));
  out["headers"] = std::move(headers);
  out["body"] = spec.body;
  out["content_type"] = optional_text_json<J>(spec.content_type);
  return out;
}

template <class J>
J action_json(const RuleAction& rule_action) {
  J out = J::object();
  out["type"] = kActionTokens[rule_action.index()];
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Redirect>)
          out["to"] = a.to;
        else if constexpr (std::is_same_v<A, action::MockResponse>)
          out["spec"] = mock_spec_json<J>(a.spec);
        else if constexpr (std::is_same_v<A, action::ModifyRequestHeaders> ||
                           std::is_same_v<A, action::ModifyResponseHeaders>)
          out["ops"] = header_ops_json<J>(a.ops);
        else if constexpr (std::is_same_v<A, action::ModifyRequestBody> ||
                           std::is_same_v<A, action::ModifyResponseBody>)
          out["replacement"] = body_replacement_json<J>(a.replacement);
        else if constexpr (std::is_same_v<A, action::Delay>)
          out["ms"] = a.ms;
        else if constexpr (std::is_same_v<A, action::Throttle>)
          out["bytes_per_sec"] = a.bytes_per_sec;
      },
      rule_action);
  return out;
}

template <class J>
J actions_json(const std::vector<RuleAction>& actions) {
  J out = J::array();
  for (const auto& a : actions) out.push_back(action_json<J>(a));
  return out;
}

template <class J>
J rule_json(const Rule& rule) {
  J out = J::object();
  out["id"] = rule.id.to_string();
  out["name"] = rule.name;
  out["description"] = optional_text_json<J>(rule.description);
  out["enabled"] = rule.enabled;
  out["priority"] = rule.priority;
  out["match_scope"] = token(rule.match_scope);
  out["condition_group"] = condition_group_json<J>(rule.condition_group);
  out["actions"] = actions_json<J>(rule.actions);
  out["created_at"] = format_time_json(rule.created_at);
  out["updated_at"] = format_time_json(rule.updated_at);
  out["hit_count"] = rule.hit_count;
  out["last_matched_at"] = rule.last_matched_at ? J(format_time_json(*rule.last_matched_at)) : J(nullptr);
  out["version"] = rule.version;
  return out;
}

template <class J>
J rules_json(const std::vector<Rule>& rules) {
  J out = J::array();
  for (const auto& rule : rules) out.push_back(rule_json<J>(rule));
  return out;
}

template <class J>
J rule_set_export_json(const RuleSetExport& set) {
  J out = J::object();
  out["version"] = set.version;
  out["rules"] = rules_json<J>(set.rules);
  return out;
}

// Compact texts in declared key order, as stored in the rules table's JSON
// columns.
std::string condition_group_text(const RuleConditionGroup& group);
std::string actions_text(const std::vector<RuleAction>& actions);

// ---- readers ----

JsonRead<Rule> read_rule(const Json& value);
JsonRead<RuleSetExport> read_rule_set_export(const Json& value);
JsonRead<RuleConditionGroup> read_condition_group(const Json& value);
JsonRead<std::vector<RuleAction>> read_actions(const Json& value);
JsonRead<std::vector<Header>> read_headers(const Json& value);
JsonRead<std::string> read_text(const Json& value);
// An integer written without fraction or exponent, from 0 to `max`; `name` is
// the expected type in the refusal ("u16", "u64").
JsonRead<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name);

// ---- shapes ----

// What the readers above take (core/json_shape.hpp), with their own refusal texts, so that a
// request body is read against them and ends at the first element they refuse.
JsonShape rule_shape();
JsonShape rule_set_export_shape();
// The parts that the family's other readers are made of: a text, an integer from 0 to `max`
// (`name` as in `read_unsigned`), a list of headers (at most `kMaxListEntries`, refused past that
// by its `key`), and a record read in the manner described above, an array longer than its fields
// refused as "invalid length {L}, expected fewer elements in array".
JsonShape text_shape();
JsonShape unsigned_shape(std::uint64_t max, std::string_view name);
JsonShape headers_shape(std::string key);
JsonShape record_shape(std::string_view record, std::vector<JsonMemberShape> fields);

// Reads `value` with `reader` into `slot`; the reader's message on failure.
template <class T, class Reader>
JsonRead<void> read_into(T& slot, const Json& value, Reader&& reader) {
  auto read = reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// One JSON value from text with nothing but white space after it; a key given
// twice in one object is refused. Parse errors carry the line and column.
JsonRead<Json> parse_strict_json(std::string_view text);

// The stored column texts.
JsonRead<RuleConditionGroup> read_condition_group_text(std::string_view text);
JsonRead<std::vector<RuleAction>> read_actions_text(std::string_view text);

// "invalid type: {what the value is}, expected {expected}"
std::string invalid_type_text(const Json& value, std::string_view expected);

}  // namespace norvanta::rules
