#include "storage/traffic_stats.hpp"

#include "storage/rule_made.hpp"
#include "storage/sql_integer.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

// The clause every query shares; with a session it ends in the session condition (?1) and the
// threshold of a query is ?2, without one the threshold is ?1.
std::string scope_clause(bool with_session) {
  constexpr std::string_view kIndent = "\n             ";
  std::string clause = "FROM traffic_events te";
  clause += kIndent;
  clause += "JOIN requests req ON req.traffic_event_id = te.id";
  clause += kIndent;
  clause += "LEFT JOIN responses r ON r.traffic_event_id = te.id";
  clause += kIndent;
  clause += "WHERE 1=1 ";
  if (with_session) clause += "AND te.session_id = ?1";
  return clause;
}

class StatsQueries {
 public:
  StatsQueries(Connection& connection, const std::optional<Uuid>& session_id)
      : connection_(connection),
        session_text_(session_id ? session_id->to_string() : std::string()),
        with_session_(session_id.has_value()),
        clause_(scope_clause(with_session_)) {}

  std::string threshold_parameter() const { return with_session_ ? "?2" : "?1"; }
  const std::string& clause() const { return clause_; }

  // Runs `sql` with the session and an optional threshold bound, and reads its single row.
  template <class Threshold = std::nullptr_t>
  StorageResult<Statement> single_row(const std::string& sql, Threshold threshold = nullptr) {
    auto statement = prepare(sql, threshold);
    if (!statement) return statement;
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::unexpected(StorageError::database("query returned no rows"));
    return statement;
  }

  template <class Threshold = std::nullptr_t>
  StorageResult<std::int64_t> integer(const std::string& sql, Threshold threshold = nullptr) {
    auto row = single_row(sql, threshold);
    if (!row) return std::unexpected(row.error());
    if (row->column_type(0) != SQLITE_INTEGER) {
      return std::unexpected(StorageError::database("Invalid column type at index: 0"));
    }
    return row->column_int64(0);
  }

  template <class Threshold = std::nullptr_t>
  StorageResult<Statement> prepare(const std::string& sql, Threshold threshold = nullptr) {
    auto statement = connection_.prepare(sql);
    if (!statement) return statement;
    int next = 1;
    if (with_session_) statement->bind(next++, session_text_);
    if constexpr (!std::is_same_v<Threshold, std::nullptr_t>) statement->bind(next, threshold);
    return statement;
  }

 private:
  Connection& connection_;
  std::string session_text_;
  bool with_session_;
  std::string clause_;
};

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::optional<double> percentile_of_sorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::nullopt;
  const double position = std::round(p * static_cast<double>(sorted.size() - 1));  // half away from zero
  const auto index = position < 0 ? std::size_t{0} : static_cast<std::size_t>(position);
  return sorted[std::min(index, sorted.size() - 1)];
}

StorageResult<MetricsSummary> compute_traffic_stats(const SharedDatabase& database,
                                                    const std::optional<Uuid>& session_id,
                                                    const MetricThresholds& thresholds) {
  auto connection = database.lock();
  StatsQueries q(*connection, session_id);
  const std::string& clause = q.clause();
  const std::string threshold = q.threshold_parameter();
  MetricsSummary summary;

  auto total = q.integer("SELECT COUNT(*) " + clause);
  if (!total) return std::unexpected(total.error());
  auto errors = q.integer("SELECT COUNT(*) " + clause + " AND (r.status_code >= " + threshold +
                              " OR te.error_state = 'TRANSPORT_FAILURE')",
                          static_cast<std::int64_t>(thresholds.error_status_min));
  if (!errors) return std::unexpected(errors.error());
  // A tunnel's lifetime is no latency: tunnels are counted, but not timed.
  const std::string timed = clause + " AND " + std::string(kNotTunnelSql);
  auto slow = q.integer("SELECT COUNT(*) " + timed + " AND r.total_ms >= " + threshold, thresholds.slow_ms);
  if (!slow) return std::unexpected(slow.error());
  auto large = q.integer("SELECT COUNT(*) " + clause + " AND r.size_bytes >= " + threshold,
                         sql_integer(thresholds.large_bytes));
  if (!large) return std::unexpected(large.error());

  auto average = q.single_row("SELECT AVG(r.total_ms) " + timed);
  if (!average) return std::unexpected(average.error());
  const int average_type = average->column_type(0);
  if (average_type == SQLITE_FLOAT || average_type == SQLITE_INTEGER) {
    summary.avg_ms = average->column_double(0);
  } else if (average_type != SQLITE_NULL) {
    return std::unexpected(StorageError::database("Invalid column type at index: 0"));
  }

  auto transferred = q.integer("SELECT COALESCE(SUM(r.size_bytes), 0) " + clause);
  if (!transferred) return std::unexpected(transferred.error());

  std::vector<double> durations;
  {
    auto list = q.prepare("SELECT r.total_ms " + timed + " AND r.total_ms IS NOT NULL ORDER BY r.total_ms ASC");
    if (!list) return std::unexpected(list.error());
    while (true) {
      auto stepped = list->step();
      if (!stepped || !*stepped) break;
      const int type = list->column_type(0);
      if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) durations.push_back(list->column_double(0));
    }
  }

  summary.total_requests = non_negative(*total);
  summary.error_count = non_negative(*errors);
  summary.slow_count = non_negative(*slow);
  summary.large_count = non_negative(*large);
  summary.transferred_bytes = non_negative(*transferred);
  summary.p50_ms = percentile_of_sorted(durations, 0.5);
  summary.p75_ms = percentile_of_sorted(durations, 0.75);
  summary.p90_ms = percentile_of_sorted(durations, 0.9);
  summary.p95_ms = percentile_of_sorted(durations, 0.95);
  summary.p99_ms = percentile_of_sorted(durations, 0.99);
  return summary;
}

}  // namespace norvanta::storage
