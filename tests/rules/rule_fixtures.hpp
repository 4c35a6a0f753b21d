#pragma once
// Small rules for the rules tests: one condition, one or more actions, fixed
// times.

#include <initializer_list>
#include <string>

#include "rules/rule_model.hpp"

namespace norvanta::rules::testing {

inline RuleCondition condition(FieldKind kind, ConditionOperator op, std::string value, std::string name = {},
                               bool case_insensitive = false) {
  return RuleCondition{ConditionField{kind, std::move(name)}, op, std::move(value), case_insensitive};
}

inline Rule make_rule(std::string name, std::vector<RuleCondition> conditions, std::vector<RuleAction> actions,
                      std::int32_t priority = 0, MatchScope scope = MatchScope::Both) {
  Rule rule;
  rule.id = Uuid::random_v4();
  rule.name = std::move(name);
  rule.priority = priority;
  rule.match_scope = scope;
  rule.condition_group = RuleConditionGroup{MatchLogic::MatchAll, std::move(conditions)};
  rule.actions = std::move(actions);
  rule.created_at = *parse_time("2025-03-01T08:30:00Z");
  rule.updated_at = rule.created_at;
  return rule;
}

// A rule matching every request whose path contains `path`.
inline Rule path_rule(std::string name, std::string path, std::vector<RuleAction> actions, std::int32_t priority = 0,
                      MatchScope scope = MatchScope::Both) {
  return make_rule(std::move(name), {condition(FieldKind::Path, ConditionOperator::Contains, std::move(path))},
                   std::move(actions), priority, scope);
}

}  // namespace norvanta::rules::testing
