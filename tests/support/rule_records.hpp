#pragma once
// A stored rule's record as the rule commands take it: a BLOCK rule on paths holding "/x", for
// tests and benchmarks that need rules to write without caring what they match.

#include "core/json_text.hpp"

#include <string>

namespace norvanta::testing {

inline Json blocking_rule_json(const std::string& name) {
  return Json{{"id", "00000000-0000-0000-0000-000000000000"},
              {"name", name},
              {"enabled", true},
              {"priority", 0},
              {"match_scope", "BOTH"},
              {"condition_group",
               {{"logic", "MATCH_ALL"},
                {"conditions", Json::array({{{"field", {{"field", "PATH"}}}, {"operator", "CONTAINS"}, {"value", "/x"}}})}}},
              {"actions", Json::array({{{"type", "BLOCK"}}})},
              {"created_at", "2025-01-01T00:00:00Z"},
              {"updated_at", "2025-01-01T00:00:00Z"}};
}

}  // namespace norvanta::testing
