#include "analysis/traffic_breakdown.hpp"

#include "analysis/analytics_rows.hpp"
#include "storage/rule_made.hpp"

#include <algorithm>
#include <unordered_map>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

constexpr std::string_view kFailing = "(r.status_code >= ? OR te.error_state = 'TRANSPORT_FAILURE')";
// The average duration of a group; a tunnel's lifetime is no latency and stays out of it.
constexpr std::string_view kAverageLatency = "AVG(CASE WHEN req.method <> 'CONNECT' THEN r.total_ms END)";

std::string statement_text(std::string_view head, const WhereClause& where, std::string_view tail) {
  std::string sql(head);
  sql += '\n';
  sql += kAnalyticsFromClause;
  sql += ' ';
  sql += where.text;
  sql += tail;
  return sql;
}

// Seconds since the epoch as a time, or now when the instant cannot be represented.
Timestamp epoch_seconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'000'000'000LL;  // within the nanosecond clock's range
  if (seconds > kLimit || seconds < -kLimit) return now_utc();
  return Timestamp(std::chrono::seconds(seconds));
}

StorageResult<TimeseriesBucket> bucket_of(const storage::Statement& row) {
  ColumnReader c(row);
  TimeseriesBucket bucket{epoch_seconds(c.integer(0)), non_negative(c.integer(1)), non_negative(c.integer(2)),
                          c.optional_real(3), non_negative(c.integer(4))};
  if (c.error()) return std::unexpected(*c.error());
  return bucket;
}

StorageResult<SlowRequest> slow_request_of(const storage::Statement& row) {
  ColumnReader c(row);
  SlowRequest out{uuid_or_nil(c.text(0)), c.text(1), c.text(2), {}, {}, {}, {}, {}};
  const auto status = c.optional_integer(3);
  out.duration_ms = c.optional_real(4);
  const auto response = c.optional_real(5);
  const auto size = c.optional_integer(6);
  out.protocol = c.text(7);
  out.rule_made = c.integer(8) != 0;
  if (c.error()) return std::unexpected(*c.error());
  if (status) out.status_code = low_16_bits(*status);
  if (out.duration_ms && response) out.ttfb_ms = *out.duration_ms - *response;
  if (size) out.size_bytes = non_negative(*size);
  return out;
}

StorageResult<HostStats> host_of(const storage::Statement& row) {
  ColumnReader c(row);
  HostStats host{c.text(0), non_negative(c.integer(1)), non_negative(c.integer(2)), c.optional_real(3),
                 non_negative(c.integer(4))};
  if (c.error()) return std::unexpected(*c.error());
  return host;
}

// Runs a statement and maps every row with `map`; any failure fails the whole list.
template <class T, class Map>
StorageResult<std::vector<T>> map_rows(storage::Connection& connection, const std::string& sql,
                                       const std::vector<BoundValue>& values, Map map) {
  auto statement = prepare_bound(connection, sql, values);
  if (!statement) return std::unexpected(statement.error());
  return map_all_rows<T>(*statement, map);
}

StorageResult<std::vector<ErrorGroup>> path_error_groups(storage::Connection& connection, const WhereClause& where,
                                                         std::int64_t error_min) {
  std::string sql = "SELECT req.url ";
  sql += kAnalyticsFromClause;
  sql += ' ';
  sql += where.text;
  sql += " AND ";
  sql += kFailing;
  sql += " LIMIT " + std::to_string(kAnalyticsRowCap);
  auto statement = prepare_bound(connection, sql, bound_values(where.values, {error_min}));
  if (!statement) return std::unexpected(statement.error());
  auto urls = collect_readable_rows<std::string>(*statement, [](const storage::Statement& row) {
    auto url = read_text(row, 0);
    return url ? std::optional<std::string>(std::move(*url)) : std::nullopt;
  });
  if (!urls) return std::unexpected(urls.error());
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& url : *urls) ++counts[endpoint_path(url)];
  std::vector<ErrorGroup> groups;
  groups.reserve(counts.size());
  for (auto& [key, count] : counts) groups.push_back({key, count});
  std::stable_sort(groups.begin(), groups.end(), [](const ErrorGroup& a, const ErrorGroup& b) { return a.count > b.count; });
  return groups;
}

std::string_view group_key_expression(ErrorGroupBy grouping) {
  switch (grouping) {
    case ErrorGroupBy::Status: return "COALESCE(CAST(r.status_code AS TEXT), 'No response')";
    case ErrorGroupBy::Host: return "req.host";
    case ErrorGroupBy::Method: return "req.method";
    case ErrorGroupBy::Path: break;
  }
  return "req.url";
}

}  // namespace

StorageResult<std::vector<TimeseriesBucket>> performance_timeseries(const storage::SharedDatabase& db,
                                                                    const AnalyticsQuery& query,
                                                                    std::uint32_t bucket_seconds) {
  const std::int64_t b = bucket_seconds == 0 ? 1 : bucket_seconds;
  const WhereClause where = analytics_where_clause(query);
  const std::string sql = statement_text(
      "SELECT\n(CAST(strftime('%s', req.timestamp) AS INTEGER) / ?) * ? AS bucket_epoch,\nCOUNT(*) AS request_count,\n"
      "SUM(CASE WHEN te.error_state != 'NONE' THEN 1 ELSE 0 END) AS error_count,\n" +
          std::string(kAverageLatency) + " AS avg_latency_ms,\nCOALESCE(saturating_sum(r.size_bytes), 0) AS transferred_bytes",
      where, "\nGROUP BY bucket_epoch\nORDER BY bucket_epoch ASC");
  std::vector<BoundValue> values{b, b};
  for (const auto& value : where.values) values.emplace_back(value);
  auto connection = db.read();
  return map_rows<TimeseriesBucket>(*connection, sql, values, bucket_of);
}

StorageResult<std::vector<SlowRequest>> slow_requests(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                      double threshold_ms, std::uint32_t limit) {
  const WhereClause where = analytics_where_clause(query);
  const std::string sql = statement_text(
      "SELECT te.id, req.method, req.url, r.status_code, r.total_ms, r.response_ms, r.size_bytes, te.protocol, " +
          storage::rule_made_sql(),
      where, " AND " + std::string(storage::kNotTunnelSql) + " AND r.total_ms >= ?\nORDER BY r.total_ms DESC\nLIMIT ?");
  auto connection = db.read();
  return map_rows<SlowRequest>(*connection, sql, bound_values(where.values, {threshold_ms, clamp_row_limit(limit)}),
                               slow_request_of);
}

StorageResult<std::vector<HostStats>> host_stats(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                 std::uint32_t limit) {
  const WhereClause where = analytics_where_clause(query);
  const std::string sql = statement_text(
      "SELECT req.host,\nCOUNT(*) AS cnt,\n"
      "SUM(CASE WHEN r.status_code >= ? OR te.error_state = 'TRANSPORT_FAILURE' THEN 1 ELSE 0 END) AS errs,\n" +
          std::string(kAverageLatency) + " AS avg_ms,\nCOALESCE(saturating_sum(r.size_bytes), 0) AS bytes",
      where, "\nGROUP BY req.host\nORDER BY cnt DESC\nLIMIT ?");
  std::vector<BoundValue> values{std::int64_t{400}};
  for (const auto& value : where.values) values.emplace_back(value);
  values.emplace_back(clamp_row_limit(limit));
  auto connection = db.read();
  return map_rows<HostStats>(*connection, sql, values, host_of);
}

StorageResult<std::vector<ErrorGroup>> error_groups(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                    ErrorGroupBy grouping,
                                                    const storage::MetricThresholds& thresholds) {
  const auto error_min = static_cast<std::int64_t>(thresholds.error_status_min);
  const WhereClause where = analytics_where_clause(query);
  auto connection = db.read();
  if (grouping == ErrorGroupBy::Path) return path_error_groups(*connection, where, error_min);
  std::string head = "SELECT ";
  head += group_key_expression(grouping);
  head += " AS grp, COUNT(*) AS cnt";
  std::string tail = " AND ";
  tail += kFailing;
  tail += "\nGROUP BY grp\nORDER BY cnt DESC";
  return map_rows<ErrorGroup>(*connection, statement_text(head, where, tail), bound_values(where.values, {error_min}),
                              [](const storage::Statement& row) -> StorageResult<ErrorGroup> {
                                ColumnReader c(row);
                                ErrorGroup group{c.text(0), non_negative(c.integer(1))};
                                if (c.error()) return std::unexpected(*c.error());
                                return group;
                              });
}

}  // namespace norvanta::analysis
