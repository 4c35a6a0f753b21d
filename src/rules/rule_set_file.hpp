#pragma once
// A rules file as the user imports it: read from its JSON with every fault placed (which rule of
// the file, by position and name), and checked before anything of it is stored. The texts are
// what the Rules page shows as the reason of a refused import.

#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "rules/rule_json.hpp"
#include "rules/rule_model.hpp"

namespace norvanta::rules {

// The file's rule set; a fault inside a rule reads 'rule 2 ("Slow API"): missing field `id`'
// ('rule 2: …' when the rule has no name to show).
JsonRead<RuleSetExport> read_rule_set_file(const Json& value);

// The first reason the set cannot be imported: "unsupported rule export version: 2", or a rule's
// validation fault placed as above. None when every rule may be stored.
std::optional<std::string> rule_set_fault(const RuleSetExport& set);

}  // namespace norvanta::rules
