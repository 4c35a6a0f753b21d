#include "storage/traffic_stats.hpp"

#include "storage/listing_rows.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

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

// A summary given again from the cache is the one a new reading gives: after a change through the
// same connection, after one committed by another connection (the capture writer's), and for
// another scope or other thresholds.
TEST(TrafficStatsTest, TheCacheGivesWhatANewReadingGives) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  TrafficStatsCache cache;
  const auto expect_fresh = [&](const std::optional<Uuid>& scope, const MetricThresholds& thresholds) {
    auto cached = cache.summary(t.db, scope, thresholds);
    ASSERT_TRUE(cached.has_value()) << cached.error().display();
    EXPECT_EQ(*cached, compute_traffic_stats(t.db, scope, thresholds).value());
  };
  t.save(make_event(session, "https://x.test/", 200));
  expect_fresh(std::nullopt, {});
  expect_fresh(std::nullopt, {});
  t.save(make_event(session, "https://x.test/", 500));  // the same connection
  expect_fresh(std::nullopt, {});
  {
    auto other = Connection::open(t.dir.path() / "norvanta.sqlite3");
    ASSERT_TRUE(other.has_value()) << other.error();
    ASSERT_TRUE((*other)->execute("UPDATE responses SET size_bytes = 5000000").has_value());
  }
  expect_fresh(std::nullopt, {});
  expect_fresh(session, {});
  expect_fresh(session, {250.0, 10, 500});
  EXPECT_EQ(cache.summary(t.db, std::nullopt, {}).value().large_count, 2u);
}

// Refuses every read of the responses table, which any summary needs; lets everything else be.
int refuse_responses(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_READ && table != nullptr && std::string_view(table) == "responses" ? SQLITE_DENY : SQLITE_OK;
}

// A store no second connection can open (a temporary one): the cache reads on the shared
// connection, whose own commits leave the data version as it was, so only its count of changes
// tells the cache that a summary is out of date. And it does cache: with nothing changed, a
// summary comes again without a reading (which would be refused here).
TEST(TrafficStatsTest, TheCacheOnTheSharedConnectionSeesItsOwnWritesAndKeepsTheRest) {
  auto connection = Connection::open("");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ASSERT_TRUE(run_migrations(**connection));
  const SharedDatabase db(std::move(*connection));
  ASSERT_TRUE(db.file_path().empty());
  const Uuid session = Uuid::random_v4();
  testing::exec_statement(db, "INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, 's', ?2, ?2, ?1)",
                          [&](Statement& s) {
                            s.bind(1, session.to_string());
                            s.bind(2, format_time_column(now_utc()));
                          });
  TrafficStatsCache cache;
  for (const std::uint16_t status : {200, 500, 503}) {
    ASSERT_TRUE(save_traffic_event(db, make_event(session, "https://x.test/", status)).has_value());
    auto cached = cache.summary(db, session, {});
    ASSERT_TRUE(cached.has_value()) << cached.error().display();
    EXPECT_EQ(*cached, compute_traffic_stats(db, session, {}).value());
  }
  EXPECT_EQ(cache.summary(db, session, {}).value().error_count, 2u);

  sqlite3_set_authorizer(db.lock()->raw(), &refuse_responses, nullptr);
  ASSERT_FALSE(compute_traffic_stats(db, session, {}).has_value());
  auto kept = cache.summary(db, session, {});
  sqlite3_set_authorizer(db.lock()->raw(), nullptr, nullptr);
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(kept->total_requests, 3u);
}

TEST(TrafficStatsTest, JsonKeepsTheFieldOrderAndNulls) {
  MetricsSummary summary;
  summary.total_requests = 2;
  summary.avg_ms = 12.0;
  EXPECT_EQ(to_json_text(metrics_summary_json<OrderedJson>(summary)),
            "{\"total_requests\":2,\"error_count\":0,\"slow_count\":0,\"large_count\":0,\"avg_ms\":12.0,"
            "\"p50_ms\":null,\"p75_ms\":null,\"p90_ms\":null,\"p95_ms\":null,\"p99_ms\":null,\"transferred_bytes\":0}");
}

}  // namespace
}  // namespace norvanta::storage
