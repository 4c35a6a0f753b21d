#include "rules/conditions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>

#include "core/sensitive_header.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace norvanta::rules {
namespace {

// RE2's own default; stated so that a hostile pattern's program size is bounded
// on purpose.
constexpr std::int64_t kPatternMemoryLimit = 8 << 20;

constexpr std::string_view kOperatorPhrases[] = {"equals",      "does not equal", "contains",     "does not contain",
                                                 "starts with", "ends with",      "matches regex"};

template <class Named>
const std::string* first_named_value(const std::vector<Named>& items, std::string_view name) {
  for (const auto& item : items) {
    if (equals_ignore_ascii_case(item.name, name)) return &item.value;
  }
  return nullptr;
}

std::optional<std::string_view> text_or_lossy(const std::optional<std::string>& bytes, std::string& storage) {
  if (!bytes) return std::nullopt;
  if (is_valid_utf8(*bytes)) return std::string_view(*bytes);
  storage = utf8_lossy(*bytes);
  return std::string_view(storage);
}

std::optional<std::string_view> view_of(const std::string* text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The value of the condition's field, viewed in place where possible; `storage`
// holds a value that had to be made (a number, a repaired body).
std::optional<std::string_view> actual_value(const ConditionField& field, const RuleContext& context,
                                             std::string& storage) {
  switch (field.kind) {
    case FieldKind::Url:
      return context.url;
    case FieldKind::Host:
      return context.host;
    case FieldKind::Path:
      return context.path;
    case FieldKind::Method:
      return context.method;
    case FieldKind::Scheme:
      return context.scheme;
    case FieldKind::Port:
      storage = std::to_string(context.port);
      return std::string_view(storage);
    case FieldKind::Status:
      if (!context.status) return std::nullopt;
      storage = std::to_string(*context.status);
      return std::string_view(storage);
    case FieldKind::RequestHeader:
      return view_of(first_named_value(context.request_headers, field.name));
    case FieldKind::ResponseHeader:
      if (!context.response_headers) return std::nullopt;
      return view_of(first_named_value(*context.response_headers, field.name));
    case FieldKind::QueryParameter:
      return view_of(first_named_value(context.query_params, field.name));
    case FieldKind::RequestBody:
      return text_or_lossy(context.request_body, storage);
    case FieldKind::ResponseBody:
      return text_or_lossy(context.response_body, storage);
    case FieldKind::ContentType:
      if (context.response_content_type) return std::string_view(*context.response_content_type);
      if (context.request_content_type) return std::string_view(*context.request_content_type);
      return std::nullopt;
  }
  return std::nullopt;
}

bool compare(const RuleCondition& condition, std::string_view actual, const re2::RE2* pattern) {
  if (condition.op == ConditionOperator::Regex || !condition.case_insensitive) {
    return apply_operator(condition.op, actual, condition.value, pattern);
  }
  return apply_operator(condition.op, to_unicode_lower(actual), to_unicode_lower(condition.value), pattern);
}

// The engine's question: no explanation is built.
bool condition_holds(const RuleCondition& condition, const RuleContext& context, const re2::RE2* pattern) {
  std::string storage;
  auto actual = actual_value(condition.field, context, storage);
  return actual && compare(condition, *actual, pattern);
}

}  // namespace

std::expected<CompiledPattern, std::string> compile_pattern(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryLimit);
  auto compiled = std::make_shared<const re2::RE2>(pattern, options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  return compiled;
}

std::vector<CompiledPattern> compile_conditions(const std::vector<RuleCondition>& conditions) {
  std::vector<CompiledPattern> out;
  out.reserve(conditions.size());
  for (const auto& condition : conditions) {
    CompiledPattern pattern;
    if (condition.op == ConditionOperator::Regex) {
      if (auto compiled = compile_pattern(condition.value)) pattern = std::move(*compiled);
    }
    out.push_back(std::move(pattern));
  }
  return out;
}

std::string condition_field_label(const ConditionField& field) {
  switch (field.kind) {
    case FieldKind::Url:
      return "URL";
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
      return fmt::format("Request header \"{}\"", field.name);
    case FieldKind::ResponseHeader:
      return fmt::format("Response header \"{}\"", field.name);
    case FieldKind::QueryParameter:
      return fmt::format("Query parameter \"{}\"", field.name);
    case FieldKind::RequestBody:
      return "Request body";
    case FieldKind::ResponseBody:
      return "Response body";
    case FieldKind::ContentType:
      return "Content-Type";
  }
  return {};
}

bool apply_operator(ConditionOperator op, std::string_view actual, std::string_view expected, const re2::RE2* pattern) {
  switch (op) {
    case ConditionOperator::Equals:
      return actual == expected;
    case ConditionOperator::NotEquals:
      return actual != expected;
    case ConditionOperator::Contains:
      return actual.find(expected) != std::string_view::npos;
    case ConditionOperator::NotContains:
      return actual.find(expected) == std::string_view::npos;
    case ConditionOperator::StartsWith:
      return actual.starts_with(expected);
    case ConditionOperator::EndsWith:
      return actual.ends_with(expected);
    case ConditionOperator::Regex:
      return pattern != nullptr && re2::RE2::PartialMatch(actual, *pattern);
  }
  return false;
}

ConditionResult evaluate_condition(const RuleCondition& condition, const RuleContext& context,
                                   const re2::RE2* pattern) {
  std::string storage;
  auto actual = actual_value(condition.field, context, storage);
  if (!actual) {
    return {fmt::format("{} is not available for this request", condition_field_label(condition.field)), false};
  }
  const bool matched = compare(condition, *actual, pattern);
  const std::string_view outcome = matched ? "matched" : "did not match";
  const bool header_field =
      condition.field.kind == FieldKind::RequestHeader || condition.field.kind == FieldKind::ResponseHeader;
  if (header_field && is_sensitive_header(condition.field.name)) {
    return {fmt::format("{} header {}", condition.field.name, outcome), matched};
  }
  return {fmt::format("{} {} \"{}\" \u2014 {}", condition_field_label(condition.field),
                      kOperatorPhrases[static_cast<std::size_t>(condition.op)], condition.value, outcome),
          matched};
}

namespace {
const re2::RE2* pattern_at(const std::vector<CompiledPattern>& patterns, std::size_t i) {
  return i < patterns.size() ? patterns[i].get() : nullptr;
}
}  // namespace

bool evaluate_group(const RuleConditionGroup& group, const RuleContext& context,
                    const std::vector<CompiledPattern>& patterns) {
  if (group.conditions.empty()) return false;
  const bool any = group.logic == MatchLogic::MatchAny;
  for (std::size_t i = 0; i < group.conditions.size(); ++i) {
    bool matched = condition_holds(group.conditions[i], context, pattern_at(patterns, i));
    if (any && matched) return true;
    if (!any && !matched) return false;
  }
  return !any;
}

GroupResult evaluate_group_all(const RuleConditionGroup& group, const RuleContext& context,
                               const std::vector<CompiledPattern>& patterns) {
  GroupResult out;
  for (std::size_t i = 0; i < group.conditions.size(); ++i) {
    out.results.push_back(evaluate_condition(group.conditions[i], context, pattern_at(patterns, i)));
  }
  if (out.results.empty()) return out;
  auto matched = [](const ConditionResult& r) { return r.matched; };
  out.matched = group.logic == MatchLogic::MatchAll ? std::all_of(out.results.begin(), out.results.end(), matched)
                                                    : std::any_of(out.results.begin(), out.results.end(), matched);
  return out;
}

std::optional<std::string> first_header_value(const std::vector<Header>& headers, std::string_view name) {
  const std::string* value = first_named_value(headers, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace norvanta::rules
