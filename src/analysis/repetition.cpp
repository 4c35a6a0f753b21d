#include "analysis/repetition.hpp"

#include "storage/rule_made.hpp"

#include "analysis/analytics_rows.hpp"
#include "analysis/sliced_rows.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace norvanta::analysis {
namespace {

using storage::StorageResult;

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
const std::string kNotTunnel = " AND " + std::string(storage::kNotTunnelSql);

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

// The text of a column as SQL orders it (BINARY): its bytes.
std::string order_bytes(const storage::Statement& row, int column) {
  const auto bytes = row.column_blob(column);
  return std::string(bytes.begin(), bytes.end());
}

// The first kAnalyticsRowCap requests by method, URL and time, as "ORDER BY req.method, req.url,
// req.timestamp LIMIT" gives them; a row whose columns do not read is left out.
StorageResult<std::vector<RetryRow>> retry_rows(const storage::SharedDatabase& db, const WhereClause& where) {
  struct Ordered {
    std::string method, url, timestamp;
    std::optional<RetryRow> row;
  };
  auto before = [](const Ordered& a, const Ordered& b) {
    return std::tie(a.method, a.url, a.timestamp) < std::tie(b.method, b.url, b.timestamp);
  };
  FirstRows<Ordered, decltype(before)> first(kAnalyticsRowCap, before);
  auto read = for_each_analytics_row(db, "te.id, req.method, req.url, req.timestamp, r.status_code", where,
                                     kNotTunnel, {}, UINT64_MAX,
                                     [&](const storage::Statement& row) -> StorageResult<void> {
                                       first.add({order_bytes(row, 1), order_bytes(row, 2), order_bytes(row, 3),
                                                  retry_row_of(row)});
                                       return {};
                                     });
  if (!read) return std::unexpected(read.error());
  std::vector<RetryRow> rows;
  for (auto& ordered : std::move(first).take()) {
    if (ordered.row) rows.push_back(std::move(*ordered.row));
  }
  return rows;
}

// The first kAnalyticsRowCap requests in storing order; a row whose columns do not read is left out.
StorageResult<std::vector<DuplicateRow>> duplicate_rows(const storage::SharedDatabase& db, const WhereClause& where) {
  std::vector<DuplicateRow> rows;
  auto read = for_each_analytics_row(db, "te.id, req.method, req.url", where, kNotTunnel, {}, kAnalyticsRowCap,
                                     [&](const storage::Statement& row) -> StorageResult<void> {
                                       if (auto mapped = duplicate_row_of(row)) rows.push_back(std::move(*mapped));
                                       return {};
                                     });
  if (!read) return std::unexpected(read.error());
  return rows;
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
  auto rows = retry_rows(db, where);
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
  auto rows = duplicate_rows(db, where);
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
