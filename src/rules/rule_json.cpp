#include "rules/rule_json.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <span>

#include "core/debug_text.hpp"

namespace norvanta::rules {
namespace {

using Fail = std::unexpected<std::string>;

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

template <std::size_t N>
std::string unknown_variant(std::string_view text, const std::array<std::string_view, N>& tokens) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", tokens[i]);
  return fmt::format("unknown variant {}, expected one of {}", debug_quoted(text), list);
}

// ---- scalars ----

JsonRead<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return Fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace

// A value built in code may hold a non-negative integer as signed; parsed text
// holds it unsigned.
JsonRead<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  const bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  if (!value.is_number_integer()) return Fail(invalid_type_text(value, name));
  auto v = value.get<std::uint64_t>();
  if (negative || v > max) return Fail(fmt::format("invalid value: {}, expected {}", describe(value), name));
  return v;
}

namespace {

JsonRead<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
  bool in_range = false;
  std::int64_t v = 0;
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    auto u = value.get<std::uint64_t>();
    in_range = u <= static_cast<std::uint64_t>(max);
    v = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    v = value.get<std::int64_t>();
    in_range = v >= min && v <= max;
  } else {
    return Fail(invalid_type_text(value, name));
  }
  if (!in_range) return Fail(fmt::format("invalid value: {}, expected {}", describe(value), name));
  return v;
}

JsonRead<Timestamp> read_time(const Json& value) {
  if (!value.is_string()) return Fail(invalid_type_text(value, "an RFC 3339 date and time"));
  auto parsed = parse_time(value.get_ref<const std::string&>());
  if (!parsed) return Fail(fmt::format("invalid value: {}, expected an RFC 3339 date and time", describe(value)));
  return *parsed;
}

JsonRead<Uuid> read_uuid(const Json& value) {
  if (!value.is_string()) return Fail(invalid_type_text(value, "a UUID string"));
  auto parsed = Uuid::parse(value.get_ref<const std::string&>());
  if (!parsed) return Fail(fmt::format("invalid value: {}, expected a UUID", describe(value)));
  return *parsed;
}

// A plain enumeration: the token text, or {"TOKEN": null}.
template <class E, std::size_t N>
JsonRead<E> read_enum(const Json& value, const std::array<std::string_view, N>& tokens, std::string_view name) {
  std::string text;
  if (value.is_object()) {
    if (value.size() != 1) return Fail(fmt::format("invalid type: map, expected unit variant of enum {}", name));
    if (!value.begin().value().is_null()) {
      return Fail(fmt::format("invalid type: {}, expected unit variant", describe(value.begin().value())));
    }
    text = value.begin().key();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return Fail(invalid_type_text(value, fmt::format("enum {}", name)));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (text == tokens[i]) return static_cast<E>(i);
  }
  return Fail(unknown_variant(text, tokens));
}

// A tag of a tagged record: one of the tokens as text (or, where `allow_index`,
// its index).
template <std::size_t N>
JsonRead<std::size_t> read_tag(const Json& value, const std::array<std::string_view, N>& tokens, bool allow_index) {
  if (allow_index && (value.is_number_unsigned() || value.is_number_integer())) {
    auto index = read_unsigned(value, N - 1, fmt::format("variant index 0 <= i < {}", N));
    if (!index) return Fail(index.error());
    return static_cast<std::size_t>(*index);
  }
  if (!value.is_string()) return Fail(invalid_type_text(value, "a variant identifier"));
  const auto& s = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (s == tokens[i]) return i;
  }
  return Fail(unknown_variant(s, tokens));
}

template <class T>
JsonRead<std::vector<T>> read_list(const Json& value, const std::function<JsonRead<T>(const Json&)>& element) {
  if (!value.is_array()) return Fail(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto read = element(item);
    if (!read) return Fail(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// ---- records ----

enum class Presence { Required, Optional, Defaulted };
struct FieldSpec {
  std::string_view key;
  Presence presence;
};
using FieldFill = std::function<JsonRead<void>(std::size_t field, const Json& value)>;

// Reads a record in its object form (known keys fill their fields, others are
// ignored) or its array form (fields in order; only defaulted fields may be
// missing at the end).
JsonRead<void> read_record(const Json& value, std::string_view record, std::span<const FieldSpec> fields,
                           const FieldFill& fill) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (auto filled = fill(i, it.value()); !filled) return filled;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) return Fail(missing_field(fields[i].key));
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return Fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        if (auto filled = fill(i, value[i]); !filled) return filled;
      } else if (fields[i].presence != Presence::Defaulted) {
        return Fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
      }
    }
    return {};
  }
  return Fail(invalid_type_text(value, fmt::format("struct {}", record)));
}

// Splits a tagged record into its tag value and the rest: the other members
// (object form) or the other elements (array form).
JsonRead<std::pair<Json, Json>> split_tagged(const Json& value, std::string_view tag_key, std::string_view record) {
  if (value.is_object()) {
    Json tag;
    bool found = false;
    Json rest = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == tag_key) {
        found = true;
        tag = it.value();
      } else {
        rest[it.key()] = it.value();
      }
    }
    if (!found) return Fail(missing_field(tag_key));
    return std::pair{std::move(tag), std::move(rest)};
  }
  if (value.is_array()) {
    if (value.empty()) return Fail(fmt::format("invalid length 0, expected tagged {}", record));
    Json rest = Json::array();
    for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    return std::pair{value[0], std::move(rest)};
  }
  return Fail(invalid_type_text(value, fmt::format("struct {}", record)));
}

// The fields of a variant from what `split_tagged` set aside: in the array form
// the count is exact.
JsonRead<void> read_variant_fields(const Json& rest, std::string_view record, std::span<const FieldSpec> fields,
                                   const FieldFill& fill) {
  if (rest.is_array() && rest.size() > fields.size()) {
    return Fail(fmt::format("invalid length {}, expected {} fields of {}", rest.size(), fields.size(), record));
  }
  if (fields.empty()) return {};
  return read_record(rest, record, fields, fill);
}

JsonRead<std::optional<std::string>> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

JsonRead<Header> read_header(const Json& value) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"name", Presence::Required}, {"value", Presence::Required}}};
  Header header;
  auto read = read_record(value, "Header", kFields, [&](std::size_t i, const Json& v) {
    return i == 0 ? read_into(header.name, v, read_text) : read_into(header.value, v, read_text);
  });
  if (!read) return Fail(read.error());
  return header;
}

JsonRead<ConditionField> read_condition_field(const Json& value) {
  auto split = split_tagged(value, "field", "ConditionField");
  if (!split) return Fail(split.error());
  auto kind = read_tag(split->first, kFieldTokens, false);
  if (!kind) return Fail(kind.error());
  ConditionField field{static_cast<FieldKind>(*kind), {}};
  if (!field_has_name(field.kind)) {
    if (split->second.is_array() && !split->second.empty()) {
      return Fail(
          fmt::format("invalid length {}, expected unit variant {}", split->second.size() + 1, token(field.kind)));
    }
    return field;
  }
  static constexpr std::array<FieldSpec, 1> kFields{{{"name", Presence::Required}}};
  auto read = read_variant_fields(split->second, "ConditionField", kFields,
                                  [&](std::size_t, const Json& v) { return read_into(field.name, v, read_text); });
  if (!read) return Fail(read.error());
  return field;
}

JsonRead<RuleCondition> read_condition(const Json& value) {
  static constexpr std::array<FieldSpec, 4> kFields{{{"field", Presence::Required},
                                                     {"operator", Presence::Required},
                                                     {"value", Presence::Required},
                                                     {"case_insensitive", Presence::Defaulted}}};
  RuleCondition condition;
  auto read = read_record(value, "RuleCondition", kFields, [&](std::size_t i, const Json& v) -> JsonRead<void> {
    switch (i) {
      case 0:
        return read_into(condition.field, v, read_condition_field);
      case 1:
        return read_into(condition.op, v, [](const Json& j) {
          return read_enum<ConditionOperator>(j, kOperatorTokens, "ConditionOperator");
        });
      case 2:
        return read_into(condition.value, v, read_text);
      default:
        return read_into(condition.case_insensitive, v, read_bool);
    }
  });
  if (!read) return Fail(read.error());
  return condition;
}

JsonRead<HeaderOp> read_header_op(const Json& value) {
  auto split = split_tagged(value, "op", "HeaderOp");
  if (!split) return Fail(split.error());
  auto kind = read_tag(split->first, kHeaderOpTokens, true);
  if (!kind) return Fail(kind.error());
  HeaderOp op{static_cast<HeaderOp::Kind>(*kind), {}, {}};
  static constexpr std::array<FieldSpec, 2> kFields{{{"name", Presence::Required}, {"value", Presence::Required}}};
  const std::size_t count = op.kind == HeaderOp::Kind::Delete ? 1 : 2;
  auto read = read_variant_fields(
      split->second, "HeaderOp", std::span(kFields).first(count), [&](std::size_t i, const Json& v) {
        return i == 0 ? read_into(op.name, v, read_text) : read_into(op.value, v, read_text);
      });
  if (!read) return Fail(read.error());
  return op;
}

JsonRead<BodyReplacement> read_body_replacement(const Json& value) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"content", Presence::Required}, {"content_type", Presence::Optional}}};
  BodyReplacement replacement;
  auto read = read_record(value, "BodyReplacement", kFields, [&](std::size_t i, const Json& v) {
    return i == 0 ? read_into(replacement.content, v, read_text)
                  : read_into(replacement.content_type, v, read_optional_text);
  });
  if (!read) return Fail(read.error());
  return replacement;
}

JsonRead<MockResponseSpec> read_mock_spec(const Json& value) {
  static constexpr std::array<FieldSpec, 4> kFields{{{"status", Presence::Required},
                                                     {"headers", Presence::Defaulted},
                                                     {"body", Presence::Defaulted},
                                                     {"content_type", Presence::Optional}}};
  MockResponseSpec spec;
  // The array form has all four elements: the optional content type stands
  // last.
  if (value.is_array() && value.size() != kFields.size()) {
    return Fail(fmt::format("invalid length {}, expected struct MockResponseSpec with 4 elements", value.size()));
  }
  auto read = read_record(value, "MockResponseSpec", kFields, [&](std::size_t i, const Json& v) -> JsonRead<void> {
    switch (i) {
      case 0:
        return read_into(spec.status, v, [](const Json& j) -> JsonRead<std::uint16_t> {
          auto status = read_unsigned(j, 0xFFFF, "u16");
          if (!status) return Fail(status.error());
          return static_cast<std::uint16_t>(*status);
        });
      case 1:
        return read_into(spec.headers, v, read_headers);
      case 2:
        return read_into(spec.body, v, read_text);
      default:
        return read_into(spec.content_type, v, read_optional_text);
    }
  });
  if (!read) return Fail(read.error());
  return spec;
}

JsonRead<RuleAction> read_action(const Json& value) {
  auto split = split_tagged(value, "type", "RuleAction");
  if (!split) return Fail(split.error());
  auto kind = read_tag(split->first, kActionTokens, false);
  if (!kind) return Fail(kind.error());
  static constexpr std::array<std::string_view, 9> kFieldKeys{
      "", "to", "spec", "ops", "ops", "replacement", "replacement", "ms", "bytes_per_sec"};
  const Json& rest = split->second;
  if (*kind == 0) {
    if (rest.is_array() && !rest.empty()) {
      return Fail(fmt::format("invalid length {}, expected unit variant BLOCK", rest.size() + 1));
    }
    return RuleAction{action::Block{}};
  }
  const std::array<FieldSpec, 1> fields{{{kFieldKeys[*kind], Presence::Required}}};
  RuleAction out;
  auto read = read_variant_fields(rest, "RuleAction", fields, [&](std::size_t, const Json& v) -> JsonRead<void> {
    switch (*kind) {
      case 1: {
        action::Redirect a;
        if (auto r = read_into(a.to, v, read_text); !r) return r;
        out = a;
        return {};
      }
      case 2: {
        action::MockResponse a;
        if (auto r = read_into(a.spec, v, read_mock_spec); !r) return r;
        out = a;
        return {};
      }
      case 3:
      case 4: {
        std::vector<HeaderOp> ops;
        if (auto r = read_into(ops, v, [](const Json& j) { return read_list<HeaderOp>(j, read_header_op); }); !r)
          return r;
        if (*kind == 3)
          out = action::ModifyRequestHeaders{std::move(ops)};
        else
          out = action::ModifyResponseHeaders{std::move(ops)};
        return {};
      }
      case 5:
      case 6: {
        BodyReplacement replacement;
        if (auto r = read_into(replacement, v, read_body_replacement); !r) return r;
        if (*kind == 5)
          out = action::ModifyRequestBody{std::move(replacement)};
        else
          out = action::ModifyResponseBody{std::move(replacement)};
        return {};
      }
      default: {
        auto amount = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        if (!amount) return Fail(amount.error());
        if (*kind == 7)
          out = action::Delay{*amount};
        else
          out = action::Throttle{*amount};
        return {};
      }
    }
  });
  if (!read) return Fail(read.error());
  return out;
}


}  // namespace

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

JsonRead<std::string> read_text(const Json& value) {
  if (!value.is_string()) return Fail(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

JsonRead<std::vector<Header>> read_headers(const Json& value) { return read_list<Header>(value, read_header); }

JsonRead<RuleConditionGroup> read_condition_group(const Json& value) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"logic", Presence::Required}, {"conditions", Presence::Required}}};
  RuleConditionGroup group;
  auto read = read_record(value, "RuleConditionGroup", kFields, [&](std::size_t i, const Json& v) {
    if (i == 0) {
      return read_into(group.logic, v,
                       [](const Json& j) { return read_enum<MatchLogic>(j, kMatchLogicTokens, "MatchLogic"); });
    }
    return read_into(group.conditions, v, [](const Json& j) { return read_list<RuleCondition>(j, read_condition); });
  });
  if (!read) return Fail(read.error());
  return group;
}

JsonRead<std::vector<RuleAction>> read_actions(const Json& value) { return read_list<RuleAction>(value, read_action); }

JsonRead<Rule> read_rule(const Json& value) {
  static constexpr std::array<FieldSpec, 13> kFields{{{"id", Presence::Required},
                                                      {"name", Presence::Required},
                                                      {"description", Presence::Optional},
                                                      {"enabled", Presence::Required},
                                                      {"priority", Presence::Required},
                                                      {"match_scope", Presence::Required},
                                                      {"condition_group", Presence::Required},
                                                      {"actions", Presence::Required},
                                                      {"created_at", Presence::Required},
                                                      {"updated_at", Presence::Required},
                                                      {"hit_count", Presence::Defaulted},
                                                      {"last_matched_at", Presence::Defaulted},
                                                      {"version", Presence::Defaulted}}};
  Rule rule;
  auto read = read_record(value, "Rule", kFields, [&](std::size_t i, const Json& v) -> JsonRead<void> {
    switch (i) {
      case 0:
        return read_into(rule.id, v, read_uuid);
      case 1:
        return read_into(rule.name, v, read_text);
      case 2:
        return read_into(rule.description, v, read_optional_text);
      case 3:
        return read_into(rule.enabled, v, read_bool);
      case 4:
        return read_into(rule.priority, v, [](const Json& j) -> JsonRead<std::int32_t> {
          auto p =
              read_signed(j, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
          if (!p) return Fail(p.error());
          return static_cast<std::int32_t>(*p);
        });
      case 5:
        return read_into(rule.match_scope, v,
                         [](const Json& j) { return read_enum<MatchScope>(j, kMatchScopeTokens, "MatchScope"); });
      case 6:
        return read_into(rule.condition_group, v, read_condition_group);
      case 7:
        return read_into(rule.actions, v, read_actions);
      case 8:
        return read_into(rule.created_at, v, read_time);
      case 9:
        return read_into(rule.updated_at, v, read_time);
      case 10:
        return read_into(rule.hit_count, v, [](const Json& j) {
          return read_unsigned(j, std::numeric_limits<std::uint64_t>::max(), "u64");
        });
      case 11:
        if (v.is_null()) {
          rule.last_matched_at.reset();
          return {};
        }
        return read_into(rule.last_matched_at, v, read_time);
      default:
        return read_into(rule.version, v, [](const Json& j) {
          return read_signed(j, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                             "i64");
        });
    }
  });
  if (!read) return Fail(read.error());
  return rule;
}

JsonRead<RuleSetExport> read_rule_set_export(const Json& value) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"version", Presence::Required}, {"rules", Presence::Required}}};
  RuleSetExport set;
  auto read = read_record(value, "RuleSetExport", kFields, [&](std::size_t i, const Json& v) -> JsonRead<void> {
    if (i == 0) {
      return read_into(set.version, v, [](const Json& j) {
        return read_signed(j, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           "i64");
      });
    }
    return read_into(set.rules, v, [](const Json& j) { return read_list<Rule>(j, read_rule); });
  });
  if (!read) return Fail(read.error());
  return set;
}

// ---- shapes: what the readers above take, with their refusals, for reading a request body ----

namespace {

using Kind = JsonShape::Kind;

template <class Read>
JsonShape shape_read_by(Kind kind, Read read, std::uint64_t max = 0) {
  JsonShape shape = JsonShape::of(kind, max);
  shape.refusal = refusal_by(std::move(read));
  return shape;
}

JsonShape nullable(JsonShape shape) {
  shape.nullable = true;
  return shape;
}

// Any number: the reader judges its form and range.
JsonShape signed_shape(std::int64_t min, std::int64_t max, std::string_view name) {
  return shape_read_by(Kind::Real, [=, name = std::string(name)](const Json& v) { return read_signed(v, min, max, name); });
}

JsonShape bool_shape() { return shape_read_by(Kind::Boolean, read_bool); }
// Identifiers and times are texts first: a text that does not parse is the reader's to refuse.
JsonShape uuid_shape() { return shape_read_by(Kind::String, read_uuid); }
JsonShape time_shape() { return shape_read_by(Kind::String, read_time); }

template <class E, std::size_t N>
JsonShape enum_shape(const std::array<std::string_view, N>& tokens, std::string_view name) {
  return shape_read_by(Kind::Enum,
                       [tokens, name = std::string(name)](const Json& v) { return read_enum<E>(v, tokens, name); });
}

JsonShape list_shape(JsonShape element) {
  JsonShape shape = JsonShape::sequence_of(std::move(element));
  shape.refusal = [](const Json& value) -> std::optional<std::string> {
    if (value.is_array()) return std::nullopt;
    return invalid_type_text(value, "a sequence");
  };
  return shape;
}

// A record's refusal of what is neither object nor array.
std::function<std::optional<std::string>(const Json&)> struct_refusal(std::string_view record) {
  return [expected = fmt::format("struct {}", record)](const Json& value) -> std::optional<std::string> {
    if (value.is_array() || value.is_object()) return std::nullopt;
    return invalid_type_text(value, expected);
  };
}

// A record as read_record reads it, but for a length named as `too_long` says.
JsonShape counted_record_shape(std::string_view record, std::vector<JsonMemberShape> fields,
                               std::function<std::string(std::size_t)> too_long) {
  JsonShape shape = JsonShape::record_of(std::move(fields), std::move(too_long));
  shape.refusal = struct_refusal(record);
  return shape;
}

// A tagged record as split_tagged, read_tag and read_variant_fields read it: each token's fields
// after the tag (none for a unit variant).
template <std::size_t N>
JsonShape tagged_shape(std::string_view record, std::string_view tag_key, const std::array<std::string_view, N>& tokens,
                       bool allow_index, const std::array<std::vector<JsonMemberShape>, N>& fields) {
  JsonShape shape = JsonShape::of(Kind::Union);
  shape.refusal = struct_refusal(record);
  shape.tag_key = std::string(tag_key);
  shape.tag = std::make_shared<const JsonShape>(
      shape_read_by(Kind::String, [tokens, allow_index](const Json& v) { return read_tag(v, tokens, allow_index); }));
  shape.tag_index = allow_index;
  auto variants = std::make_shared<std::vector<std::pair<std::string, JsonShape>>>();
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t count = fields[i].size();
    std::function<std::string(std::size_t)> too_long = [count, name = std::string(record)](std::size_t length) {
      return fmt::format("invalid length {}, expected {} fields of {}", length - 1, count, name);
    };
    if (count == 0) {
      too_long = [token = std::string(tokens[i])](std::size_t length) {
        return fmt::format("invalid length {}, expected unit variant {}", length, token);
      };
    }
    variants->emplace_back(std::string(tokens[i]), counted_record_shape(record, fields[i], std::move(too_long)));
  }
  shape.variants = std::move(variants);
  return shape;
}

JsonShape condition_shape() {
  const std::vector<JsonMemberShape> named{{"name", text_shape()}};
  std::array<std::vector<JsonMemberShape>, kFieldTokens.size()> fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (field_has_name(static_cast<FieldKind>(i))) fields[i] = named;
  return record_shape("RuleCondition",
                      {{"field", tagged_shape("ConditionField", "field", kFieldTokens, false, fields)},
                       {"operator", enum_shape<ConditionOperator>(kOperatorTokens, "ConditionOperator")},
                       {"value", text_shape()},
                       {"case_insensitive", bool_shape()}});
}

JsonShape condition_group_shape() {
  return record_shape("RuleConditionGroup", {{"logic", enum_shape<MatchLogic>(kMatchLogicTokens, "MatchLogic")},
                                             {"conditions", list_shape(condition_shape())}});
}

JsonShape header_op_shape() {
  const JsonMemberShape name{"name", text_shape()};
  const JsonMemberShape value{"value", text_shape()};
  return tagged_shape("HeaderOp", "op", kHeaderOpTokens, true,
                      std::array<std::vector<JsonMemberShape>, 3>{{{name, value}, {name, value}, {name}}});
}

JsonShape body_replacement_shape() {
  return record_shape("BodyReplacement", {{"content", text_shape()}, {"content_type", nullable(text_shape())}});
}

JsonShape mock_spec_shape() {
  return counted_record_shape("MockResponseSpec",
                              {{"status", unsigned_shape(0xFFFF, "u16")},
                               {"headers", headers_shape("headers")},
                               {"body", text_shape()},
                               {"content_type", nullable(text_shape())}},
                              [](std::size_t length) {
                                return fmt::format("invalid length {}, expected struct MockResponseSpec with 4 elements",
                                                   length);
                              });
}

JsonShape action_shape() {
  const auto amount = [](std::string_view key) {
    return std::vector<JsonMemberShape>{{std::string(key), unsigned_shape(std::numeric_limits<std::uint64_t>::max(), "u64")}};
  };
  const std::vector<JsonMemberShape> ops{{"ops", list_shape(header_op_shape())}};
  const std::vector<JsonMemberShape> replacement{{"replacement", body_replacement_shape()}};
  return tagged_shape("RuleAction", "type", kActionTokens, false,
                      std::array<std::vector<JsonMemberShape>, kActionTokens.size()>{
                          {{}, {{"to", text_shape()}}, {{"spec", mock_spec_shape()}}, ops, ops, replacement, replacement,
                           amount("ms"), amount("bytes_per_sec")}});
}

}  // namespace

JsonShape text_shape() { return shape_read_by(Kind::String, read_text); }

JsonShape unsigned_shape(std::uint64_t max, std::string_view name) {
  return shape_read_by(Kind::Unsigned, [=, name = std::string(name)](const Json& v) { return read_unsigned(v, max, name); },
                       max);
}

JsonShape record_shape(std::string_view record, std::vector<JsonMemberShape> fields) {
  return counted_record_shape(record, std::move(fields), [](std::size_t length) {
    return fmt::format("invalid length {}, expected fewer elements in array", length);
  });
}

JsonShape headers_shape(std::string key) {
  JsonShape shape = list_shape(record_shape("Header", {{"name", text_shape()}, {"value", text_shape()}}));
  shape.bounded_list = std::move(key);
  return shape;
}

JsonShape rule_shape() {
  using i32 = std::numeric_limits<std::int32_t>;
  using i64 = std::numeric_limits<std::int64_t>;
  return record_shape("Rule", {{"id", uuid_shape()},
                               {"name", text_shape()},
                               {"description", nullable(text_shape())},
                               {"enabled", bool_shape()},
                               {"priority", signed_shape(i32::min(), i32::max(), "i32")},
                               {"match_scope", enum_shape<MatchScope>(kMatchScopeTokens, "MatchScope")},
                               {"condition_group", condition_group_shape()},
                               {"actions", list_shape(action_shape())},
                               {"created_at", time_shape()},
                               {"updated_at", time_shape()},
                               {"hit_count", unsigned_shape(std::numeric_limits<std::uint64_t>::max(), "u64")},
                               {"last_matched_at", nullable(time_shape())},
                               {"version", signed_shape(i64::min(), i64::max(), "i64")}});
}

JsonShape rule_set_export_shape() {
  using i64 = std::numeric_limits<std::int64_t>;
  return record_shape("RuleSetExport",
                      {{"version", signed_shape(i64::min(), i64::max(), "i64")}, {"rules", list_shape(rule_shape())}});
}

std::string condition_group_text(const RuleConditionGroup& group) {
  return to_json_text(condition_group_json<OrderedJson>(group));
}

std::string actions_text(const std::vector<RuleAction>& actions) {
  return to_json_text(actions_json<OrderedJson>(actions));
}

}  // namespace norvanta::rules
