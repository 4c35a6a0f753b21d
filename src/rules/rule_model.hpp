#pragma once
// The rule record and its parts: a named, prioritised pairing of a condition
// group with an ordered list of actions, and the export envelope in which a
// whole rule set leaves and comes back. Plain values: copies are deep, nothing
// refers to shared state. Enumerations and variants are declared in the order
// of their tokens (rule_json.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_model.hpp"

namespace norvanta::rules {

using storage::Header;

enum class MatchScope { Request, Response, Both };
enum class MatchLogic { MatchAll, MatchAny };
enum class ConditionOperator { Equals, NotEquals, Contains, NotContains, StartsWith, EndsWith, Regex };

enum class FieldKind {
  Url,
  Host,
  Path,
  Method,
  Scheme,
  Port,
  Status,
  RequestHeader,
  ResponseHeader,
  QueryParameter,
  RequestBody,
  ResponseBody,
  ContentType,
};

// True for the three fields that name a header or parameter.
constexpr bool field_has_name(FieldKind kind) {
  return kind == FieldKind::RequestHeader || kind == FieldKind::ResponseHeader || kind == FieldKind::QueryParameter;
}

struct ConditionField {
  FieldKind kind = FieldKind::Url;
  std::string name;  // only for the fields with a name; empty otherwise
  bool operator==(const ConditionField&) const = default;
};

struct RuleCondition {
  ConditionField field;
  ConditionOperator op = ConditionOperator::Equals;
  std::string value;  // the compared text, or the pattern of REGEX
  bool case_insensitive = false;
  bool operator==(const RuleCondition&) const = default;
};

struct RuleConditionGroup {
  MatchLogic logic = MatchLogic::MatchAll;
  std::vector<RuleCondition> conditions;
  bool operator==(const RuleConditionGroup&) const = default;
};

struct HeaderOp {
  enum class Kind { Add, Replace, Delete } kind = Kind::Add;
  std::string name;
  std::string value;  // unused (empty) for Delete
  bool operator==(const HeaderOp&) const = default;
};

struct BodyReplacement {
  std::string content;
  std::optional<std::string> content_type;
  bool operator==(const BodyReplacement&) const = default;
};

struct MockResponseSpec {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  std::optional<std::string> content_type;
  bool operator==(const MockResponseSpec&) const = default;
};

namespace action {
struct Block {
  bool operator==(const Block&) const = default;
};
struct Redirect {
  std::string to;
  bool operator==(const Redirect&) const = default;
};
struct MockResponse {
  MockResponseSpec spec;
  bool operator==(const MockResponse&) const = default;
};
struct ModifyRequestHeaders {
  std::vector<HeaderOp> ops;
  bool operator==(const ModifyRequestHeaders&) const = default;
};
struct ModifyResponseHeaders {
  std::vector<HeaderOp> ops;
  bool operator==(const ModifyResponseHeaders&) const = default;
};
struct ModifyRequestBody {
  BodyReplacement replacement;
  bool operator==(const ModifyRequestBody&) const = default;
};
struct ModifyResponseBody {
  BodyReplacement replacement;
  bool operator==(const ModifyResponseBody&) const = default;
};
struct Delay {
  std::uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};
struct Throttle {
  std::uint64_t bytes_per_sec = 0;
  bool operator==(const Throttle&) const = default;
};
}  // namespace action

using RuleAction = std::variant<action::Block, action::Redirect, action::MockResponse, action::ModifyRequestHeaders,
                                action::ModifyResponseHeaders, action::ModifyRequestBody, action::ModifyResponseBody,
                                action::Delay, action::Throttle>;

struct Rule {
  Uuid id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  std::int32_t priority = 0;
  MatchScope match_scope = MatchScope::Both;
  RuleConditionGroup condition_group;
  std::vector<RuleAction> actions;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::uint64_t hit_count = 0;
  std::optional<Timestamp> last_matched_at;
  std::int64_t version = 1;
  bool operator==(const Rule&) const = default;
};

struct RuleSetExport {
  std::int64_t version = 1;
  std::vector<Rule> rules;
  bool operator==(const RuleSetExport&) const = default;
};

}  // namespace norvanta::rules
