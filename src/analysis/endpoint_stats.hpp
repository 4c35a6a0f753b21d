#pragma once
// Per-endpoint figures (method as stored and normalised path): count, average and p95 of the
// total time, the share of responses at or above 400, and bytes; and the change of each
// endpoint's p95 and error rate from one capture session to another.

#include "analysis/analytics_query.hpp"
#include "analysis/performance_summary.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::analysis {

enum class EndpointSortKey { Count, AvgDuration, P95, ErrorRate, TotalBytes };

struct EndpointStats {
  std::string method;
  std::string normalized_path;
  std::uint64_t count = 0;
  std::optional<double> avg_ms;
  std::optional<double> p95_ms;
  double error_rate = 0.0;  // responses >= 400 (fixed bound) or transport failures, per request
  std::uint64_t total_bytes = 0;
};

struct EndpointRegression {
  std::string method;
  std::string normalized_path;
  std::optional<double> before_p95_ms;
  std::optional<double> after_p95_ms;
  std::optional<double> p95_change_pct;
  double before_error_rate = 0.0;
  double after_error_rate = 0.0;
  std::optional<double> error_rate_change_pct;
};

// At most max(limit, 1) endpoints, largest first by the key; absent averages and p95s last.
storage::StorageResult<std::vector<EndpointStats>> endpoint_stats(const storage::SharedDatabase& db,
                                                                  const AnalyticsQuery& query, EndpointSortKey key,
                                                                  std::uint32_t limit);

// Endpoints present in both sessions, the largest p95 slowdown first, absent changes last.
storage::StorageResult<std::vector<EndpointRegression>> endpoint_regressions(const storage::SharedDatabase& db,
                                                                             const Uuid& session_a,
                                                                             const Uuid& session_b,
                                                                             std::uint32_t limit);

template <class J>
J endpoint_stats_json(const EndpointStats& e) {
  J out = J::object();
  out["method"] = e.method;
  out["normalized_path"] = e.normalized_path;
  out["count"] = e.count;
  out["avg_ms"] = optional_real_json<J>(e.avg_ms);
  out["p95_ms"] = optional_real_json<J>(e.p95_ms);
  out["error_rate"] = e.error_rate;
  out["total_bytes"] = e.total_bytes;
  return out;
}

template <class J>
J endpoint_regression_json(const EndpointRegression& r) {
  J out = J::object();
  out["method"] = r.method;
  out["normalized_path"] = r.normalized_path;
  out["before_p95_ms"] = optional_real_json<J>(r.before_p95_ms);
  out["after_p95_ms"] = optional_real_json<J>(r.after_p95_ms);
  out["p95_change_pct"] = optional_real_json<J>(r.p95_change_pct);
  out["before_error_rate"] = r.before_error_rate;
  out["after_error_rate"] = r.after_error_rate;
  out["error_rate_change_pct"] = optional_real_json<J>(r.error_rate_change_pct);
  return out;
}

}  // namespace norvanta::analysis
