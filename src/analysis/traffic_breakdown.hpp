#pragma once
// Flat statistics of the filtered traffic: requests per epoch-aligned time bucket, the slow
// requests at or above a threshold, per-host figures and the failing requests grouped by status,
// host, path or method.

#include "analysis/analytics_query.hpp"
#include "analysis/performance_summary.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::analysis {

struct TimeseriesBucket {
  Timestamp bucket_start;
  std::uint64_t request_count = 0;
  std::uint64_t error_count = 0;  // error state other than NONE
  std::optional<double> avg_latency_ms;
  std::uint64_t transferred_bytes = 0;
};

struct SlowRequest {
  Uuid id;
  std::string method;
  std::string url;
  std::optional<std::uint16_t> status_code;
  std::optional<double> duration_ms;
  std::optional<double> ttfb_ms;  // total_ms - response_ms
  std::optional<std::uint64_t> size_bytes;
  std::string protocol;  // the stored protocol text
  bool rule_made = false;  // a rule blocked, mocked, delayed or throttled it: its time is not the site's alone
};

struct HostStats {
  std::string host;
  std::uint64_t count = 0;
  std::uint64_t error_count = 0;  // status >= 400 (fixed) or a transport failure
  std::optional<double> avg_ms;
  std::uint64_t total_bytes = 0;
};

struct ErrorGroup {
  std::string key;
  std::uint64_t count = 0;
};

enum class ErrorGroupBy { Status, Host, Path, Method };

// Buckets of `bucket_seconds` (0 counts as 1) aligned to the Unix epoch, ascending; only buckets
// that hold a request.
storage::StorageResult<std::vector<TimeseriesBucket>> performance_timeseries(const storage::SharedDatabase& db,
                                                                             const AnalyticsQuery& query,
                                                                             std::uint32_t bucket_seconds);
// Requests with total_ms >= threshold_ms, slowest first, at most the clamped limit.
storage::StorageResult<std::vector<SlowRequest>> slow_requests(const storage::SharedDatabase& db,
                                                               const AnalyticsQuery& query, double threshold_ms,
                                                               std::uint32_t limit);
// Hosts by request count, largest first, at most the clamped limit.
storage::StorageResult<std::vector<HostStats>> host_stats(const storage::SharedDatabase& db,
                                                          const AnalyticsQuery& query, std::uint32_t limit);
// Every group of failing requests (status >= error_status_min or a transport failure), largest
// first. The failing requests without a response form the STATUS group "No response".
storage::StorageResult<std::vector<ErrorGroup>> error_groups(const storage::SharedDatabase& db,
                                                             const AnalyticsQuery& query, ErrorGroupBy grouping,
                                                             const storage::MetricThresholds& thresholds);

template <class J>
J timeseries_bucket_json(const TimeseriesBucket& b) {
  J out = J::object();
  out["bucket_start"] = format_time_json(b.bucket_start);
  out["request_count"] = b.request_count;
  out["error_count"] = b.error_count;
  out["avg_latency_ms"] = optional_real_json<J>(b.avg_latency_ms);
  out["transferred_bytes"] = b.transferred_bytes;
  return out;
}

template <class J>
J slow_request_json(const SlowRequest& r) {
  J out = J::object();
  out["id"] = r.id.to_string();
  out["method"] = r.method;
  out["url"] = r.url;
  out["status_code"] = r.status_code ? J(*r.status_code) : J(nullptr);
  out["duration_ms"] = optional_real_json<J>(r.duration_ms);
  out["ttfb_ms"] = optional_real_json<J>(r.ttfb_ms);
  out["size_bytes"] = r.size_bytes ? J(*r.size_bytes) : J(nullptr);
  out["protocol"] = r.protocol;
  out["rule_made"] = r.rule_made;
  return out;
}

template <class J>
J host_stats_json(const HostStats& h) {
  J out = J::object();
  out["host"] = h.host;
  out["count"] = h.count;
  out["error_count"] = h.error_count;
  out["avg_ms"] = optional_real_json<J>(h.avg_ms);
  out["total_bytes"] = h.total_bytes;
  return out;
}

template <class J>
J error_group_json(const ErrorGroup& g) {
  J out = J::object();
  out["key"] = g.key;
  out["count"] = g.count;
  return out;
}

// A list of records as a JSON array, each by `write`.
template <class J, class T, class Write>
J list_json(const std::vector<T>& items, Write write) {
  J out = J::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace norvanta::analysis
