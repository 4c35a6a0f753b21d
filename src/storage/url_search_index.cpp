#include "storage/url_search_index.hpp"

#include "storage/search_index_merging.hpp"
#include "storage/trigram_match.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace norvanta::storage {
namespace {

constexpr std::string_view kRowsAboveMark =
    "SELECT COALESCE(MAX(rowid), 0) - (SELECT last_rowid FROM request_url_search_mark) FROM requests";
// The newest of the `?1` oldest rows above the mark: the step's new mark.
constexpr std::string_view kStepEnd =
    "SELECT MAX(rowid) FROM (SELECT rowid FROM requests WHERE rowid > (SELECT last_rowid FROM "
    "request_url_search_mark) ORDER BY rowid LIMIT ?1)";
// The indexed text is the one the schema's triggers and first fill use.
constexpr std::string_view kIndexUpTo = R"sql(INSERT INTO request_url_search (rowid, url)
    SELECT rowid, lower(CASE WHEN instr(CAST(url AS TEXT), char(0)) > 0
                             THEN substr(CAST(url AS TEXT), 1, instr(CAST(url AS TEXT), char(0)) - 1)
                             ELSE CAST(url AS TEXT) END)
    FROM requests WHERE rowid > (SELECT last_rowid FROM request_url_search_mark) AND rowid <= ?1)sql";
// A step that may be stopped indexes this many rows between two looks at whether it should: about
// 2 ms of URLs. One that may not indexes its rows in one go.
constexpr std::int64_t kChunkRows = 100;
constexpr std::string_view kRaiseMarkTo = "UPDATE request_url_search_mark SET last_rowid = ?1 WHERE last_rowid < ?1";

StorageResult<void> run_with_mark(Connection& connection, std::string_view sql, std::int64_t mark) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, mark);
  return statement->run();
}

}  // namespace

std::optional<UrlIndexQuery> url_index_query(std::string_view pattern) {
  if (!trigram_searchable(pattern)) return std::nullopt;
  UrlIndexQuery query;
  query.exact = pattern.find_first_of("%_") == std::string_view::npos;
  for (const std::string_view run : like_literal_runs(pattern)) {
    if (code_points(run).size() < 3) continue;
    if (!query.match.empty()) query.match += " AND ";
    query.match += fts5_quoted(run);
  }
  if (query.match.empty()) return std::nullopt;
  return query;
}

StorageResult<std::int64_t> count_urls_above_mark(Connection& connection) {
  return query_integer(connection, kRowsAboveMark);
}

StorageResult<std::int64_t> index_urls_above_mark_within(Connection& connection, std::int64_t max_rows,
                                                         const StopEarly& stop_early) {
  std::int64_t indexed = 0;
  while (indexed < max_rows) {
    const std::int64_t chunk = stop_early ? std::min(kChunkRows, max_rows - indexed) : max_rows;
    auto last = query_integer(connection, kStepEnd, chunk);
    if (!last) return std::unexpected(last.error());
    if (*last == 0) break;  // nothing above the mark
    if (auto inserted = run_with_mark(connection, kIndexUpTo, *last); !inserted) return std::unexpected(inserted.error());
    const std::int64_t rows = connection.changes();
    if (auto raised = run_with_mark(connection, kRaiseMarkTo, *last); !raised) return std::unexpected(raised.error());
    indexed += rows;
    if (rows < chunk || (stop_early && stop_early())) break;
  }
  merge_after_indexing(connection, "request_url_search", indexed, 0);
  return indexed;
}

StorageResult<std::int64_t> index_urls_up_to_within(Connection& connection, std::int64_t last_row) {
  if (auto inserted = run_with_mark(connection, kIndexUpTo, last_row); !inserted) return std::unexpected(inserted.error());
  const std::int64_t indexed = connection.changes();
  if (auto raised = run_with_mark(connection, kRaiseMarkTo, last_row); !raised) return std::unexpected(raised.error());
  merge_after_indexing(connection, "request_url_search", indexed, 0);
  return indexed;
}

StorageResult<std::int64_t> index_urls_above_mark_step(Connection& connection, std::int64_t max_rows,
                                                       const StopEarly& stop_early) {
  std::int64_t indexed = 0;
  auto done = connection.in_write_transaction([&]() -> StorageResult<void> {
    auto rows = index_urls_above_mark_within(connection, max_rows, stop_early);
    if (!rows) return std::unexpected(rows.error());
    indexed = *rows;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return indexed;
}

StorageResult<void> index_urls_above_mark(Connection& connection) {
  auto indexed = index_urls_above_mark_step(connection, std::numeric_limits<std::int64_t>::max());
  if (!indexed) return std::unexpected(indexed.error());
  return {};
}

}  // namespace norvanta::storage
