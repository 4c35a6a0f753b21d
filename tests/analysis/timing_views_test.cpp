#include "analysis/timing_views.hpp"
#include "analytics_fixture.hpp"

#include <gtest/gtest.h>

namespace norvanta::analysis {
namespace {

// Rows starting `start_ms` after a fixed instant, lasting `duration` (none: no total time).
std::vector<WaterfallRow> rows_of(std::vector<std::pair<double, std::optional<double>>> timings) {
  const Timestamp base = *parse_time("2024-05-01T10:00:00Z");
  std::vector<WaterfallRow> rows;
  for (const auto& [start, duration] : timings) {
    rows.push_back({Uuid::random_v4(), "GET", "h.test", "/p", 200,
                    base + std::chrono::microseconds(static_cast<std::int64_t>(start * 1000)), duration});
  }
  return rows;
}

struct PathCase {
  std::vector<std::pair<double, std::optional<double>>> timings;
  std::vector<std::size_t> path;        // row indexes, earliest first
  std::vector<double> contributions;
  double total;
};

TEST(CriticalPath, ChainsRequestsThatFollowWithinTheTolerance) {
  const PathCase cases[] = {
      {{}, {}, {}, 0.0},
      {{{0, 120}}, {0}, {100.0}, 120.0},
      {{{0, 100}, {130, 300}}, {0, 1}, {25.0, 75.0}, 430.0},
      {{{0, 100}, {50, 300}}, {0, 1}, {25.0, 75.0}, 350.0},  // 50 + 50 = 100: still follows
      {{{0, 100}, {40, 300}}, {1}, {100.0}, 340.0},          // overlaps: the longer one alone
      {{{0, 100}, {40, 100}}, {0}, {100.0}, 140.0},          // equal: the earliest
      {{{0, 0}, {10, 0}}, {0}, {0.0}, 10.0},                 // all zero: no share
      {{{0, std::nullopt}, {500, 10}}, {1}, {100.0}, 510.0}, // untimed rows take no part but count
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.timings);
    const CriticalPath result = critical_path_from_rows(rows);
    EXPECT_EQ(result.total_session_duration_ms, c.total);
    ASSERT_EQ(result.path.size(), c.path.size());
    for (std::size_t i = 0; i < c.path.size(); ++i) {
      EXPECT_EQ(result.path[i].id, rows[c.path[i]].id);
      EXPECT_DOUBLE_EQ(result.path[i].contribution_pct, c.contributions[i]);
    }
    EXPECT_EQ(result.note.size(), 194u);
  }
}

TEST(RequestDependencies, NameTheOneEarlierRequestThatEndedLast) {
  struct Case {
    std::vector<std::pair<double, std::optional<double>>> timings;
    std::vector<std::optional<std::size_t>> from;
  } cases[] = {
      {{{0, 120}}, {std::nullopt}},
      {{{0, 100}, {130, 300}}, {std::nullopt, 0}},
      {{{0, 100}, {50, 10}}, {std::nullopt, 0}},
      {{{0, 100}, {40, 10}}, {std::nullopt, std::nullopt}},
      {{{0, 50}, {10, 40}, {200, 1}}, {std::nullopt, 0, std::nullopt}},  // two end at 50: a tie
      {{{0, 50}, {10, 40}, {20, 60}, {200, 1}}, {std::nullopt, 0, std::nullopt, 2}},  // a later end wins
      {{{0, std::nullopt}, {10, 5}}, {std::nullopt, 0}},  // untimed: ends when it starts
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.timings);
    const auto deps = dependencies_from_rows(rows);
    ASSERT_EQ(deps.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(deps[i].to, rows[i].id);
      EXPECT_EQ(deps[i].sequential, c.from[i].has_value()) << i;
      EXPECT_EQ(deps[i].from, c.from[i] ? std::optional<Uuid>(rows[*c.from[i]].id) : std::nullopt) << i;
    }
  }
}

TEST(Waterfall, ReadsTheEarliestRowsWithOffsetsFromTheFirst) {
  testing::AnalyticsDatabase store;
  const Uuid session = store.add_session();
  store.add(session, {.url = "https://h.test/b?q=1", .timestamp = "2024-05-01T10:00:01.0015+00:00", .total_ms = 5});
  const std::string first =
      store.add(session, {.id = "not-a-uuid", .url = "https://h.test/a", .timestamp = "2024-05-01T10:00:00+00:00",
                          .status = std::nullopt});
  store.add(session, {.timestamp = "2024-05-01T10:00:09+00:00"});
  auto rows = waterfall_rows(store.db, AnalyticsQuery{session, {}, {}}, 2);
  ASSERT_TRUE(rows) << rows.error().display();
  const auto entries = waterfall_entries_from_rows(std::move(*rows));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].id.is_nil());
  EXPECT_EQ(entries[0].status_code, std::nullopt);
  EXPECT_EQ(entries[0].start_offset_ms, 0.0);
  EXPECT_EQ(entries[1].path, "/b");
  EXPECT_EQ(entries[1].start_offset_ms, 1001.0);  // 1001.5 ms truncated
  EXPECT_EQ(entries[1].duration_ms, 5.0);
  (void)first;
}

// A browser's tunnel stays open for the whole visit: its lifetime would otherwise be the longest
// bar, head the critical path and stretch the session's duration.
TEST(Waterfall, ReadsATunnelAsUntimed) {
  testing::AnalyticsDatabase store;
  const Uuid session = store.add_session();
  const std::string tunnel = store.add(session, {.method = "CONNECT", .url = "https://h.test:443",
                                                 .timestamp = "2024-05-01T10:00:00+00:00", .total_ms = 60000});
  const std::string page =
      store.add(session, {.url = "https://h.test/", .timestamp = "2024-05-01T10:00:00.010+00:00", .total_ms = 80});
  auto rows = waterfall_rows(store.db, AnalyticsQuery{session, {}, {}}, 10);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].method, "CONNECT");
  EXPECT_EQ((*rows)[0].total_ms, std::nullopt);

  const CriticalPath path = critical_path_from_rows(*rows);
  ASSERT_EQ(path.path.size(), 1u);
  EXPECT_EQ(path.path[0].id.to_string(), page);
  EXPECT_EQ(path.total_session_duration_ms, 90.0);
  (void)tunnel;
}

}  // namespace
}  // namespace norvanta::analysis
