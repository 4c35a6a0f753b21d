#pragma once
// Whether a rule makes sense, checked before it is stored or tested. Checks run
// in a fixed order and the first fault is returned. Texts that end up on the
// wire (the rule name goes into X-Norvanta-Blocked-By; header edits and mock
// headers are written as header lines) must not hold CR, LF or NUL, and the
// header names a rule sets must be HTTP field names (tokens).

#include <optional>
#include <string>

#include "rules/rule_model.hpp"

namespace norvanta::rules {

struct RuleValidationError {
  enum class Kind {
    EmptyName,
    NoConditions,
    NoActions,
    InvalidRegex,
    InvalidRedirectTarget,
    MockStatusOutOfRange,
    MockInterimStatus,
    EmptyHeaderName,
    ThrottleRateZero,
    UnsupportedVersion,
    NameControlCharacters,
    HeaderControlCharacters,
    HeaderNameNotToken,
  };
  Kind kind;
  std::string text;         // InvalidRegex: the field's debug form;
                            // InvalidRedirectTarget: the target
  std::string detail;       // InvalidRegex: the engine's error
  std::int64_t number = 0;  // MockStatusOutOfRange, MockInterimStatus: the status; UnsupportedVersion: the version
  bool operator==(const RuleValidationError&) const = default;
};

std::optional<RuleValidationError> validate_rule(const Rule& rule);

// "rule name must not be empty", "invalid regex in condition {}: {}", ...
std::string fmt_rule_validation_error(const RuleValidationError& error);

// 'RequestHeader { name: "x-id" }', "Url", ...
std::string condition_field_debug(const ConditionField& field);

}  // namespace norvanta::rules
