#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/repetition.hpp"
#include "analysis/timing_views.hpp"
#include "analysis/traffic_breakdown.hpp"

#include <gtest/gtest.h>

namespace norvanta::analysis {
namespace {

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys = std::vector<std::string>;

// The desktop road keeps the declared key order; the bridge sorts the same keys.
TEST(AnalysisRecordWriters, WriteTheDeclaredKeyOrder) {
  const Timestamp t = *parse_time("2024-05-01T10:00:00.250Z");
  const std::pair<OrderedJson, Keys> cases[] = {
      {request_ref_json<OrderedJson>({}), {"id", "method", "url"}},
      {performance_query_json<OrderedJson>({}), {"session_id", "since", "until"}},
      {session_comparison_json<OrderedJson>({}),
       {"session_a_summary", "session_b_summary", "request_count_change_pct", "error_change_pct", "p95_change_pct",
        "transferred_change_pct"}},
      {timeseries_bucket_json<OrderedJson>({t, 1, 0, {}, 0}),
       {"bucket_start", "request_count", "error_count", "avg_latency_ms", "transferred_bytes"}},
      {slow_request_json<OrderedJson>({}),
       {"id", "method", "url", "status_code", "duration_ms", "ttfb_ms", "size_bytes", "protocol", "rule_made"}},
      {host_stats_json<OrderedJson>({}), {"host", "count", "error_count", "avg_ms", "total_bytes"}},
      {error_group_json<OrderedJson>({}), {"key", "count"}},
      {endpoint_stats_json<OrderedJson>({}),
       {"method", "normalized_path", "count", "avg_ms", "p95_ms", "error_rate", "total_bytes"}},
      {endpoint_regression_json<OrderedJson>({}),
       {"method", "normalized_path", "before_p95_ms", "after_p95_ms", "p95_change_pct", "before_error_rate",
        "after_error_rate", "error_rate_change_pct"}},
      {waterfall_entry_json<OrderedJson>({}),
       {"id", "method", "host", "path", "status_code", "start_offset_ms", "duration_ms"}},
      {critical_path_json<OrderedJson>({1.0, {CriticalPathItem{}}, "n"}), {"total_session_duration_ms", "path", "note"}},
      {critical_path_json<OrderedJson>({1.0, {CriticalPathItem{}}, "n"})["path"][0],
       {"id", "method", "url_or_path", "start_offset_ms", "duration_ms", "contribution_pct"}},
      {request_dependency_json<OrderedJson>({}), {"from", "to", "signal"}},
      {retry_group_json<OrderedJson>({"GET", "/a", {{Uuid{}, t, 200}}}), {"method", "normalized_path", "occurrences"}},
      {retry_group_json<OrderedJson>({"GET", "/a", {{Uuid{}, t, 200}}})["occurrences"][0], {"id", "timestamp", "status_code"}},
      {duplicate_group_json<OrderedJson>({}), {"method", "url", "count", "occurrence_ids"}},
  };
  for (const auto& [json, keys] : cases) EXPECT_EQ(keys_of(json), keys) << json.dump();
  EXPECT_EQ(keys_of(performance_summary_json<OrderedJson>({})).front(), "total_requests");
  EXPECT_EQ(keys_of(performance_summary_json<OrderedJson>({})).back(), "largest_response_bytes");
}

TEST(AnalysisRecordWriters, WriteTimesInUtcWithZAndRealsWithAFraction) {
  const Timestamp t = *parse_time("2024-05-01T12:00:00.250+02:00");
  EXPECT_EQ(to_json_text(timeseries_bucket_json<OrderedJson>({t, 1, 0, 120.0, 0})),
            R"({"bucket_start":"2024-05-01T10:00:00.250Z","request_count":1,"error_count":0,"avg_latency_ms":120.0,"transferred_bytes":0})");
  EXPECT_EQ(to_json_text(request_dependency_json<OrderedJson>({std::nullopt, Uuid{}, false})),
            R"({"from":null,"to":"00000000-0000-0000-0000-000000000000","signal":"UNKNOWN"})");
}

}  // namespace
}  // namespace norvanta::analysis
