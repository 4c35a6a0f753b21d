#include "analysis/sliced_rows.hpp"

namespace norvanta::analysis {

storage::StorageResult<void> for_each_analytics_row(const storage::SharedDatabase& db, std::string_view columns,
                                                    const WhereClause& where, std::string_view conditions,
                                                    const std::vector<BoundValue>& extra, std::uint64_t cap,
                                                    const storage::SliceRow& row) {
  auto last = storage::last_key(db, "SELECT max(rowid) FROM traffic_events");
  if (!last) return std::unexpected(last.error());
  if (!*last || cap == 0) return {};
  std::string sql = "SELECT ";
  sql += columns;
  sql += ", te.rowid\n";
  sql += kAnalyticsFromClause;
  sql += ' ';
  sql += where.text;
  sql += conditions;
  sql += " AND te.rowid > :after AND te.rowid <= :upto\nORDER BY te.rowid\nLIMIT :rows";
  const std::vector<BoundValue> values = bound_values(where.values, extra);
  storage::SliceLimits limits;
  limits.total = static_cast<std::int64_t>(std::min<std::uint64_t>(cap, INT64_MAX));
  return storage::read_in_slices(db, {sql, -1, [&](storage::Statement& s) { bind_in_order(s, values); }}, **last,
                                 row, limits);
}

}  // namespace norvanta::analysis
