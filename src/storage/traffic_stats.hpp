#pragma once
// Traffic statistics of the whole store or one session: counts of errors, slow and large
// exchanges under the user's thresholds, the average and five percentiles of the total time, and
// the bytes transferred. The counts of a set of exchanges (`ExchangeCounts`) add up in any order
// and grouping to the same figures, so that counts kept as exchanges are stored equal a new count
// of the store; `compute_traffic_stats` makes that new count, reading in short slices.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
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

// The five percentiles of a summary.
struct DurationPercentiles {
  std::optional<double> p50_ms;
  std::optional<double> p75_ms;
  std::optional<double> p90_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  bool operator==(const DurationPercentiles&) const = default;
};

// The percentiles percentile_of_sorted gives, of durations in any order (reordered in place).
DurationPercentiles percentiles_of(std::vector<double>& durations);

// One stored exchange as the statistics see it.
struct ExchangeFigures {
  bool tunnel = false;  // a tunnel's lifetime is no latency: counted, never timed
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> size_bytes;
  std::optional<double> total_ms;
  bool transport_failure = false;
};

// A sum of durations held exactly, in whole nanoseconds, so that the same durations give the same
// mean however they were grouped and in whatever order they were added.
class DurationSum {
 public:
  void add(double ms);
  void add(const DurationSum& other) { nanos_ += other.nanos_; }
  double mean_ms(std::uint64_t count) const;
  bool operator==(const DurationSum&) const = default;

 private:
  __int128 nanos_ = 0;
};

// The counts of a set of exchanges under one set of thresholds.
struct ExchangeCounts {
  std::uint64_t total = 0;
  std::uint64_t errors = 0;
  std::uint64_t slow = 0;
  std::uint64_t large = 0;
  std::uint64_t transferred = 0;
  std::uint64_t timed = 0;
  DurationSum timed_sum;

  void add(const ExchangeFigures& exchange, const MetricThresholds& thresholds);
  // A failed transfer already counted by `add` without its failure (rows read without their error
  // state): an error unless its status made it one.
  void add_failure(std::optional<std::int64_t> status, const MetricThresholds& thresholds);
  void add(const ExchangeCounts& other);
  // Every figure but the percentiles.
  MetricsSummary summary() const;
  bool operator==(const ExchangeCounts&) const = default;
};

// A new count of the store, read in short slices (exchange_scan.hpp): over every listed session,
// or over one session (none for a session that is not listed).
StorageResult<MetricsSummary> compute_traffic_stats(const SharedDatabase& database,
                                                    const std::optional<Uuid>& session_id,
                                                    const MetricThresholds& thresholds);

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
