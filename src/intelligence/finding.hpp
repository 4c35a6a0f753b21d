#pragma once
// A finding: one observation the intelligence rules make about stored traffic, with its
// category, severity, texts, optional confidence, the traffic it concerns and the user's two
// review flags. Rule families fill a `FindingDraft`; `build_finding` gives it an id and a time.

#include "core/json_text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::intelligence {

// Declaration order is the rank.
enum class FindingCategory { Auth, Api, Performance, Privacy, Security, Network, Protocol };
enum class FindingSeverity { Info, Low, Medium, High, Critical };
enum class ConfidenceLevel { High, Medium, Low };

// "AUTH", "API", ... and "INFO", "LOW", ... and "HIGH", "MEDIUM", "LOW".
std::string_view category_name(FindingCategory category);
// The mixed-case name of the merge key: "Auth", "Api", ...
std::string_view category_key_name(FindingCategory category);
std::string_view severity_name(FindingSeverity severity);
std::string_view confidence_level_name(ConfidenceLevel level);

struct Confidence {
  ConfidenceLevel level = ConfidenceLevel::Low;
  float score = 0.0F;
  std::string reason;
};

// The score clamped to 0..1 (NaN passes) and its level: 0.75 and up HIGH, 0.4 and up MEDIUM.
Confidence confidence_new(float score, std::string_view reason);

struct FindingDraft {
  std::string title;
  std::string summary;
  std::vector<std::string> facts;
  std::vector<std::string> inferences;
  std::vector<std::string> recommendations;
  std::vector<Uuid> related_request_ids;
  std::optional<Confidence> confidence;
  std::uint32_t occurrence_count = 1;
  std::optional<Uuid> session_id;
  std::optional<Uuid> request_id;
  FindingSeverity severity = FindingSeverity::Info;
  FindingCategory category = FindingCategory::Api;
};

struct Finding {
  Uuid id;
  FindingCategory category = FindingCategory::Api;
  FindingSeverity severity = FindingSeverity::Info;
  std::string title;
  std::string summary;
  std::vector<std::string> facts;
  std::vector<std::string> inferences;
  std::vector<std::string> recommendations;
  std::optional<Confidence> confidence;
  std::optional<Uuid> session_id;
  std::optional<Uuid> request_id;
  std::vector<Uuid> related_request_ids;
  Timestamp created_at{};
  std::uint32_t occurrence_count = 1;
  bool dismissed = false;
  bool marked_not_an_issue = false;
};

// A fresh v4 id, the current time, the draft's fields, both flags false.
Finding build_finding(FindingDraft draft);

// Appends `id` unless the list holds it already.
void push_unique(std::vector<Uuid>& ids, const Uuid& id);

// The 32-bit score as the double whose shortest text is the float's shortest text (0.35, not
// 0.3499999940395355); none when the score is not finite.
std::optional<double> score_as_real(float score);

template <class J>
J uuid_list_json(const std::vector<Uuid>& ids) {
  J out = J::array();
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

template <class J>
J finding_json(const Finding& f) {
  auto optional_id = [](const std::optional<Uuid>& id) { return id ? J(id->to_string()) : J(nullptr); };
  J out = J::object();
  out["id"] = f.id.to_string();
  out["category"] = category_name(f.category);
  out["severity"] = severity_name(f.severity);
  out["title"] = f.title;
  out["summary"] = f.summary;
  out["facts"] = f.facts;
  out["inferences"] = f.inferences;
  out["recommendations"] = f.recommendations;
  if (f.confidence) {
    J confidence = J::object();
    confidence["level"] = confidence_level_name(f.confidence->level);
    auto score = score_as_real(f.confidence->score);
    confidence["score"] = score ? J(*score) : J(nullptr);
    confidence["reason"] = f.confidence->reason;
    out["confidence"] = std::move(confidence);
  } else {
    out["confidence"] = nullptr;
  }
  out["session_id"] = optional_id(f.session_id);
  out["request_id"] = optional_id(f.request_id);
  out["related_request_ids"] = uuid_list_json<J>(f.related_request_ids);
  out["created_at"] = format_time_json(f.created_at);
  out["occurrence_count"] = f.occurrence_count;
  out["dismissed"] = f.dismissed;
  out["marked_not_an_issue"] = f.marked_not_an_issue;
  return out;
}

template <class J>
J finding_list_json(const std::vector<Finding>& findings) {
  J out = J::array();
  for (const auto& f : findings) out.push_back(finding_json<J>(f));
  return out;
}

}  // namespace norvanta::intelligence
