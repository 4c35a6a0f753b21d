#include "rules/rule_set_file.hpp"

#include <fmt/format.h>

#include "rules/validation.hpp"

namespace norvanta::rules {
namespace {

// "rule {position}", with the rule's name when it has one.
std::string rule_place(std::size_t index, const std::string* name) {
  if (name == nullptr || name->empty()) return fmt::format("rule {}", index + 1);
  return fmt::format("rule {} (\"{}\")", index + 1, *name);
}

const std::string* name_in(const Json& rule) {
  if (!rule.is_object()) return nullptr;
  auto name = rule.find("name");
  return name != rule.end() && name->is_string() ? &name->get_ref<const std::string&>() : nullptr;
}

}  // namespace

JsonRead<RuleSetExport> read_rule_set_file(const Json& value) {
  auto set = read_rule_set_export(value);
  if (set || !value.is_object()) return set;
  // The set's own fields are named by the reader; a fault inside a rule is placed here.
  auto rules = value.find("rules");
  if (rules == value.end() || !rules->is_array()) return set;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const auto& rule = (*rules)[i];
    if (auto read = read_rule(rule); !read) {
      return std::unexpected(fmt::format("{}: {}", rule_place(i, name_in(rule)), read.error()));
    }
  }
  return set;
}

std::optional<std::string> rule_set_fault(const RuleSetExport& set) {
  if (set.version > 1) return fmt::format("unsupported rule export version: {}", set.version);
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    const auto& rule = set.rules[i];
    if (auto fault = validate_rule(rule)) {
      return fmt::format("{}: {}", rule_place(i, &rule.name), fmt_rule_validation_error(*fault));
    }
  }
  return std::nullopt;
}

}  // namespace norvanta::rules
