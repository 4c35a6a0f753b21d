#include "intelligence/finding_storage.hpp"
#include "analysis/analytics_fixture.hpp"

#include <gtest/gtest.h>

namespace norvanta::intelligence {
namespace {

// Findings in a real, migrated SQLite file.
class FindingStorageTest : public ::testing::Test {
 protected:
  Finding make(std::string title, std::optional<Uuid> session, std::vector<std::string> facts = {"f"}) {
    FindingDraft d;
    d.category = FindingCategory::Security;
    d.severity = FindingSeverity::High;
    d.title = std::move(title);
    d.summary = "s";
    d.facts = std::move(facts);
    d.session_id = session;
    d.confidence = confidence_new(0.35F, "r");
    return build_finding(std::move(d));
  }
  std::vector<Finding> list(std::optional<Uuid> session, std::uint32_t limit = 5000) {
    auto rows = list_findings_rows(store.db, session, limit);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<Finding>{};
  }
  analysis::testing::AnalyticsDatabase store;
  const Uuid session = Uuid::random_v4();
};

TEST_F(FindingStorageTest, ReanalysisKeepsIdAndFlagsAndTakesTheNewContent) {
  const Finding first = make("Missing HSTS header on a.test", session, {"old"});
  ASSERT_TRUE(upsert_findings(store.db, {first}));
  ASSERT_TRUE(set_finding_dismissed(store.db, first.id));
  ASSERT_TRUE(set_finding_dismissed(store.db, first.id));  // already dismissed: still fine

  Finding again = make("Missing HSTS header on a.test", session, {"new"});
  again.related_request_ids = {Uuid::random_v4()};
  again.occurrence_count = 7;
  const Finding other_case = make("missing hsts header on a.test", session);
  const Finding no_session = make("Missing HSTS header on a.test", std::nullopt);
  ASSERT_TRUE(upsert_findings(store.db, {again, other_case, no_session}));

  const auto stored = load_finding_row(store.db, first.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->dismissed);
  EXPECT_EQ(stored->facts, std::vector<std::string>{"new"});
  EXPECT_EQ(stored->related_request_ids, again.related_request_ids);
  EXPECT_EQ(stored->occurrence_count, 7u);
  EXPECT_EQ(stored->created_at, again.created_at);
  EXPECT_FLOAT_EQ(stored->confidence->score, 0.35F);
  EXPECT_EQ(list(session).size(), 2u);  // the other-case title is its own row
  EXPECT_EQ(list(std::nullopt).size(), 3u);
  EXPECT_EQ(list(std::nullopt, 0).size(), 1u);

  // A finding without session matches the stored one without session.
  ASSERT_TRUE(upsert_findings(store.db, {make("Missing HSTS header on a.test", std::nullopt)}));
  EXPECT_EQ(list(std::nullopt).size(), 3u);
}

TEST_F(FindingStorageTest, RequestAnalysisNeverLowersAStoredSessionFinding) {
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4(), c = Uuid::random_v4(), d = Uuid::random_v4();
  Finding session_finding = make("HTTP 500 on GET /x", session, {"3 requests to GET /x returned HTTP 500."});
  session_finding.occurrence_count = 3;
  session_finding.related_request_ids = {a, b, c};
  ASSERT_TRUE(upsert_findings(store.db, {session_finding}));
  ASSERT_TRUE(set_finding_dismissed(store.db, session_finding.id));

  // The request pass saw one of the three, and a neighbour the session pass had not.
  Finding seen_by_request = make("HTTP 500 on GET /x", session, {"1 request to GET /x returned HTTP 500."});
  seen_by_request.severity = FindingSeverity::Critical;
  seen_by_request.related_request_ids = {c, d};
  ASSERT_TRUE(upsert_findings(store.db, {seen_by_request}, FindingUpdate::NeverLower));
  auto kept = load_finding_row(store.db, session_finding.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->occurrence_count, 3u);
  EXPECT_EQ(kept->facts, session_finding.facts);
  EXPECT_EQ(kept->related_request_ids, (std::vector<Uuid>{a, b, c, d}));
  EXPECT_EQ(kept->severity, FindingSeverity::Critical);
  EXPECT_TRUE(kept->dismissed);

  // A request pass that counts more takes over the content, still keeping ids, flags and the union.
  Finding larger = make("HTTP 500 on GET /x", session, {"5 requests to GET /x returned HTTP 500."});
  larger.occurrence_count = 5;
  larger.related_request_ids = {d};
  ASSERT_TRUE(upsert_findings(store.db, {larger}, FindingUpdate::NeverLower));
  kept = load_finding_row(store.db, session_finding.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->occurrence_count, 5u);
  EXPECT_EQ(kept->facts, larger.facts);
  EXPECT_EQ(kept->related_request_ids, (std::vector<Uuid>{a, b, c, d}));
  EXPECT_TRUE(kept->dismissed);

  // The session pass itself replaces what it finds.
  ASSERT_TRUE(upsert_findings(store.db, {seen_by_request}));
  EXPECT_EQ(load_finding_row(store.db, session_finding.id)->occurrence_count, 1u);
}

TEST_F(FindingStorageTest, ABatchIsWrittenWholeOrNotAtAll) {
  store.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON intelligence_findings WHEN NEW.title = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto written = upsert_findings(store.db, {make("first", session), make("refused", session)});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("refused by the test"), std::string::npos);
  EXPECT_TRUE(list(std::nullopt).empty());
}

TEST_F(FindingStorageTest, ListsReportADatabaseErrorInsteadOfAShortList) {
  ASSERT_TRUE(upsert_findings(store.db, {make("a", session), make("b", session)}));
  store.fail_after(0);
  EXPECT_FALSE(list_findings_rows(store.db, session, 10));
  EXPECT_FALSE(list_findings_rows(store.db, std::nullopt, 10));
  EXPECT_FALSE(list_findings_for_request_rows(store.db, Uuid::random_v4()));
  store.stop_failing();
  EXPECT_EQ(list(session).size(), 2u);
}

TEST_F(FindingStorageTest, RequestListingFindsRelatedIdsAndFlagsReportMissingRows) {
  const Uuid request = Uuid::random_v4();
  Finding related = make("group", session);
  related.request_id = Uuid::random_v4();
  related.related_request_ids = {Uuid::random_v4(), request};
  Finding own = make("own", session);
  own.request_id = request;
  ASSERT_TRUE(upsert_findings(store.db, {related, own, make("unrelated", session)}));
  auto rows = list_findings_for_request_rows(store.db, request);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  const Uuid nobody = Uuid::random_v4();
  EXPECT_EQ(set_finding_dismissed(store.db, nobody).error(), storage::StorageError::not_found());
  EXPECT_EQ(set_finding_not_an_issue(store.db, nobody).error(), storage::StorageError::not_found());
  EXPECT_EQ(reset_finding_state(store.db, nobody).error(), storage::StorageError::not_found());
  EXPECT_EQ(load_finding_row(store.db, nobody).error(), storage::StorageError::not_found());
}

TEST_F(FindingStorageTest, OddRowsReadBackConservatively) {
  store.exec(
      "INSERT INTO intelligence_findings (id, category, severity, title, summary, facts_json, inferences_json, "
      "recommendations_json, confidence_level, confidence_score, confidence_reason, session_id, request_id, "
      "related_request_ids_json, created_at, occurrence_count) VALUES "
      "('not-a-uuid', 'BOGUS', 'URGENT', 't', 's', 'oops', ' [\"i\"] ', '[1]', 'VERY_HIGH', 0.9, NULL, ?1, 'x', "
      "'[\"bad\"]', 'yesterday', -5), "
      "(?2, 'low', 'low', 't2', 's', '[]', '[]', '[]', NULL, 0.9, 'r', NULL, NULL, '[]', '2024-05-01T10:00:00+02:00', 0)",
      [&](storage::Statement& s) {
        s.bind(1, session.to_string());
        s.bind(2, Uuid::random_v4().to_string());
      });
  store.exec("INSERT INTO intelligence_findings (id, category, severity, title, summary, facts_json, inferences_json, "
             "recommendations_json, related_request_ids_json, created_at) VALUES "
             "(?1, 'AUTH', 'LOW', X'74', 's', '[]', '[]', '[]', '[]', 'x')",
             [&](storage::Statement& s) { s.bind(1, Uuid::random_v4().to_string()); });
  const auto rows = list(std::nullopt);
  ASSERT_EQ(rows.size(), 2u);  // the row whose title is a blob is skipped
  const Finding& odd = rows[0].title == "t" ? rows[0] : rows[1];
  const Finding& plain = rows[0].title == "t" ? rows[1] : rows[0];
  EXPECT_TRUE(odd.id.is_nil());
  EXPECT_EQ(odd.category, FindingCategory::Api);
  EXPECT_EQ(odd.severity, FindingSeverity::Info);
  EXPECT_TRUE(odd.facts.empty());
  EXPECT_EQ(odd.inferences, std::vector<std::string>{"i"});
  EXPECT_TRUE(odd.recommendations.empty());
  EXPECT_EQ(odd.confidence->level, ConfidenceLevel::Low);
  EXPECT_EQ(odd.confidence->reason, "");
  EXPECT_EQ(odd.session_id, session);
  EXPECT_FALSE(odd.request_id);
  EXPECT_TRUE(odd.related_request_ids.empty());
  EXPECT_EQ(odd.occurrence_count, 1u);
  EXPECT_LE(now_utc() - odd.created_at, std::chrono::minutes(5));
  EXPECT_EQ(plain.category, FindingCategory::Api);  // lower-case names are outside the enumeration
  EXPECT_FALSE(plain.confidence);
  EXPECT_EQ(format_time_json(plain.created_at), "2024-05-01T08:00:00Z");
  EXPECT_EQ(plain.occurrence_count, 1u);
}

}  // namespace
}  // namespace norvanta::intelligence
