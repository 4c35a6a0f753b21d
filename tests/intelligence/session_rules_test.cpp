#include "analysis/analytics_fixture.hpp"
#include "intelligence/rules.hpp"

#include <gtest/gtest.h>

namespace norvanta::intelligence {
namespace {

using analysis::testing::at_second;
using analysis::testing::Exchange;

// The families that read a session's stored traffic, over exchanges written row by row.
class SessionRulesTest : public ::testing::Test {
 protected:
  std::string add(std::string url, std::string timestamp, std::optional<int> status = 200, std::optional<double> total = {}) {
    Exchange e;
    e.url = std::move(url);
    e.timestamp = std::move(timestamp);
    e.status = status;
    e.total_ms = total;
    return store.add(session, e);
  }
  analysis::testing::AnalyticsDatabase store;
  const Uuid session = store.add_session();
};

TEST_F(SessionRulesTest, RetryWindowsAreWrittenToOneDecimalWithTiesToEven) {
  const std::string ids[] = {add("https://api.test/api/users/1", at_second(0)), add("https://api.test/api/users/2", at_second(1, ".2")),
                             add("https://api.test/api/users/3", at_second(2, ".5"))};
  add("https://api.test/b/1", at_second(10));
  add("https://api.test/b/2", at_second(12, ".25"));
  add("https://api.test/c", at_second(20));
  add("https://api.test/c", at_second(20, ".05"));
  add("https://api.test/far", at_second(30));
  add("https://api.test/far", at_second(36));
  add("https://api.test/edge", at_second(40));
  add("https://api.test/edge", at_second(45));

  auto findings = retry_findings(store.db, session);
  ASSERT_TRUE(findings);
  std::map<std::string, const Finding*> by_title;
  for (const auto& f : *findings) by_title[f.title] = &f;
  ASSERT_EQ(by_title.size(), 4u);
  const Finding& users = *by_title.at("Potential automatic retry on GET /api/users/:id");
  EXPECT_EQ(users.summary, "3 requests to GET /api/users/:id were observed close together over a window of approximately 2.5s.");
  EXPECT_EQ(users.occurrence_count, 3u);
  EXPECT_EQ(users.related_request_ids.size(), 3u);
  EXPECT_EQ(users.related_request_ids[0].to_string(), ids[0]);
  EXPECT_NE(by_title.at("Potential automatic retry on GET /b/:id")->summary.find("approximately 2.2s."), std::string::npos);
  EXPECT_NE(by_title.at("Potential automatic retry on GET /c")->summary.find("approximately 0.1s."), std::string::npos);
  EXPECT_NE(by_title.at("Potential automatic retry on GET /edge")->summary.find("approximately 5.0s."), std::string::npos);
  EXPECT_FALSE(by_title.contains("Potential automatic retry on GET /far"));
}

TEST_F(SessionRulesTest, DuplicatesCountEveryRequestAndCiteFifty) {
  for (int i = 0; i < 120; ++i) add("https://api.test/same?x=1", at_second(i % 60));
  auto findings = duplicate_findings(store.db, session);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].summary, "120 identical requests to GET https://api.test/same?x=*** were observed.");
  EXPECT_EQ((*findings)[0].occurrence_count, 120u);
  EXPECT_EQ((*findings)[0].related_request_ids.size(), 50u);
}

TEST_F(SessionRulesTest, NarrativeThresholds) {
  struct Case {
    int failed;
    std::string expected;  // severity and summary, or empty for no overall finding
  };
  for (const Case& c : {Case{9, ""}, Case{10, "LOW 10% of 100 requests failed."}, Case{25, "MEDIUM 25% of 100 requests failed."},
                        Case{50, "HIGH 50% of 100 requests failed."}}) {
    analysis::testing::AnalyticsDatabase db;
    const Uuid s = db.add_session();
    for (int i = 0; i < 100; ++i) {
      Exchange e;
      e.url = "https://api.test/e" + std::to_string(i);  // one endpoint each: no endpoint findings
      e.status = i < c.failed ? 500 : 200;
      db.add(s, e);
    }
    auto findings = session_narrative_findings(db.db, s);
    ASSERT_TRUE(findings);
    std::string overall;
    for (const auto& f : *findings) {
      if (f.title == "Elevated overall error rate") overall = std::string(severity_name(f.severity)) + " " + f.summary;
    }
    EXPECT_EQ(overall, c.expected) << c.failed;
  }
  // One request, failed: counts of one read in the singular.
  {
    analysis::testing::AnalyticsDatabase db;
    const Uuid s = db.add_session();
    db.add(s, {.status = 500});
    auto findings = session_narrative_findings(db.db, s);
    ASSERT_TRUE(findings);
    ASSERT_FALSE(findings->empty());
    EXPECT_EQ((*findings)[0].summary, "100% of 1 request failed.");
    EXPECT_EQ((*findings)[0].facts, std::vector<std::string>{"1 of 1 request failed (HTTP error status or transport failure)."});
  }
  // An empty session: nothing, and no division by zero.
  auto empty = session_narrative_findings(store.db, Uuid::random_v4());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SessionRulesTest, SlowAndFailingEndpoints) {
  for (int i = 0; i < 3; ++i) add("https://api.test/slow/" + std::to_string(i), at_second(i), 200, 1500);
  add("https://api.test/bad", at_second(10), 500);
  add("https://api.test/bad", at_second(11), 200);
  add("https://api.test/once", at_second(20), 500);
  for (int i = 0; i < 3; ++i) add("https://api.test/almost", at_second(30 + i), 200, 1499);
  auto findings = session_narrative_findings(store.db, session);
  ASSERT_TRUE(findings);
  std::vector<std::string> titles;
  for (const auto& f : *findings) titles.push_back(f.title);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "High error rate on GET /bad"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "High error rate on GET /once"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Consistently slow endpoint: GET /slow/:id"), titles.end());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "Consistently slow endpoint: GET /almost"), titles.end());
  for (const auto& f : *findings) {
    if (f.title == "Consistently slow endpoint: GET /slow/:id") {
      EXPECT_EQ(f.summary, "GET /slow/:id has a P95 latency of 1500ms across 3 requests.");
    }
  }
}

}  // namespace
}  // namespace norvanta::intelligence
