#include "storage/traffic_stats.hpp"

#include "storage/listing_rows.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

TEST(TrafficStatsTest, EmptyScopeGivesZerosAndNulls) {
  TrafficDatabase t;
  const MetricsSummary expected{};
  EXPECT_EQ(compute_traffic_stats(t.db, std::nullopt, {}), expected);
  EXPECT_EQ(compute_traffic_stats(t.db, t.add_session(), {}), expected);
}

TEST(TrafficStatsTest, PercentilesTakeTheNearestRankRoundingHalvesUp) {
  const struct {
    std::vector<double> durations;
    double avg, p50, p75, p90, p95, p99;
  } cases[] = {
      {{7.5}, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5},
      {{10, 20}, 15, 20, 20, 20, 20, 20},
      {{40, 10, 30, 20}, 25, 30, 30, 40, 40, 40},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 6, 8, 9, 10, 10},
  };
  for (const auto& c : cases) {
    TrafficDatabase t;
    const Uuid session = t.add_session();
    for (double ms : c.durations) {
      TrafficEvent event = make_event(session);
      event.response->timing.total_ms = ms;
      t.save(event);
    }
    auto summary = compute_traffic_stats(t.db, session, {});
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->avg_ms, c.avg);
    EXPECT_EQ(summary->p50_ms, c.p50);
    EXPECT_EQ(summary->p75_ms, c.p75);
    EXPECT_EQ(summary->p90_ms, c.p90);
    EXPECT_EQ(summary->p95_ms, c.p95);
    EXPECT_EQ(summary->p99_ms, c.p99);
  }
}

// The same figures whether the rows are read from the listing table, from the stored rows above
// its mark, or some from each.
TEST(TrafficStatsTest, CountsUseTheThresholdsAndTheScope) {
  for (const std::int64_t covered : {0, 3, 100}) {
    SCOPED_TRACE(std::to_string(covered) + " rows in the listing table");
    TrafficDatabase t;
    const Uuid session = t.add_session();
    auto add = [&](const Uuid& s, std::uint16_t status, std::optional<double> ms, std::uint64_t size,
                   ErrorState state = ErrorState::None, bool with_response = true, const char* method = "GET") {
      TrafficEvent event = make_event(s, "https://x.test/", status);
      event.request.method = method;
      event.error_state = state;
      event.response->timing.total_ms = ms;
      event.response->size_bytes = size;
      if (!with_response) event.response.reset();
      t.save(event);
    };
    add(session, 404, 100.0, 10);                           // error by status
    add(session, 399, 250.0, 2048, ErrorState::HttpError);  // not an error here; slow; large
    add(session, 200, std::nullopt, 4096);                  // large, no duration
    add(session, 0, std::nullopt, 0, ErrorState::TransportFailure, false);  // error, no response
    add(session, 502, 10.0, 0, ErrorState::TransportFailure);               // one error, though both say so
    add(session, 200, 60000.0, 0, ErrorState::None, true, "CONNECT");       // a tunnel: counted, not timed
    add(t.add_session(), 500, 9999.0, 999999);              // another session
    // Sessions being copied or deleted, unseen in every summary.
    for (const std::string_view format : {kSessionBeingCopied, kSessionBeingDeleted}) {
      const Uuid unseen = t.add_session();
      add(unseen, 503, 20.0, 777);
      add(unseen, 0, std::nullopt, 0, ErrorState::TransportFailure, false);
      t.mark_session(unseen, format);
    }
    ASSERT_TRUE(catch_up_listing_step(*t.db.lock(), covered).has_value());

    const MetricThresholds thresholds{250.0, 2048, 400};
    auto summary = compute_traffic_stats(t.db, session, thresholds);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->total_requests, 6u);
    EXPECT_EQ(summary->error_count, 3u);
    EXPECT_EQ(summary->slow_count, 1u);
    EXPECT_EQ(summary->large_count, 2u);
    EXPECT_EQ(summary->avg_ms, 120.0);
    EXPECT_EQ(summary->p50_ms, 100.0);
    EXPECT_EQ(summary->transferred_bytes, 10u + 2048 + 4096);

    auto all = compute_traffic_stats(t.db, std::nullopt, thresholds);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->total_requests, 7u);
    EXPECT_EQ(all->error_count, 4u);
    EXPECT_EQ(all->transferred_bytes, 10u + 2048 + 4096 + 999999);
  }
}

}  // namespace
}  // namespace norvanta::storage
