#include "storage/rule_made.hpp"

#include <algorithm>
#include <array>

namespace norvanta::storage {
namespace {

// The effect texts that start this way are the rules engine's own; a rule's name only ever
// follows the prefix.
constexpr std::array<std::string_view, 2> kAnsweredPrefixes = {"Blocked by rule: ", "Mocked by rule: "};
constexpr std::array<std::string_view, 4> kRuleMadePrefixes = {"Blocked by rule: ", "Mocked by rule: ", "Delayed ",
                                                               "Throttled to "};

template <std::size_t N>
bool has_effect(const TrafficEvent& event, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(event.rule_effects.begin(), event.rule_effects.end(), [&](const std::string& effect) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return effect.starts_with(p); });
  });
}

}  // namespace

bool is_rule_answered(const TrafficEvent& event) { return has_effect(event, kAnsweredPrefixes); }

bool is_rule_made(const TrafficEvent& event) { return has_effect(event, kRuleMadePrefixes); }

bool is_tunnel(const TrafficEvent& event) { return event.request.method == kTunnelMethod; }

std::string rule_made_sql() {
  // In the compact JSON list an element starts right after "[" or ","; inside a text every quote
  // is escaped, so `,"` and `["` never occur within one, whatever a rule is named.
  std::string sql = "(te.rule_effects_json IS NOT NULL AND (";
  bool first = true;
  for (auto prefix : kRuleMadePrefixes) {
    for (std::string_view opener : {"[\"", ",\""}) {
      if (!first) sql += " OR ";
      first = false;
      sql += "instr(te.rule_effects_json, '";
      sql += opener;
      sql += prefix;
      sql += "') > 0";
    }
  }
  sql += "))";
  return sql;
}

}  // namespace norvanta::storage
