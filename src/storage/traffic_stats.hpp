#pragma once
// Traffic statistics of the whole store or one session: counts of errors, slow and large
// exchanges under the user's thresholds, the average and five percentiles of the total time, and
// the bytes transferred. Read in one pass over the listing table's narrow rows, in one read
// transaction under one hold of the lock.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norvanta::storage {

struct MetricsSummary {
  std::uint64_t total_requests = 0;
  std::uint64_t error_count = 0;  // status >= error_status_min, or TRANSPORT_FAILURE
  std::uint64_t slow_count = 0;   // total_ms >= slow_ms
  std::uint64_t large_count = 0;  // size_bytes >= large_bytes
  std::optional<double> avg_ms;
  std::optional<double> p50_ms;
  std::optional<double> p75_ms;
  std::optional<double> p90_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::uint64_t transferred_bytes = 0;
  bool operator==(const MetricsSummary&) const = default;
};

// The value at index round(p * (n - 1)) of ascending values (halves away from zero, no
// interpolation); none for no values. Every percentile of the analytics follows this rule.
std::optional<double> percentile_of_sorted(const std::vector<double>& sorted, double p);

StorageResult<MetricsSummary> compute_traffic_stats(const SharedDatabase& database,
                                                    const std::optional<Uuid>& session_id,
                                                    const MetricThresholds& thresholds);

// The summaries last computed, each with the version of the store it was read at: the status bar
// asks for the whole store's every two seconds, and while nothing is stored that costs a pass over
// every event each time. A summary is given again only while no connection has committed a change
// since (the reading connection's data version and its own count of changed rows say so); any
// change reads it anew. Summaries are read on a connection of their own, so that one over a large
// store does not hold the connection that serves the list meanwhile.
class TrafficStatsCache {
 public:
  StorageResult<MetricsSummary> summary(const SharedDatabase& database, const std::optional<Uuid>& session_id,
                                        const MetricThresholds& thresholds);

 private:
  StorageResult<MetricsSummary> summary_on(Connection& connection, const std::optional<Uuid>& session_id,
                                           const MetricThresholds& thresholds);

  struct Entry {
    std::optional<Uuid> session_id;
    MetricThresholds thresholds;
    std::pair<std::int64_t, std::int64_t> version;
    MetricsSummary summary;
  };
  std::mutex mutex_;  // guards reader_, held while it reads
  std::unique_ptr<Connection> reader_;  // opened on first use on the store's file
  std::mutex entries_mutex_;
  std::vector<Entry> entries_;  // the most recent last
};

template <class J>
J metrics_summary_json(const MetricsSummary& summary) {
  auto optional = [](const std::optional<double>& value) { return value ? J(*value) : J(nullptr); };
  J out = J::object();
  out["total_requests"] = summary.total_requests;
  out["error_count"] = summary.error_count;
  out["slow_count"] = summary.slow_count;
  out["large_count"] = summary.large_count;
  out["avg_ms"] = optional(summary.avg_ms);
  out["p50_ms"] = optional(summary.p50_ms);
  out["p75_ms"] = optional(summary.p75_ms);
  out["p90_ms"] = optional(summary.p90_ms);
  out["p95_ms"] = optional(summary.p95_ms);
  out["p99_ms"] = optional(summary.p99_ms);
  out["transferred_bytes"] = summary.transferred_bytes;
  return out;
}

}  // namespace norvanta::storage
