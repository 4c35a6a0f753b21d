#include "analysis/traffic_breakdown.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/row_figures.hpp"
#include "analysis/sliced_rows.hpp"
#include "core/utf8.hpp"
#include "storage/rule_made.hpp"

#include <algorithm>
#include <map>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

constexpr std::string_view kFailing = "(r.status_code >= ? OR te.error_state = 'TRANSPORT_FAILURE')";
// The duration of an exchange for its group's average; a tunnel's lifetime is no latency and stays out of it.
constexpr std::string_view kLatency = "CASE WHEN req.method <> 'CONNECT' THEN r.total_ms END";

// Seconds since the epoch as a time, or now when the instant cannot be represented.
Timestamp epoch_seconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'000'000'000LL;  // within the nanosecond clock's range
  if (seconds > kLimit || seconds < -kLimit) return now_utc();
  return Timestamp(std::chrono::seconds(seconds));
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


// Figures of one group of exchanges.
struct GroupTally {
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  Average latency;
  SaturatingSum bytes;
};

// Groups largest first, ties in the order of their keys (as "GROUP BY … ORDER BY count DESC").
template <class Group>
void sort_by_count(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.count > b.count; });
}

// The bytes of a text column, as SQL compares and groups texts.
std::string column_bytes(const storage::Statement& row, int column) {
  const auto bytes = row.column_blob(column);
  return std::string(bytes.begin(), bytes.end());
}

// The failing exchanges' keys of `key_sql` (column 0), counted by key, largest first; the first
// kAnalyticsRowCap exchanges only when `capped`. A key that is not UTF-8 text fails the call.
StorageResult<std::vector<ErrorGroup>> count_failing_by(const storage::SharedDatabase& db, const WhereClause& where,
                                                        std::int64_t error_min, const std::string& key_sql,
                                                        bool capped, std::string (*key_of)(std::string_view)) {
  std::map<std::string, std::uint64_t> counts;
  auto read = for_each_analytics_row(
      db, key_sql, where, std::string(" AND ") + std::string(kFailing), {error_min},
      capped ? kAnalyticsRowCap : UINT64_MAX, [&](const storage::Statement& row) -> StorageResult<void> {
        if (row.column_type(0) != SQLITE_TEXT) {
          if (capped) return {};  // a URL that does not read is left out
          return std::unexpected(invalid_column(0));
        }
        const std::string key = column_bytes(row, 0);
        if (!is_valid_utf8(key)) {
          if (capped) return {};
          return std::unexpected(invalid_column(0));
        }
        ++counts[key_of ? key_of(key) : key];
        return {};
      });
  if (!read) return std::unexpected(read.error());
  std::vector<ErrorGroup> groups;
  groups.reserve(counts.size());
  for (auto& [key, count] : counts) groups.push_back({key, count});
  sort_by_count(groups);
  return groups;
}

std::string path_of_url(std::string_view url) { return endpoint_path(url); }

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
  std::map<std::int64_t, GroupTally> buckets;
  std::optional<storage::StorageError> unbucketed;
  auto read = for_each_analytics_row(
      db,
      "CAST(strftime('%s', req.timestamp) AS INTEGER), te.error_state != 'NONE', " + std::string(kLatency) +
          ", r.size_bytes",
      analytics_where_clause(query), "", {}, UINT64_MAX, [&](const storage::Statement& row) -> StorageResult<void> {
        // A time that does not read makes a bucket without a start, which no answer can hold.
        if (row.column_type(0) != SQLITE_INTEGER) return std::unexpected(invalid_column(0));
        GroupTally& tally = buckets[row.column_int64(0) / b * b];
        ++tally.count;
        if (row.column_int64(1) != 0) ++tally.errors;
        tally.latency.offer(row, 2);
        tally.bytes.offer(row, 3);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  std::vector<TimeseriesBucket> out;
  out.reserve(buckets.size());
  for (const auto& [start, tally] : buckets) {
    out.push_back({epoch_seconds(start), tally.count, tally.errors, tally.latency.value(), non_negative(tally.bytes.sum)});
  }
  return out;
}

StorageResult<std::vector<SlowRequest>> slow_requests(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                      double threshold_ms, std::uint32_t limit) {
  struct Ranked {
    SqlOrder order;
    StorageResult<SlowRequest> request;
  };
  auto before = [](const Ranked& a, const Ranked& b) { return a.order.after(b.order); };
  FirstRows<Ranked, decltype(before)> slowest(static_cast<std::size_t>(clamp_row_limit(limit)), before);
  auto read = for_each_analytics_row(
      db,
      "te.id, req.method, req.url, r.status_code, r.total_ms, r.response_ms, r.size_bytes, te.protocol, " +
          storage::rule_made_sql(),
      analytics_where_clause(query), " AND " + std::string(storage::kNotTunnelSql) + " AND r.total_ms >= ?",
      {threshold_ms}, UINT64_MAX, [&](const storage::Statement& row) -> StorageResult<void> {
        slowest.add({sql_order(row, 4), slow_request_of(row)});
        return {};
      });
  if (!read) return std::unexpected(read.error());
  std::vector<SlowRequest> out;
  for (auto& ranked : std::move(slowest).take()) {
    if (!ranked.request) return std::unexpected(ranked.request.error());
    out.push_back(std::move(*ranked.request));
  }
  return out;
}

StorageResult<std::vector<HostStats>> host_stats(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                 std::uint32_t limit) {
  std::map<std::string, GroupTally> hosts;
  auto read = for_each_analytics_row(
      db, "req.host, r.status_code, te.error_state = 'TRANSPORT_FAILURE', " + std::string(kLatency) + ", r.size_bytes",
      analytics_where_clause(query), "", {}, UINT64_MAX, [&](const storage::Statement& row) -> StorageResult<void> {
        auto host = read_text(row, 0);
        if (!host) return std::unexpected(host.error());
        GroupTally& tally = hosts[*host];
        ++tally.count;
        if (sql_at_least(row, 1, 400) || row.column_int64(2) != 0) ++tally.errors;
        tally.latency.offer(row, 3);
        tally.bytes.offer(row, 4);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  std::vector<HostStats> out;
  out.reserve(hosts.size());
  for (const auto& [host, tally] : hosts) {
    out.push_back({host, tally.count, tally.errors, tally.latency.value(), non_negative(tally.bytes.sum)});
  }
  sort_by_count(out);
  out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(clamp_row_limit(limit))));
  return out;
}

StorageResult<std::vector<ErrorGroup>> error_groups(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                    ErrorGroupBy grouping,
                                                    const storage::MetricThresholds& thresholds) {
  const auto error_min = static_cast<std::int64_t>(thresholds.error_status_min);
  const WhereClause where = analytics_where_clause(query);
  const bool by_path = grouping == ErrorGroupBy::Path;
  return count_failing_by(db, where, error_min, std::string(group_key_expression(grouping)), by_path,
                          by_path ? path_of_url : nullptr);
}

}  // namespace norvanta::analysis
