#include "intelligence/finding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace norvanta::intelligence {

std::string_view category_name(FindingCategory category) {
  switch (category) {
    case FindingCategory::Auth: return "AUTH";
    case FindingCategory::Api: return "API";
    case FindingCategory::Performance: return "PERFORMANCE";
    case FindingCategory::Privacy: return "PRIVACY";
    case FindingCategory::Security: return "SECURITY";
    case FindingCategory::Network: return "NETWORK";
    case FindingCategory::Protocol: return "PROTOCOL";
  }
  return "API";
}

std::string_view category_key_name(FindingCategory category) {
  switch (category) {
    case FindingCategory::Auth: return "Auth";
    case FindingCategory::Api: return "Api";
    case FindingCategory::Performance: return "Performance";
    case FindingCategory::Privacy: return "Privacy";
    case FindingCategory::Security: return "Security";
    case FindingCategory::Network: return "Network";
    case FindingCategory::Protocol: return "Protocol";
  }
  return "Api";
}

std::string_view severity_name(FindingSeverity severity) {
  switch (severity) {
    case FindingSeverity::Info: return "INFO";
    case FindingSeverity::Low: return "LOW";
    case FindingSeverity::Medium: return "MEDIUM";
    case FindingSeverity::High: return "HIGH";
    case FindingSeverity::Critical: return "CRITICAL";
  }
  return "INFO";
}

std::string_view confidence_level_name(ConfidenceLevel level) {
  switch (level) {
    case ConfidenceLevel::High: return "HIGH";
    case ConfidenceLevel::Medium: return "MEDIUM";
    case ConfidenceLevel::Low: return "LOW";
  }
  return "LOW";
}

Confidence confidence_new(float score, std::string_view reason) {
  if (score < 0.0F) score = 0.0F;
  if (score > 1.0F) score = 1.0F;
  ConfidenceLevel level = ConfidenceLevel::Low;
  if (score >= 0.75F) {
    level = ConfidenceLevel::High;
  } else if (score >= 0.4F) {
    level = ConfidenceLevel::Medium;
  }
  return {level, score, std::string(reason)};
}

Finding build_finding(FindingDraft draft) {
  Finding f;
  f.id = Uuid::random_v4();
  f.created_at = now_utc();
  f.category = draft.category;
  f.severity = draft.severity;
  f.title = std::move(draft.title);
  f.summary = std::move(draft.summary);
  f.facts = std::move(draft.facts);
  f.inferences = std::move(draft.inferences);
  f.recommendations = std::move(draft.recommendations);
  f.confidence = std::move(draft.confidence);
  f.session_id = draft.session_id;
  f.request_id = draft.request_id;
  f.related_request_ids = std::move(draft.related_request_ids);
  f.occurrence_count = draft.occurrence_count;
  return f;
}

void push_unique(std::vector<Uuid>& ids, const Uuid& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::optional<double> score_as_real(float score) {
  if (!std::isfinite(score)) return std::nullopt;
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof(buffer) - 1, score);
  *written.ptr = '\0';
  return std::strtod(buffer, nullptr);
}

}  // namespace norvanta::intelligence
