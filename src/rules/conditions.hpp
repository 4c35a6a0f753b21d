#pragma once
// Whether a rule's condition group holds for one exchange, with one sentence
// per condition saying why. Pure functions: a condition that cannot be decided
// (its part of the exchange is missing, or its pattern did not compile) is
// false.
//
// Patterns are RE2 (linear time, bounded memory): compiled once per
// installation of a rule list and shared read-only by every connection.

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_model.hpp"

namespace norvanta::rules {

// The view of one exchange that rules are evaluated against.
struct RuleContext {
  std::string method;
  std::string url;
  std::string scheme;
  std::string host;
  std::string path;
  std::vector<Header> request_headers;
  std::vector<storage::QueryParameter> query_params;
  std::optional<std::vector<Header>> response_headers;  // none in the request phase
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<std::string> request_body;  // bytes
  std::optional<std::string> response_body;
  std::optional<std::uint16_t> status;
  std::uint16_t port = 0;
};

using CompiledPattern = std::shared_ptr<const re2::RE2>;

// A pattern compiled with the engine's default settings (case-sensitive, UTF-8)
// under the memory cap; on failure the engine's error text.
std::expected<CompiledPattern, std::string> compile_pattern(const std::string& pattern);

// One entry per condition: the compiled pattern of a REGEX condition that
// compiles, else none.
std::vector<CompiledPattern> compile_conditions(const std::vector<RuleCondition>& conditions);

// "URL", "Host", ..., 'Request header "{name}"', ...
std::string condition_field_label(const ConditionField& field);

bool apply_operator(ConditionOperator op, std::string_view actual, std::string_view expected, const re2::RE2* pattern);

struct ConditionResult {
  std::string explanation;
  bool matched = false;
};

ConditionResult evaluate_condition(const RuleCondition& condition, const RuleContext& context, const re2::RE2* pattern);

// Short-circuit evaluation (the engine); an empty group never matches.
bool evaluate_group(const RuleConditionGroup& group, const RuleContext& context,
                    const std::vector<CompiledPattern>& patterns);

struct GroupResult {
  std::vector<ConditionResult> results;  // one per condition, in order
  bool matched = false;
};
// Every condition evaluated (rule testing).
GroupResult evaluate_group_all(const RuleConditionGroup& group, const RuleContext& context,
                               const std::vector<CompiledPattern>& patterns);

// The value of the first header of this name (ASCII case ignored), or none.
std::optional<std::string> first_header_value(const std::vector<Header>& headers, std::string_view name);

}  // namespace norvanta::rules
