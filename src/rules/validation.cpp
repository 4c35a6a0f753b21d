#include "rules/validation.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/http_token.hpp"
#include "core/text.hpp"
#include "rules/conditions.hpp"
#include "rules/engine.hpp"

namespace norvanta::rules {
namespace {

using Kind = RuleValidationError::Kind;

bool has_control_characters(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A header a rule puts on the wire: no line break or NUL anywhere, and a name that is a token.
std::optional<RuleValidationError> check_header(std::string_view name, std::string_view value) {
  if (has_control_characters(name) || has_control_characters(value)) {
    return RuleValidationError{Kind::HeaderControlCharacters};
  }
  if (!is_http_token(name)) return RuleValidationError{Kind::HeaderNameNotToken};
  return std::nullopt;
}

std::optional<RuleValidationError> check_header_ops(const std::vector<HeaderOp>& ops) {
  for (const auto& op : ops) {
    if (is_blank(op.name)) return RuleValidationError{Kind::EmptyHeaderName};
    if (auto fault = check_header(op.name, op.value)) return fault;
  }
  return std::nullopt;
}

std::optional<RuleValidationError> check_mock(const MockResponseSpec& spec) {
  if (spec.status < 100 || spec.status > 599)
    return RuleValidationError{Kind::MockStatusOutOfRange, {}, {}, spec.status};
  // An interim status is never the last word of an exchange: the client would go on waiting for
  // the final response that a mock never sends.
  if (spec.status < 200) return RuleValidationError{Kind::MockInterimStatus, {}, {}, spec.status};
  for (const auto& header : spec.headers) {
    if (auto fault = check_header(header.name, header.value)) return fault;
  }
  if (spec.content_type) return check_header("Content-Type", *spec.content_type);
  return std::nullopt;
}

std::optional<RuleValidationError> check_action(const RuleAction& rule_action) {
  return std::visit(
      [](const auto& a) -> std::optional<RuleValidationError> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Redirect>) {
          if (!is_absolute_http_url(a.to)) return RuleValidationError{Kind::InvalidRedirectTarget, a.to};
        } else if constexpr (std::is_same_v<A, action::MockResponse>) {
          return check_mock(a.spec);
        } else if constexpr (std::is_same_v<A, action::ModifyRequestHeaders> ||
                             std::is_same_v<A, action::ModifyResponseHeaders>) {
          return check_header_ops(a.ops);
        } else if constexpr (std::is_same_v<A, action::Throttle>) {
          if (a.bytes_per_sec == 0) return RuleValidationError{Kind::ThrottleRateZero};
        }
        return std::nullopt;
      },
      rule_action);
}

}  // namespace

std::string condition_field_debug(const ConditionField& field) {
  switch (field.kind) {
    case FieldKind::Url:
      return "Url";
    case FieldKind::Host:
      return "Host";
    case FieldKind::Path:
      return "Path";
    case FieldKind::Method:
      return "Method";
    case FieldKind::Scheme:
      return "Scheme";
    case FieldKind::Port:
      return "Port";
    case FieldKind::Status:
      return "Status";
    case FieldKind::RequestHeader:
      return fmt::format("RequestHeader {{ name: {} }}", debug_quoted(field.name));
    case FieldKind::ResponseHeader:
      return fmt::format("ResponseHeader {{ name: {} }}", debug_quoted(field.name));
    case FieldKind::QueryParameter:
      return fmt::format("QueryParameter {{ name: {} }}", debug_quoted(field.name));
    case FieldKind::RequestBody:
      return "RequestBody";
    case FieldKind::ResponseBody:
      return "ResponseBody";
    case FieldKind::ContentType:
      return "ContentType";
  }
  return {};
}

std::optional<RuleValidationError> validate_rule(const Rule& rule) {
  if (is_blank(rule.name)) return RuleValidationError{Kind::EmptyName};
  if (has_control_characters(rule.name)) return RuleValidationError{Kind::NameControlCharacters};
  if (rule.condition_group.conditions.empty()) return RuleValidationError{Kind::NoConditions};
  if (rule.actions.empty()) return RuleValidationError{Kind::NoActions};
  if (rule.version > 1) return RuleValidationError{Kind::UnsupportedVersion, {}, {}, rule.version};
  for (const auto& condition : rule.condition_group.conditions) {
    if (condition.op != ConditionOperator::Regex) continue;
    if (auto compiled = compile_pattern(condition.value); !compiled) {
      return RuleValidationError{Kind::InvalidRegex, condition_field_debug(condition.field), compiled.error()};
    }
  }
  for (const auto& rule_action : rule.actions) {
    if (auto fault = check_action(rule_action)) return fault;
  }
  return std::nullopt;
}

std::string fmt_rule_validation_error(const RuleValidationError& error) {
  switch (error.kind) {
    case Kind::EmptyName:
      return "rule name must not be empty";
    case Kind::NoConditions:
      return "a rule must have at least one condition";
    case Kind::NoActions:
      return "a rule must have at least one action";
    case Kind::InvalidRegex:
      return fmt::format("invalid regex in condition {}: {}", error.text, error.detail);
    case Kind::InvalidRedirectTarget:
      return fmt::format("redirect target is not a well-formed absolute URL: {}", error.text);
    case Kind::MockStatusOutOfRange:
      return fmt::format("mock response status code {} is out of the valid HTTP range (100-599)", error.number);
    case Kind::MockInterimStatus:
      return "A mock cannot answer with an interim (1xx) status.";
    case Kind::EmptyHeaderName:
      return "header name must not be empty";
    case Kind::ThrottleRateZero:
      return "throttle rate must be greater than zero";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported rule schema version: {}", error.number);
    case Kind::NameControlCharacters:
      return "rule name must not contain CR, LF or NUL";
    case Kind::HeaderControlCharacters:
      return "header name or value must not contain CR, LF or NUL";
    case Kind::HeaderNameNotToken:
      return "header name must be a valid HTTP field name";
  }
  return {};
}

}  // namespace norvanta::rules
