#include "storage/traffic_stats.hpp"

#include "storage/exchange_scan.hpp"
#include "storage/sql_integer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace norvanta::storage {
namespace {

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

bool errs_by_status(const std::optional<std::int64_t>& status, const MetricThresholds& thresholds) {
  return status && *status >= thresholds.error_status_min;
}

}  // namespace

std::optional<double> percentile_of_sorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  const double position = std::round(p * static_cast<double>(sorted.size() - 1));  // half away from zero
  const auto index = position < 0 ? std::size_t{0} : static_cast<std::size_t>(position);
  return sorted[std::min(index, sorted.size() - 1)];
}

DurationPercentiles percentiles_of(std::vector<double>& durations) {
  if (durations.empty()) return {};
  // Placed by partial sorts instead of sorting a million durations whole: asked in rising order,
  // each only partitions what lies above the one before.
  std::size_t placed = 0;
  auto at = [&](double p) {
    const std::size_t index = static_cast<std::size_t>(
        std::min(std::round(p * static_cast<double>(durations.size() - 1)), static_cast<double>(durations.size() - 1)));
    std::nth_element(durations.begin() + static_cast<std::ptrdiff_t>(placed),
                     durations.begin() + static_cast<std::ptrdiff_t>(index), durations.end());
    placed = index;
    return std::optional(durations[index]);
  };
  DurationPercentiles out;
  out.p50_ms = at(0.5);
  out.p75_ms = at(0.75);
  out.p90_ms = at(0.9);
  out.p95_ms = at(0.95);
  out.p99_ms = at(0.99);
  return out;
}

void DurationSum::add(double ms) {
  // Whole nanoseconds; a duration beyond what they hold (about 292 years) is held at their limit.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const double nanos = std::clamp(std::round(ms * 1e6), -kLimit, kLimit);
  nanos_ += static_cast<std::int64_t>(nanos);
}

double DurationSum::mean_ms(std::uint64_t count) const {
  return static_cast<double>(static_cast<long double>(nanos_) / static_cast<long double>(count) / 1e6L);
}

void ExchangeCounts::add(const ExchangeFigures& exchange, const MetricThresholds& thresholds) {
  ++total;
  if (errs_by_status(exchange.status, thresholds) || exchange.transport_failure) ++errors;
  if (exchange.size_bytes) {
    const std::int64_t size = *exchange.size_bytes;
    transferred = saturating_size_sum(transferred, non_negative(size));
    if (size >= 0 && static_cast<std::uint64_t>(size) >= thresholds.large_bytes) ++large;
  }
  if (!exchange.total_ms || exchange.tunnel) return;  // untimed, or a tunnel
  ++timed;
  timed_sum.add(*exchange.total_ms);
  if (*exchange.total_ms >= thresholds.slow_ms) ++slow;
}

void ExchangeCounts::add_failure(std::optional<std::int64_t> status, const MetricThresholds& thresholds) {
  if (!errs_by_status(status, thresholds)) ++errors;
}

void ExchangeCounts::add(const ExchangeCounts& other) {
  total += other.total;
  errors += other.errors;
  slow += other.slow;
  large += other.large;
  transferred = saturating_size_sum(transferred, other.transferred);
  timed += other.timed;
  timed_sum.add(other.timed_sum);
}

MetricsSummary ExchangeCounts::summary() const {
  MetricsSummary out;
  out.total_requests = total;
  out.error_count = errors;
  out.slow_count = slow;
  out.large_count = large;
  out.transferred_bytes = transferred;
  if (timed > 0) out.avg_ms = timed_sum.mean_ms(timed);
  return out;
}

StorageResult<MetricsSummary> compute_traffic_stats(const SharedDatabase& database,
                                                    const std::optional<Uuid>& session_id,
                                                    const MetricThresholds& thresholds) {
  std::unordered_set<Uuid> listed;
  if (session_id) {
    auto is_listed = session_is_listed(database, *session_id);
    if (!is_listed) return std::unexpected(is_listed.error());
    if (!*is_listed) return MetricsSummary{};
    listed.insert(*session_id);
  } else {
    auto ids = listed_session_ids(database);
    if (!ids) return std::unexpected(ids.error());
    listed.insert(ids->begin(), ids->end());
  }
  ExchangeCounts counts;
  std::vector<double> durations;
  auto scanned = scan_exchanges(
      database, ExchangeScan{.session = session_id},
      [&](const Uuid& session, const ExchangeFigures& exchange) {
        if (!listed.contains(session)) return;
        counts.add(exchange, thresholds);
        if (exchange.total_ms && !exchange.tunnel) durations.push_back(*exchange.total_ms);
      },
      [&](const Uuid& session, std::optional<std::int64_t> status) {
        if (listed.contains(session)) counts.add_failure(status, thresholds);
      });
  if (!scanned) return std::unexpected(scanned.error());
  MetricsSummary summary = counts.summary();
  const DurationPercentiles percentiles = percentiles_of(durations);
  summary.p50_ms = percentiles.p50_ms;
  summary.p75_ms = percentiles.p75_ms;
  summary.p90_ms = percentiles.p90_ms;
  summary.p95_ms = percentiles.p95_ms;
  summary.p99_ms = percentiles.p99_ms;
  return summary;
}

}  // namespace norvanta::storage
