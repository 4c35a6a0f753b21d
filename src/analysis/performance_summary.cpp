#include "analysis/performance_summary.hpp"

#include "analysis/analytics_rows.hpp"
#include "storage/rule_made.hpp"
#include "storage/traffic_stats.hpp"

#include <vector>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

// The statements of one summary: "SELECT {columns} FROM … WHERE … {tail}" with the WHERE values
// and then the tail's values bound.
class SummaryQueries {
 public:
  SummaryQueries(storage::Connection& connection, const AnalyticsQuery& query)
      : connection_(connection), where_(analytics_where_clause(query)) {}

  StorageResult<storage::Statement> run(std::string_view columns, std::string_view tail,
                                        std::vector<BoundValue> extra = {}) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += ' ';
    sql += kAnalyticsFromClause;
    sql += ' ';
    sql += where_.text;
    sql += tail;
    return prepare_bound(connection_, sql, bound_values(where_.values, std::move(extra)));
  }

  // The first row's column 0 as an integer.
  StorageResult<std::int64_t> integer(std::string_view columns, std::string_view tail,
                                      std::vector<BoundValue> extra = {}) {
    auto row = first_row(columns, tail, std::move(extra));
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(storage::StorageError::database("Query returned no rows"));
    return read_integer(**row, 0);
  }

  StorageResult<std::optional<double>> optional_real(std::string_view columns, std::string_view tail) {
    auto row = first_row(columns, tail);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(storage::StorageError::database("Query returned no rows"));
    return read_optional_real(**row, 0);
  }

  // The first row, or none when the statement returns no row.
  StorageResult<std::optional<storage::Statement>> first_row(std::string_view columns, std::string_view tail,
                                                             std::vector<BoundValue> extra = {}) {
    auto statement = run(columns, tail, std::move(extra));
    if (!statement) return std::unexpected(statement.error());
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::optional<storage::Statement>{};
    return std::optional<storage::Statement>(std::move(*statement));
  }

 private:
  storage::Connection& connection_;
  WhereClause where_;
};

// (id, method, url) of columns 0..2 of a "largest"/"slowest" row.
StorageResult<RequestRef> request_ref_of(const storage::Statement& row) {
  ColumnReader c(row);
  RequestRef ref{uuid_or_nil(c.text(0)), c.text(1), c.text(2)};
  if (c.error()) return std::unexpected(*c.error());
  return ref;
}

std::optional<double> count_change(std::uint64_t before, std::uint64_t after) {
  return change_pct(static_cast<double>(before), static_cast<double>(after));
}

}  // namespace

StorageResult<PerformanceSummary> performance_summary(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                      const storage::MetricThresholds& thresholds) {
  const auto error_min = static_cast<std::int64_t>(thresholds.error_status_min);
  auto connection = db.read();
  SummaryQueries q(*connection, query);
  PerformanceSummary s;

  auto total = q.integer("COUNT(*)", "");
  if (!total) return std::unexpected(total.error());
  s.total_requests = non_negative(*total);
  // A response that began and was then cut (by the origin or by a client that left) makes a failed
  // exchange, as the traffic list shows it, not a successful one as well.
  const std::string not_failed = " AND NOT " + std::string(kTransportFailedSql);
  auto successful =
      q.integer("COUNT(*)", " AND r.status_code IS NOT NULL AND r.status_code < ?" + not_failed, {error_min});
  if (!successful) return std::unexpected(successful.error());
  s.successful_requests = non_negative(*successful);
  auto failed =
      q.integer("COUNT(*)", " AND (r.status_code >= ? OR " + std::string(kTransportFailedSql) + ")", {error_min});
  if (!failed) return std::unexpected(failed.error());
  s.failed_requests = non_negative(*failed);
  auto in_flight = q.integer("COUNT(*)", " AND r.status_code IS NULL" + not_failed);
  if (!in_flight) return std::unexpected(in_flight.error());
  s.in_flight_requests = non_negative(*in_flight);
  // A tunnel's lifetime is no latency: tunnels are counted, but never timed.
  const std::string timed = " AND " + std::string(storage::kNotTunnelSql);
  auto average = q.optional_real("AVG(r.total_ms)", timed);
  if (!average) return std::unexpected(average.error());
  s.avg_ms = *average;
  auto transferred = q.integer("COALESCE(saturating_sum(r.size_bytes), 0)", "");
  if (!transferred) return std::unexpected(transferred.error());
  s.total_transfer_bytes = non_negative(*transferred);
  auto average_size = q.optional_real("AVG(r.size_bytes)", " AND r.size_bytes IS NOT NULL");
  if (!average_size) return std::unexpected(average_size.error());
  s.avg_response_size_bytes = *average_size;

  std::vector<double> durations;
  {
    auto statement = q.run("r.total_ms", timed + " AND r.total_ms IS NOT NULL ORDER BY r.total_ms ASC");
    if (!statement) return std::unexpected(statement.error());
    auto read = for_each_row(*statement, [&](const storage::Statement& row) -> StorageResult<void> {
      auto value = read_optional_real(row, 0);
      if (value && *value) durations.push_back(**value);  // a value that is not a number is skipped
      return {};
    });
    if (!read) return std::unexpected(read.error());
  }
  s.p50_ms = storage::percentile_of_sorted(durations, 0.5);
  s.p75_ms = storage::percentile_of_sorted(durations, 0.75);
  s.p90_ms = storage::percentile_of_sorted(durations, 0.9);
  s.p95_ms = storage::percentile_of_sorted(durations, 0.95);
  s.p99_ms = storage::percentile_of_sorted(durations, 0.99);

  auto slowest = q.first_row("te.id, req.method, req.url, r.total_ms",
                             timed + " AND r.total_ms IS NOT NULL ORDER BY r.total_ms DESC LIMIT 1");
  if (!slowest) return std::unexpected(slowest.error());
  if (*slowest) {
    auto ref = request_ref_of(**slowest);
    if (!ref) return std::unexpected(ref.error());
    auto duration = read_optional_real(**slowest, 3);
    if (!duration || !*duration) return std::unexpected(invalid_column(3));
    s.slowest_request = std::move(*ref);
    s.slowest_request_duration_ms = **duration;
  }
  auto largest = q.first_row("te.id, req.method, req.url, r.size_bytes",
                             " AND r.size_bytes IS NOT NULL ORDER BY r.size_bytes DESC LIMIT 1");
  if (!largest) return std::unexpected(largest.error());
  if (*largest) {
    auto ref = request_ref_of(**largest);
    if (!ref) return std::unexpected(ref.error());
    auto size = read_integer(**largest, 3);
    if (!size) return std::unexpected(size.error());
    s.largest_response = std::move(*ref);
    s.largest_response_bytes = non_negative(*size);
  }
  return s;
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
