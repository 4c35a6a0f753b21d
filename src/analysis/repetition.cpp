#include "analysis/repetition.hpp"

#include "storage/rule_made.hpp"

#include "analysis/analytics_rows.hpp"

#include <algorithm>
#include <unordered_map>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

constexpr std::string_view kBreak = "\n             ";

struct RetryRow {
  Uuid id;
  std::string method;
  std::string url;
  Timestamp timestamp;
  std::optional<std::uint16_t> status_code;
};

struct DuplicateRow {
  Uuid id;
  std::string method;
  std::string url;
};

// A tunnel record is no request a client repeats: the scans leave tunnels out.
std::string scan_sql(std::string_view columns, const WhereClause& where, std::string_view order) {
  std::string sql(columns);
  sql += kBreak;
  sql += kAnalyticsFromClause;
  sql += ' ';
  sql += where.text;
  sql += " AND ";
  sql += storage::kNotTunnelSql;
  if (!order.empty()) {
    sql += kBreak;
    sql += order;
  }
  sql += kBreak;
  sql += "LIMIT " + std::to_string(kAnalyticsRowCap);
  return sql;
}

std::optional<RetryRow> retry_row_of(const storage::Statement& row) {
  ColumnReader c(row);
  RetryRow out{uuid_or_nil(c.text(0)), c.text(1), c.text(2), parse_timestamp_or_now(c.text(3)), {}};
  const auto status = c.optional_integer(4);
  if (c.error()) return std::nullopt;
  if (status) out.status_code = low_16_bits(*status);
  return out;
}

std::optional<DuplicateRow> duplicate_row_of(const storage::Statement& row) {
  ColumnReader c(row);
  DuplicateRow out{uuid_or_nil(c.text(0)), c.text(1), c.text(2)};
  if (c.error()) return std::nullopt;
  return out;
}

template <class Row>
StorageResult<std::vector<Row>> collect_rows(const storage::SharedDatabase& db, const std::string& sql,
                                             const WhereClause& where,
                                             std::optional<Row> (*read)(const storage::Statement&)) {
  auto connection = db.read();
  auto statement = prepare_bound(*connection, sql, bound_values(where.values));
  if (!statement) return std::unexpected(statement.error());
  return collect_readable_rows<Row>(*statement, read);
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept {
    const std::hash<std::string> h;
    return h(key.first) * 31 + h(key.second);
  }
};

void sort_by_timestamp(std::vector<RequestOccurrence>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const RequestOccurrence& a, const RequestOccurrence& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

StorageResult<std::vector<RetryGroup>> retry_groups(const storage::SharedDatabase& db, const AnalyticsQuery& query,
                                                    std::uint32_t window_seconds, std::uint32_t limit) {
  const WhereClause where = analytics_where_clause(query);
  auto rows = collect_rows<RetryRow>(
      db, scan_sql("SELECT te.id, req.method, req.url, req.timestamp, r.status_code", where,
                   "ORDER BY req.method ASC, req.url ASC, req.timestamp ASC"),
      where, retry_row_of);
  if (!rows) return std::unexpected(rows.error());

  using Key = std::pair<std::string, std::string>;
  std::unordered_map<Key, std::vector<RequestOccurrence>, PairHash> endpoints;
  for (auto& row : *rows) {
    endpoints[Key{row.method, endpoint_path(row.url)}].push_back({row.id, row.timestamp, row.status_code});
  }
  const auto window = std::chrono::seconds(window_seconds == 0 ? 1 : window_seconds);
  const std::size_t keep = limit == 0 ? 1 : limit;

  std::vector<RetryGroup> groups;
  for (auto& [key, occurrences] : endpoints) {
    sort_by_timestamp(occurrences);
    std::vector<RequestOccurrence> run;
    auto close_run = [&] {
      if (run.size() >= 2) groups.push_back({key.first, key.second, std::move(run)});
      run.clear();
    };
    for (const auto& occurrence : occurrences) {
      if (!run.empty() && occurrence.timestamp - run.back().timestamp > window) close_run();
      run.push_back(occurrence);
    }
    close_run();
  }
  if (groups.size() > keep) groups.resize(keep);
  return groups;
}

StorageResult<std::vector<DuplicateGroup>> duplicate_groups(const storage::SharedDatabase& db,
                                                            const AnalyticsQuery& query, std::uint32_t limit) {
  const WhereClause where = analytics_where_clause(query);
  auto rows = collect_rows<DuplicateRow>(db, scan_sql("SELECT te.id, req.method, req.url", where, ""), where,
                                         duplicate_row_of);
  if (!rows) return std::unexpected(rows.error());

  using Key = std::pair<std::string, std::string>;
  std::unordered_map<Key, std::vector<Uuid>, PairHash> requests;
  for (auto& row : *rows) requests[Key{std::move(row.method), std::move(row.url)}].push_back(row.id);

  std::vector<DuplicateGroup> groups;
  for (auto& [key, ids] : requests) {
    if (ids.size() < 2) continue;
    const std::uint64_t count = ids.size();
    if (ids.size() > kDuplicateIdsCap) ids.resize(kDuplicateIdsCap);
    groups.push_back({key.first, key.second, count, std::move(ids)});
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DuplicateGroup& a, const DuplicateGroup& b) { return a.count > b.count; });
  const std::size_t keep = limit == 0 ? 1 : limit;
  if (groups.size() > keep) groups.resize(keep);
  return groups;
}

}  // namespace norvanta::analysis
