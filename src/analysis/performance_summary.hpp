#pragma once
// The headline figures of one analytics filter (counts under the user's failure threshold,
// average and percentiles of the total time, bytes, the slowest request and the largest
// response) and the comparison of two capture sessions' figures.

#include "analysis/analytics_query.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvanta::analysis {

// One traffic event named by its id, method and URL.
struct RequestRef {
  Uuid id;
  std::string method;
  std::string url;
};

struct PerformanceSummary {
  std::uint64_t total_requests = 0;
  // Each exchange is counted in exactly one of these three, so they add up to the total.
  std::uint64_t successful_requests = 0;  // status below error_status_min, transfer not failed
  std::uint64_t failed_requests = 0;      // status at or above it, or a transport failure
  std::uint64_t in_flight_requests = 0;   // neither a response nor a failure yet
  std::optional<double> avg_ms;
  std::optional<double> p50_ms;
  std::optional<double> p75_ms;
  std::optional<double> p90_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint64_t total_transfer_bytes = 0;
  std::optional<double> avg_response_size_bytes;
  std::optional<RequestRef> slowest_request;
  std::optional<double> slowest_request_duration_ms;
  std::optional<RequestRef> largest_response;
  std::optional<std::uint64_t> largest_response_bytes;
};

struct SessionComparison {
  PerformanceSummary session_a_summary;
  PerformanceSummary session_b_summary;
  std::optional<double> request_count_change_pct;
  std::optional<double> error_change_pct;
  std::optional<double> p95_change_pct;
  std::optional<double> transferred_change_pct;
};

// One pass over the matching exchanges, read in slices; only error_status_min of the thresholds is used.
storage::StorageResult<PerformanceSummary> performance_summary(const storage::SharedDatabase& db,
                                                               const AnalyticsQuery& query,
                                                               const storage::MetricThresholds& thresholds);

// Summaries of the two sessions and the changes from the first to the second.
storage::StorageResult<SessionComparison> compare_session_summaries(const storage::SharedDatabase& db,
                                                                    const Uuid& session_a, const Uuid& session_b,
                                                                    const storage::MetricThresholds& thresholds);

template <class J>
J optional_real_json(const std::optional<double>& value) {
  return value ? J(*value) : J(nullptr);
}

template <class J>
J request_ref_json(const RequestRef& ref) {
  J out = J::object();
  out["id"] = ref.id.to_string();
  out["method"] = ref.method;
  out["url"] = ref.url;
  return out;
}

template <class J>
J performance_summary_json(const PerformanceSummary& s) {
  J out = J::object();
  out["total_requests"] = s.total_requests;
  out["successful_requests"] = s.successful_requests;
  out["failed_requests"] = s.failed_requests;
  out["in_flight_requests"] = s.in_flight_requests;
  out["avg_ms"] = optional_real_json<J>(s.avg_ms);
  out["p50_ms"] = optional_real_json<J>(s.p50_ms);
  out["p75_ms"] = optional_real_json<J>(s.p75_ms);
  out["p90_ms"] = optional_real_json<J>(s.p90_ms);
  out["p95_ms"] = optional_real_json<J>(s.p95_ms);
  out["p99_ms"] = optional_real_json<J>(s.p99_ms);
  out["total_transfer_bytes"] = s.total_transfer_bytes;
  out["avg_response_size_bytes"] = optional_real_json<J>(s.avg_response_size_bytes);
  out["slowest_request"] = s.slowest_request ? request_ref_json<J>(*s.slowest_request) : J(nullptr);
  out["slowest_request_duration_ms"] = optional_real_json<J>(s.slowest_request_duration_ms);
  out["largest_response"] = s.largest_response ? request_ref_json<J>(*s.largest_response) : J(nullptr);
  out["largest_response_bytes"] = s.largest_response_bytes ? J(*s.largest_response_bytes) : J(nullptr);
  return out;
}

template <class J>
J session_comparison_json(const SessionComparison& c) {
  J out = J::object();
  out["session_a_summary"] = performance_summary_json<J>(c.session_a_summary);
  out["session_b_summary"] = performance_summary_json<J>(c.session_b_summary);
  out["request_count_change_pct"] = optional_real_json<J>(c.request_count_change_pct);
  out["error_change_pct"] = optional_real_json<J>(c.error_change_pct);
  out["p95_change_pct"] = optional_real_json<J>(c.p95_change_pct);
  out["transferred_change_pct"] = optional_real_json<J>(c.transferred_change_pct);
  return out;
}

}  // namespace norvanta::analysis
