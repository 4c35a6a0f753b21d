#pragma once
// Trying one rule, as edited and not yet saved, against a hand-made exchange:
// which conditions hold, what the request phase decides, and which effect
// sentences both phases produce. A dry run on a private engine: no database, no
// live engine, no network, nothing recorded.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "rules/rule_json.hpp"
#include "rules/rule_model.hpp"
#include "rules/validation.hpp"

namespace norvanta::rules {

struct RuleTestSample {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::vector<storage::QueryParameter> query_params;
  std::optional<std::string> body;
  std::optional<std::uint16_t> status;  // present: the response phase runs too
  std::optional<std::vector<Header>> response_headers;
  std::optional<std::string> response_body;
  bool operator==(const RuleTestSample&) const = default;
};

// An object (unknown keys ignored) or an array of exactly eight values in
// declared order.
JsonRead<RuleTestSample> read_rule_test_sample(const Json& value);
// What that reader takes, with its refusals, for reading a request body (core/json_shape.hpp).
JsonShape rule_test_sample_shape();

struct RuleTestResult {
  bool matched = false;
  std::vector<std::string> condition_results;
  std::string disposition;
  std::vector<std::string> rule_effects;
};

template <class J>
J rule_test_result_json(const RuleTestResult& result) {
  J out = J::object();
  out["matched"] = result.matched;
  out["condition_results"] = result.condition_results;
  out["disposition"] = result.disposition;
  out["rule_effects"] = result.rule_effects;
  return out;
}

// The validation fault when the rule is invalid; nothing is evaluated then.
std::expected<RuleTestResult, RuleValidationError> test_rule(const Rule& rule, const RuleTestSample& sample);

}  // namespace norvanta::rules
