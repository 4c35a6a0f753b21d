// The analyses read their rows in slices: the size of the slices changes no figure, and what is
// stored while an analysis reads (between two slices) is not counted.
#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/repetition.hpp"
#include "analysis/timing_views.hpp"
#include "analysis/traffic_breakdown.hpp"
#include "analytics_fixture.hpp"
#include "storage/read_slices.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <nlohmann/json.hpp>

namespace norvanta::analysis {
namespace {

using testing::AnalyticsDatabase;
using testing::at_second;
using testing::Exchange;
using Json = nlohmann::json;

const storage::MetricThresholds kThresholds{1000.0, 1048576, 400};

template <class T>
Json or_error(const storage::StorageResult<T>& result, auto&& write) {
  if (!result) return Json("error: " + result.error().text);
  return write(*result);
}

template <class T, class Write>
Json list(const storage::StorageResult<std::vector<T>>& result, Write write) {
  return or_error(result, [&](const std::vector<T>& items) { return list_json<Json>(items, write); });
}

// Every analysis of the Performance page and the session comparison, as the commands answer them.
Json every_analysis(const storage::SharedDatabase& db, const AnalyticsQuery& query, const Uuid& other) {
  Json out = Json::object();
  out["summary"] = or_error(performance_summary(db, query, kThresholds), performance_summary_json<Json>);
  out["endpoints"] = list(endpoint_stats(db, query, EndpointSortKey::P95, 50), endpoint_stats_json<Json>);
  out["waterfall"] = or_error(waterfall_rows(db, query, 6), [](const std::vector<WaterfallRow>& rows) {
    return list_json<Json>(waterfall_entries_from_rows(rows), waterfall_entry_json<Json>);
  });
  out["critical"] = or_error(critical_path(db, query, 100), critical_path_json<Json>);
  out["dependencies"] = list(request_dependencies(db, query, 100), request_dependency_json<Json>);
  out["retries"] = list(retry_groups(db, query, 2, 10), retry_group_json<Json>);
  out["duplicates"] = list(duplicate_groups(db, query, 10), duplicate_group_json<Json>);
  out["timeseries"] = list(performance_timeseries(db, query, 3), timeseries_bucket_json<Json>);
  out["slow"] = list(slow_requests(db, query, 20, 4), slow_request_json<Json>);
  out["hosts"] = list(host_stats(db, query, 2), host_stats_json<Json>);
  for (const auto by : {ErrorGroupBy::Status, ErrorGroupBy::Host, ErrorGroupBy::Path, ErrorGroupBy::Method}) {
    out["errors"].push_back(list(error_groups(db, query, by, kThresholds), error_group_json<Json>));
  }
  if (query.session_id) {
    out["comparison"] = or_error(compare_session_summaries(db, *query.session_id, other, kThresholds),
                                 session_comparison_json<Json>);
    out["regressions"] =
        list(endpoint_regressions(db, *query.session_id, other, 10), endpoint_regression_json<Json>);
  }
  return out;
}

class SlicedAnalysisTest : public ::testing::Test {
 protected:
  SlicedAnalysisTest() {
    // Ties in time, size and duration, tunnels, failures, exchanges still in flight, ids in paths,
    // repeats within and beyond the retry window, another host, and another session between them.
    const char* const hosts[] = {"a.test", "b.test", "a.test"};
    for (int i = 0; i < 24; ++i) {
      Exchange e;
      e.host = hosts[i % 3];
      e.url = "https://" + e.host + "/items/" + std::to_string(i % 4) + (i % 5 == 0 ? "?q=1" : "");
      e.method = i % 7 == 0 ? "POST" : (i == 11 ? "CONNECT" : "GET");
      e.timestamp = at_second(i / 2 * 3 % 40);
      e.status = i % 6 == 5 ? std::nullopt : std::optional<int>(i % 4 == 3 ? 503 : 200);
      e.total_ms = i % 8 == 7 ? std::nullopt : std::optional<double>(10.0 * (i % 5) + 0.25 * i);
      e.response_ms = e.total_ms ? std::optional<double>(*e.total_ms / 3) : std::nullopt;
      e.size = (i % 3) * 100;
      e.error_state = i == 17 ? "TRANSPORT_FAILURE" : "NONE";
      store.add(i % 4 == 2 ? other : session, e);
    }
  }

  AnalyticsDatabase store;
  Uuid session = store.add_session();
  Uuid other = store.add_session("other");
};

TEST_F(SlicedAnalysisTest, FiguresAreTheSameForEverySliceSize) {
  const AnalyticsQuery queries[] = {{session, {}, {}}, {std::nullopt, {}, {}},
                                    {session, parse_timestamp_or_now(at_second(6)), parse_timestamp_or_now(at_second(30))}};
  for (const auto& query : queries) {
    const Json whole = every_analysis(store.db, query, other);
    EXPECT_EQ(whole["summary"]["total_requests"].get<int>() > 0, true);
    for (const std::int64_t rows : {1, 2, 5, 1000}) {
      SCOPED_TRACE(rows);
      const storage::SlicesOnThisThread slices(rows);
      EXPECT_EQ(every_analysis(store.db, query, other), whole);
    }
  }
}

// Between two slices an exchange is stored and the log started over: neither changes the figures
// of the analysis that is reading, and the log starts over every time.
TEST_F(SlicedAnalysisTest, ExchangesStoredWhileReadingAreNotCounted) {
  const AnalyticsQuery query{session, {}, {}};
  using Analysis = std::function<Json()>;
  const std::pair<const char*, Analysis> analyses[] = {
      {"summary", [&] { return or_error(performance_summary(store.db, query, kThresholds), performance_summary_json<Json>); }},
      {"slowest", [&] { return list(slow_requests(store.db, query, 20, 4), slow_request_json<Json>); }},
      {"hosts", [&] { return list(host_stats(store.db, query, 5), host_stats_json<Json>); }},
  };
  double late_ms = 9000;  // each one slower than every exchange before it
  for (const auto& [name, analysis] : analyses) {
    SCOPED_TRACE(name);
    const Json before = analysis();
    int gaps = 0;
    int cuts = 0;
    Json during;
    {
      const storage::SlicesOnThisThread slices(3, [&] {
        ++gaps;
        store.add(session, {.url = "https://a.test/late", .timestamp = at_second(1), .status = 500,
                            .total_ms = ++late_ms, .size = 1 << 20});
        auto connection = store.db.lock();
        const storage::LockPatience no_wait(*connection, std::chrono::milliseconds(0));
        auto checkpoint = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint && checkpoint->step().value_or(false) && checkpoint->column_int64(0) == 0) ++cuts;
      });
      during = analysis();
    }
    EXPECT_EQ(during, before);
    EXPECT_GT(gaps, 2);
    EXPECT_EQ(cuts, gaps);
    EXPECT_NE(analysis(), before);  // once read again, they are counted
  }
}

}  // namespace
}  // namespace norvanta::analysis
