#include "analysis/analytics_query.hpp"
#include "storage/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvanta::analysis {
namespace {

// Every analysis leaves out the sessions being deleted and the copies not yet whole.
const std::string kListed = "WHERE te.session_id NOT IN (SELECT id FROM sessions WHERE format != 'NATIVE')";

Timestamp time_of(std::string_view text) {
  auto parsed = parse_time(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Timestamp{});
}

TEST(AnalyticsWhereClause, BindsOnlyTheSetConditionsAsStoredUtcText) {
  const Uuid session = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F");
  struct Case {
    AnalyticsQuery query;
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {{}, std::string(kListed), {}},
      {{{}, {}, time_of("2024-05-01T10:00:00Z")}, kListed + " AND req.timestamp <= ?", {"2024-05-01T10:00:00+00:00"}},
      {{session, time_of("2024-05-01T10:00:00+02:00"), time_of("2024-05-01T10:00:00.5-05:30")},
       kListed + " AND te.session_id = ? AND req.timestamp >= ? AND req.timestamp <= ?",
       {"0a1b2c3d-0000-4000-8000-00000000000f", "2024-05-01T08:00:00+00:00", "2024-05-01T15:30:00.500+00:00"}},
      {{{}, time_of("2024-05-01T10:00:00.123456789Z"), {}}, kListed + " AND req.timestamp >= ?",
       {"2024-05-01T10:00:00.123456789+00:00"}},
      {{{}, time_of("2024-05-01T10:00:00.120000Z"), {}}, kListed + " AND req.timestamp >= ?",
       {"2024-05-01T10:00:00.120+00:00"}},
  };
  for (const auto& c : cases) {
    const WhereClause where = analytics_where_clause(c.query);
    EXPECT_EQ(where.text, c.text);
    EXPECT_EQ(where.values, c.values);
  }
}

TEST(EndpointPath, ReplacesIdPiecesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/users/42", "/api/users/:id"},
      {"/api/users/42/", "/api/users/:id/"},
      {"/", "/"},
      {"", ""},
      {"/api/a1/items", "/api/a1/items"},
      {"/files/2024", "/files/:id"},
      {"/x/0A1B2C3D-0000-4000-8000-00000000000F", "/x/:id"},
      {"/x/0123456789abcdef0123456789abcdef", "/x/:id"},
      {"/x/deadbeef", "/x/deadbeef"},
      {"/x/0123456789abcde", "/x/0123456789abcde"},
      {"/x/0123456789abcdef", "/x/:id"},
      {"/x/123abc", "/x/123abc"},
      {"/x/0a1b2c3d-0000-4000-8000-00000000000g", "/x/0a1b2c3d-0000-4000-8000-00000000000g"},
      {"//7//", "//:id//"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(normalize_path(path), expected) << path;
}

TEST(EndpointPath, TakesThePathOfAbsoluteUrlsAndWholeTextOtherwise) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.test/a/42?x=1#f", "/a/:id"},
      {"https://h.test", "/"},
      {"http://h.test/a/../b/7", "/b/:id"},
      {"/a/7?x=1", "/a/7?x=1"},  // relative: the whole text, query included
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(endpoint_path(url), expected) << url;
}

TEST(AnalyticsRules, ChangePercentageLimitClampAndPercentiles) {
  EXPECT_EQ(change_pct(10.0, 15.0), 50.0);
  EXPECT_EQ(change_pct(10.0, 5.0), -50.0);
  EXPECT_EQ(change_pct(4.0, 0.0), -100.0);
  EXPECT_EQ(change_pct(0.0, 5.0), std::nullopt);
  EXPECT_EQ(change_pct(std::nullopt, 5.0), std::nullopt);
  EXPECT_EQ(change_pct(5.0, std::nullopt), std::nullopt);

  EXPECT_EQ(clamp_row_limit(0), 1);
  EXPECT_EQ(clamp_row_limit(7), 7);
  EXPECT_EQ(clamp_row_limit(250000), 200000);

  using storage::percentile_of_sorted;
  EXPECT_EQ(percentile_of_sorted({}, 0.5), std::nullopt);
  EXPECT_EQ(percentile_of_sorted({7}, 0.99), 7.0);
  EXPECT_EQ(percentile_of_sorted({10, 20}, 0.5), 20.0);  // round(0.5) = 1
  EXPECT_EQ(percentile_of_sorted({10, 20, 30}, 0.5), 20.0);
  EXPECT_EQ(percentile_of_sorted({10, 20, 30}, 0.75), 30.0);  // round(1.5) = 2
}

}  // namespace
}  // namespace norvanta::analysis
