#include "intelligence/assistant.hpp"

#include <gtest/gtest.h>

namespace norvanta::intelligence {
namespace {

std::vector<Finding> findings_of(FindingCategory category, std::size_t count) {
  std::vector<Finding> out;
  FindingDraft draft;
  draft.category = category;
  for (std::size_t i = 0; i < count; ++i) out.push_back(build_finding(draft));
  return out;
}

// Each answer that counts its findings, at one and at more: one never reads in the plural.
TEST(AssistantAnswer, CountsItsFindingsInTheSingularForOne) {
  struct Case {
    AssistantIntent intent;
    FindingCategory category;
    std::size_t count;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {AssistantIntent::Performance, FindingCategory::Performance, 1,
       "Found 1 performance-related finding for this session."},
      {AssistantIntent::Performance, FindingCategory::Performance, 2,
       "Found 2 performance-related findings for this session."},
      {AssistantIntent::PrivacySecurity, FindingCategory::Privacy, 1, "Found 1 privacy/security finding worth reviewing."},
      {AssistantIntent::PrivacySecurity, FindingCategory::Security, 3,
       "Found 3 privacy/security findings worth reviewing."},
      {AssistantIntent::SummarizeSession, FindingCategory::Api, 0,
       "This session has 0 findings across all categories (severity mix included below)."},
      {AssistantIntent::SummarizeSession, FindingCategory::Api, 1,
       "This session has 1 finding across all categories (severity mix included below)."},
      {AssistantIntent::SummarizeSession, FindingCategory::Network, 2,
       "This session has 2 findings across all categories (severity mix included below)."},
      {AssistantIntent::ExplainRequest, FindingCategory::Auth, 1, "Found 1 finding explaining this request's behavior."},
      {AssistantIntent::ExplainRequest, FindingCategory::Auth, 2, "Found 2 findings explaining this request's behavior."},
  };
  for (const auto& c : cases) {
    AssistantEvidence evidence;
    evidence.findings = findings_of(c.category, c.count);
    const AssistantAnswer answer = assistant_answer(c.intent, true, std::move(evidence));
    EXPECT_EQ(answer.summary, c.summary) << intent_name(c.intent) << " with " << c.count;
    EXPECT_EQ(answer.findings.size(), c.count) << intent_name(c.intent);
  }
}

}  // namespace
}  // namespace norvanta::intelligence
