#include "intelligence/assistant.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace norvanta::intelligence {

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<Finding> only(std::vector<Finding> findings, std::initializer_list<FindingCategory> categories) {
  std::erase_if(findings, [&](const Finding& f) {
    return std::find(categories.begin(), categories.end(), f.category) == categories.end();
  });
  return findings;
}

// A session answer that found nothing of its kind: the sentence that asks for an analysis first
// while Diagnosis holds nothing of that kind either, otherwise how many findings Diagnosis holds.
std::string nothing_found(std::string_view analyze_first, std::string_view kind, std::uint64_t stored) {
  if (stored == 0) return std::string(analyze_first);
  return fmt::format("This analysis found no {} findings; Diagnosis holds {} for this session.", kind,
                     count_text(stored, std::string(kind) + " finding", std::string(kind) + " findings"));
}

}  // namespace

std::vector<FindingCategory> stored_categories_for(AssistantIntent intent) {
  switch (intent) {
    case AssistantIntent::Performance: return {FindingCategory::Performance};
    case AssistantIntent::PrivacySecurity: return {FindingCategory::Privacy, FindingCategory::Security};
    case AssistantIntent::SummarizeSession:
      return {FindingCategory::Auth,     FindingCategory::Api,     FindingCategory::Performance, FindingCategory::Privacy,
              FindingCategory::Security, FindingCategory::Network, FindingCategory::Protocol};
    case AssistantIntent::ExplainRequest:
    case AssistantIntent::Unrecognized: return {};
  }
  return {};
}

std::string_view intent_name(AssistantIntent intent) {
  switch (intent) {
    case AssistantIntent::Performance: return "performance";
    case AssistantIntent::PrivacySecurity: return "privacy_security";
    case AssistantIntent::SummarizeSession: return "summarize_session";
    case AssistantIntent::ExplainRequest: return "explain_request";
    case AssistantIntent::Unrecognized: return "unrecognized";
  }
  return "unrecognized";
}

AssistantIntent match_intent(std::string_view q) {
  if (has_any(q, {"slow", "bottleneck", "performance"})) return AssistantIntent::Performance;
  if (has_any(q, {"suspicious", "privacy", "tracker"})) return AssistantIntent::PrivacySecurity;
  if (has_any(q, {"summarize"}) && has_any(q, {"session"})) return AssistantIntent::SummarizeSession;
  if ((has_any(q, {"why"}) && has_any(q, {"fail", "error", "401", "403", "500"})) || has_any(q, {"explain this"})) {
    return AssistantIntent::ExplainRequest;
  }
  return AssistantIntent::Unrecognized;
}

AssistantPass pass_for(AssistantIntent intent, bool has_session, bool has_request) {
  switch (intent) {
    case AssistantIntent::Performance:
    case AssistantIntent::PrivacySecurity:
    case AssistantIntent::SummarizeSession: return has_session ? AssistantPass::Session : AssistantPass::None;
    case AssistantIntent::ExplainRequest: return has_request ? AssistantPass::Request : AssistantPass::None;
    case AssistantIntent::Unrecognized: return AssistantPass::None;
  }
  return AssistantPass::None;
}

AssistantAnswer assistant_answer(AssistantIntent intent, bool has_request, AssistantEvidence evidence) {
  AssistantAnswer a;
  a.matched_intent = std::string(intent_name(intent));
  const std::uint64_t stored = evidence.stored_findings;
  switch (intent) {
    case AssistantIntent::Performance:
      a.findings = only(std::move(evidence.findings), {FindingCategory::Performance});
      a.summary = a.findings.empty()
                      ? nothing_found("No performance findings for this session yet \u2014 analyze it first from the "
                                      "Diagnosis page.",
                                      "performance", stored)
                      : fmt::format("Found {} for this session.", count_text(a.findings.size(), "performance-related finding",
                                                                                   "performance-related findings"));
      a.suggested_actions = {"Open Performance", "Open Diagnosis"};
      break;
    case AssistantIntent::PrivacySecurity:
      a.findings = only(std::move(evidence.findings), {FindingCategory::Privacy, FindingCategory::Security});
      a.summary = a.findings.empty()
                      ? nothing_found("No privacy/security findings for this session yet \u2014 analyze it first from "
                                      "the Diagnosis page.",
                                      "privacy/security", stored)
                      : fmt::format("Found {} worth reviewing.", count_text(a.findings.size(), "privacy/security finding",
                                                                               "privacy/security findings"));
      a.suggested_actions = {"Open Diagnosis", "Open Privacy settings"};
      break;
    case AssistantIntent::SummarizeSession:
      a.findings = std::move(evidence.findings);
      a.summary = fmt::format("This session has {} across all categories (severity mix included below).",
                              count_text(a.findings.size(), "finding", "findings"));
      // Diagnosis lists what every analysis stored; a different figure there is named, not left to puzzle over.
      if (stored != 0 && stored != a.findings.size()) {
        a.summary += fmt::format(" Diagnosis holds {} for this session.", count_text(stored, "finding", "findings"));
      }
      a.suggested_actions = {"Open Diagnosis", "Open Sessions"};
      break;
    case AssistantIntent::ExplainRequest:
      if (!has_request) {
        a.summary =
            "Select a request first (open it in Traffic, then ask again) \u2014 the assistant analyzes the request you "
            "actually have selected, never a guess.";
        a.suggested_actions = {"Open Traffic"};
        break;
      }
      a.findings = std::move(evidence.findings);
      if (!a.findings.empty()) {
        a.summary = fmt::format("Found {} explaining this request's behavior.",
                                count_text(a.findings.size(), "finding", "findings"));
      } else if (evidence.request_client_left) {
        a.summary =
            "No issues found on the site's side \u2014 this request ended because the client closed the connection "
            "before the exchange finished.";
      } else {
        a.summary = "No issues found on this request \u2014 it looks like a normal, successful call.";
      }
      a.suggested_actions = {"Open in Traffic", "Open in Composer"};
      break;
    case AssistantIntent::Unrecognized:
      a.summary =
          "I can currently help with: explaining a selected request's error, finding performance bottlenecks, spotting "
          "suspicious/privacy-sensitive traffic, and summarizing a session. Try rephrasing using one of those, or use a "
          "Quick Action button instead.";
      break;
  }
  if (evidence.scope) {
    if (auto scope = analysis_scope_sentence(*evidence.scope)) a.summary += " " + *scope;
  }
  return a;
}

}  // namespace norvanta::intelligence
