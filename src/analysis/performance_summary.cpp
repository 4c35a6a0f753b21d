#include "analysis/performance_summary.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/row_figures.hpp"
#include "analysis/sliced_rows.hpp"
#include "storage/rule_made.hpp"
#include "storage/traffic_stats.hpp"

#include <algorithm>
#include <vector>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

// The columns one summary reads of each exchange, in this order.
constexpr std::string_view kSummaryColumns =
    "te.id, req.method, req.url, r.total_ms, r.status_code, r.size_bytes, te.error_state = 'TRANSPORT_FAILURE', "
    "req.method <> 'CONNECT'";
enum Column { kId, kMethod, kUrl, kTotalMs, kStatus, kSize, kTransportFailed, kTimed };

// (id, method, url) of a "largest"/"slowest" row.
StorageResult<RequestRef> request_ref_of(const storage::Statement& row) {
  ColumnReader c(row);
  RequestRef ref{uuid_or_nil(c.text(kId)), c.text(kMethod), c.text(kUrl)};
  if (c.error()) return std::unexpected(*c.error());
  return ref;
}

// The exchange that orders last by one column, as "ORDER BY {column} DESC LIMIT 1" gives it: its
// reference and its value as read, or the error of reading them.
template <class V>
struct Extreme {
  std::optional<SqlOrder> order;
  StorageResult<RequestRef> ref = RequestRef{};
  std::optional<storage::StorageError> value_error;
  V value{};

  template <class Read>
  void offer(const storage::Statement& row, int column, Read&& read_value) {
    const SqlOrder candidate = sql_order(row, column);
    if (order && !candidate.after(*order)) return;
    order = candidate;
    ref = request_ref_of(row);
    auto read = read_value(row, column);
    value_error.reset();
    if (read) value = *read;
    else value_error = read.error();
  }
};

// A summary's figures as the rows come, SQL's aggregates over them in one pass.
class SummaryTally {
 public:
  explicit SummaryTally(std::int64_t error_min) : error_min_(error_min) {}

  void add(const storage::Statement& row) {
    ++s_.total_requests;
    const bool transport_failed = row.column_int64(kTransportFailed) != 0;
    const int status_type = row.column_type(kStatus);
    // A text status orders after every number, so it is "at or above" any threshold.
    const bool at_error = sql_at_least(row, kStatus, static_cast<double>(error_min_));
    if (status_type == SQLITE_NULL) {
      if (!transport_failed) ++s_.in_flight_requests;
    } else if (!at_error && !transport_failed) {
      ++s_.successful_requests;
    }
    if (at_error || transport_failed) ++s_.failed_requests;

    if (row.column_type(kTotalMs) != SQLITE_NULL && row.column_int64(kTimed) != 0) add_timed(row);
    if (row.column_type(kSize) != SQLITE_NULL) {
      bytes_.offer(row, kSize);
      size_.offer(row, kSize);
      largest_.offer(row, kSize, [](const storage::Statement& r, int c) { return read_integer(r, c); });
    }
  }

  StorageResult<PerformanceSummary> finish() && {
    s_.avg_ms = duration_.value();
    s_.total_transfer_bytes = non_negative(bytes_.sum);
    s_.avg_response_size_bytes = size_.value();
    std::sort(durations_.begin(), durations_.end());
    s_.p50_ms = storage::percentile_of_sorted(durations_, 0.5);
    s_.p75_ms = storage::percentile_of_sorted(durations_, 0.75);
    s_.p90_ms = storage::percentile_of_sorted(durations_, 0.9);
    s_.p95_ms = storage::percentile_of_sorted(durations_, 0.95);
    s_.p99_ms = storage::percentile_of_sorted(durations_, 0.99);
    if (slowest_.order) {
      if (!slowest_.ref) return std::unexpected(slowest_.ref.error());
      if (slowest_.value_error) return std::unexpected(*slowest_.value_error);
      s_.slowest_request = std::move(*slowest_.ref);
      s_.slowest_request_duration_ms = slowest_.value;
    }
    if (largest_.order) {
      if (!largest_.ref) return std::unexpected(largest_.ref.error());
      if (largest_.value_error) return std::unexpected(*largest_.value_error);
      s_.largest_response = std::move(*largest_.ref);
      s_.largest_response_bytes = non_negative(largest_.value);
    }
    return std::move(s_);
  }

 private:
  // A tunnel's lifetime is no latency: tunnels are counted, but never timed.
  void add_timed(const storage::Statement& row) {
    duration_.offer(row, kTotalMs);
    auto value = read_optional_real(row, kTotalMs);
    if (value && *value) durations_.push_back(**value);  // a value that is not a number is skipped
    slowest_.offer(row, kTotalMs, [](const storage::Statement& r, int c) -> StorageResult<double> {
      auto read = read_optional_real(r, c);
      if (!read || !*read) return std::unexpected(invalid_column(3));
      return **read;
    });
  }

  std::int64_t error_min_;
  PerformanceSummary s_;
  Average duration_;
  std::vector<double> durations_;
  SaturatingSum bytes_;
  Average size_;
  Extreme<double> slowest_;
  Extreme<std::int64_t> largest_;
};

std::optional<double> count_change(std::uint64_t before, std::uint64_t after) {
  return change_pct(static_cast<double>(before), static_cast<double>(after));
}

}  // namespace

StorageResult<PerformanceSummary> performance_summary(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                      const storage::MetricThresholds& thresholds) {
  SummaryTally tally(static_cast<std::int64_t>(thresholds.error_status_min));
  auto read = for_each_analytics_row(db, kSummaryColumns, analytics_where_clause(query), "", {}, UINT64_MAX,
                                     [&](const storage::Statement& row) -> StorageResult<void> {
                                       tally.add(row);
                                       return {};
                                     });
  if (!read) return std::unexpected(read.error());
  return std::move(tally).finish();
}

StorageResult<SessionComparison> compare_session_summaries(const storage::SharedDatabase& db, const Uuid& session_a,
                                                           const Uuid& session_b,
                                                           const storage::MetricThresholds& thresholds) {
  auto a = performance_summary(db, AnalyticsQuery{session_a, {}, {}}, thresholds);
  if (!a) return std::unexpected(a.error());
  auto b = performance_summary(db, AnalyticsQuery{session_b, {}, {}}, thresholds);
  if (!b) return std::unexpected(b.error());
  SessionComparison c{std::move(*a), std::move(*b), {}, {}, {}, {}};
  c.request_count_change_pct = count_change(c.session_a_summary.total_requests, c.session_b_summary.total_requests);
  c.error_change_pct = count_change(c.session_a_summary.failed_requests, c.session_b_summary.failed_requests);
  c.transferred_change_pct =
      count_change(c.session_a_summary.total_transfer_bytes, c.session_b_summary.total_transfer_bytes);
  c.p95_change_pct = change_pct(c.session_a_summary.p95_ms, c.session_b_summary.p95_ms);
  return c;
}

}  // namespace norvanta::analysis
