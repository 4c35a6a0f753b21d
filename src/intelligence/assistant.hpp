#pragma once
// The local assistant: a question is lower-cased (full Unicode) and matched against fixed
// keywords to one of four intents; the answer is a sentence, the findings of one fresh engine
// pass that bear on it and the labels of follow-up actions. No model, no network, no state.
// A session answer says when the pass read only the newest part of the session, and it asks the
// user to analyze first only when Diagnosis holds no finding of the kind asked about.

#include "intelligence/engine.hpp"
#include "intelligence/finding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::intelligence {

enum class AssistantIntent { Performance, PrivacySecurity, SummarizeSession, ExplainRequest, Unrecognized };

// "performance", "privacy_security", "summarize_session", "explain_request", "unrecognized".
std::string_view intent_name(AssistantIntent intent);

// The intent of an already lower-cased question.
AssistantIntent match_intent(std::string_view lowered_question);

// Which pass an intent runs given the ids it was asked with.
enum class AssistantPass { None, Session, Request };
AssistantPass pass_for(AssistantIntent intent, bool has_session, bool has_request);

struct AssistantAnswer {
  std::string matched_intent;
  std::string summary;
  std::vector<Finding> findings;
  std::vector<std::string> suggested_actions;
};

// The categories of stored findings a session intent's answer may point to ("Diagnosis holds
// ..."); none for the request and unrecognized intents.
std::vector<FindingCategory> stored_categories_for(AssistantIntent intent);

// What an answer is built from besides the intent.
struct AssistantEvidence {
  std::vector<Finding> findings;  // the pass's, unfiltered; empty when no pass ran
  // The explained request ended because its client left (a cancelled download, a page closed
  // mid-load); findings leave such an exchange out, so no finding is no proof of success.
  bool request_client_left = false;
  // A session pass: how much of the session it read, and how many stored findings of the
  // categories of `stored_categories_for` the session holds.
  std::optional<AnalysisScope> scope;
  std::uint64_t stored_findings = 0;
};

// The answer from the evidence, its findings filtered for the intent.
AssistantAnswer assistant_answer(AssistantIntent intent, bool has_request, AssistantEvidence evidence);

template <class J>
J assistant_answer_json(const AssistantAnswer& a) {
  J out = J::object();
  out["matched_intent"] = a.matched_intent;
  out["summary"] = a.summary;
  out["findings"] = finding_list_json<J>(a.findings);
  out["suggested_actions"] = a.suggested_actions;
  return out;
}

}  // namespace norvanta::intelligence
