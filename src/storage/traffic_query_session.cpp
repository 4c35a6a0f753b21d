// A session's listing page in request-time order, merged from its per-method runs, and the counts
// of a session that holds most events, read from what the other sessions hold.

#include "storage/traffic_query_session.hpp"

#include "storage/listing_rows.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_query_rows.hpp"
#include "storage/traffic_query_sql.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace norvanta::storage::listing {
namespace {

// Beyond this many methods in the session the page walks the time index instead. The merge reads
// (offset + page) entries of each method's run, a walk at least (offset + page) events with three
// lookups each: deep pages too are read faster merged (offset 500,000 of a million: 0.6 s, where
// the walk took 7.5 s).
constexpr std::int64_t kMaxMethods = 16;

constexpr std::string_view kSessionNumber = "SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1";

// The session's distinct methods, one index seek each.
constexpr std::string_view kSessionMethods =
    "WITH RECURSIVE m(x) AS (SELECT MIN(method) FROM traffic_list WHERE session_no = ?1 UNION ALL "
    "SELECT (SELECT MIN(method) FROM traffic_list WHERE session_no = ?1 AND method > m.x) FROM m "
    "WHERE m.x IS NOT NULL) SELECT x FROM m WHERE x IS NOT NULL LIMIT ?2";

// A session's events counted through the listing table's smallest index, which begins with the
// profile (few values, each one seek) and then the session; the rows above the listing's mark are
// tested one by one. Every listing row has a profile.
constexpr std::string_view kCountSessionEvents =
    "SELECT (SELECT COUNT(*) FROM traffic_list INDEXED BY idx_traffic_list_profile_session "
    "WHERE profile_no IN (SELECT profile_no FROM traffic_list_profiles) "
    "AND session_no = (SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1)) + "
    "(SELECT COUNT(*) FROM requests req NOT INDEXED JOIN traffic_events te ON te.id = req.traffic_event_id "
    "WHERE req.rowid > (SELECT last_row FROM traffic_list_mark) AND te.session_id = ?1)";

// The number of stored requests outside the session (?1) that pass `listing_test` (over the listing
// table's row) and `above_test` (over the request row), each with a leading " AND " or empty: the
// listing's rows of the other sessions through its smallest index (profile, then session), and the
// rows above its mark one by one. A session not yet in the listing table leaves every listing row
// to the others.
std::string other_sessions_count_sql(std::string_view listing_test, std::string_view above_test) {
  std::string sql =
      "WITH s(no) AS (SELECT COALESCE((SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1), -1)) "
      "SELECT ";
  for (const std::string_view side : {" < ", " > "}) {
    sql += "(SELECT COUNT(*) FROM traffic_list INDEXED BY idx_traffic_list_profile_session "
           "WHERE profile_no IN (SELECT profile_no FROM traffic_list_profiles) AND session_no" +
           std::string(side) + "(SELECT no FROM s)" + std::string(listing_test) + ") + ";
  }
  return sql +
         "(SELECT COUNT(*) FROM requests req NOT INDEXED JOIN traffic_events te ON te.id = req.traffic_event_id "
         "WHERE req.rowid > (SELECT last_row FROM traffic_list_mark) AND te.session_id != ?1" +
         std::string(above_test) + ")";
}

StorageResult<std::optional<std::int64_t>> session_number(Connection& connection, const Uuid& session_id) {
  auto statement = connection.prepare(kSessionNumber);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::nullopt;
  return statement->column_int64(0);
}

StorageResult<std::vector<std::string>> session_methods(Connection& connection, std::int64_t session_no) {
  auto statement = connection.prepare(kSessionMethods);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_no);
  statement->bind(2, kMaxMethods + 1);
  std::vector<std::string> methods;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    methods.push_back(statement->column_text(0));
  }
  return methods;
}

// The page's statement: the first `run` matches of each of `runs` runs of `index` (`run_test`
// picks one out beside the conditions, which are tested on each entry as the run is read) and the
// matches above the mark, merged in time order and cut to the page; then only the page's events
// are read whole. Its values: for each run the conditions' listing values, the run's own (if
// any) and its length; then the conditions' row-check values.
std::string merged_page_sql(const Conditions& conditions, std::string_view index, std::size_t runs,
                            std::string_view run_test, bool descending) {
  const std::string direction = descending ? " DESC" : " ASC";
  const std::string order = "sort_key" + direction + ", row_no" + direction;
  constexpr std::string_view kColumns = "tl.request_row AS row_no, tl.timestamp AS sort_key";
  std::string rows;
  for (std::size_t i = 0; i < runs; ++i) {
    rows += "SELECT * FROM (" +
            listing_rows_sql(conditions, kColumns, "INDEXED BY " + std::string(index) + " ", std::string(run_test)) +
            "\n    ORDER BY " + order + " LIMIT ?)\nUNION ALL\n";
  }
  rows += rows_above_listing_sql(conditions, "req.rowid AS row_no, req.timestamp AS sort_key", "");
  return page_of_rows_sql(rows + "\nORDER BY " + order + "\nLIMIT ? OFFSET ?",
                          order_terms(TrafficSortField::Timestamp, descending));
}

}  // namespace

StorageResult<bool> list_session_by_time(Connection& connection, const Uuid& session_id,
                                         const Conditions& conditions, bool descending, std::uint64_t offset,
                                         std::uint64_t page_size, std::vector<TrafficEvent>& events) {
  auto number = session_number(connection, session_id);
  if (!number) return std::unexpected(number.error());
  if (!*number) return false;
  auto methods = session_methods(connection, **number);
  if (!methods) return std::unexpected(methods.error());
  if (methods->size() > static_cast<std::size_t>(kMaxMethods)) return false;
  const BoundValues listing = conditions.values(Form::Listing);
  BoundValues values;
  for (const std::string& method : *methods) {
    values.insert(values.end(), listing.begin(), listing.end());
    values.insert(values.end(), {BoundValue(method), BoundValue(sql_integer(offset + page_size))});
  }
  const BoundValues above = conditions.values(Form::RowCheck);
  values.insert(values.end(), above.begin(), above.end());
  auto appended = append_page_rows(
      connection,
      merged_page_sql(conditions, "idx_traffic_list_session_method", methods->size(), " AND tl.method = ?", descending),
      values, offset, page_size, events);
  if (!appended) return std::unexpected(appended.error());
  return true;
}

StorageResult<void> list_session_run_by_time(Connection& connection, const Conditions& conditions,
                                             std::string_view index, bool descending, std::uint64_t offset,
                                             std::uint64_t page_size, std::vector<TrafficEvent>& events) {
  BoundValues values = conditions.values(Form::Listing);
  values.emplace_back(sql_integer(offset + page_size));
  const BoundValues above = conditions.values(Form::RowCheck);
  values.insert(values.end(), above.begin(), above.end());
  auto appended = append_page_rows(connection, merged_page_sql(conditions, index, 1, "", descending),
                                   values, offset, page_size, events);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

StorageResult<DirectCount> count_session(Connection& connection, const Uuid& session_id) {
  auto most = session_holds_most_events(connection, session_id);
  if (!most) return std::unexpected(most.error());
  // Every stored request (a count SQLite reads from the pages' headers) less the other sessions'.
  const std::string sql = *most ? "SELECT (SELECT COUNT(*) FROM requests) - (" + other_sessions_count_sql("", "") + ")"
                                : std::string(kCountSessionEvents);
  return DirectCount{sql, {session_id.to_string()}};
}

StorageResult<std::uint64_t> count_session_rows_by_others(Connection& connection, const Uuid& session_id,
                                                          const RowSet& set) {
  auto statement = connection.prepare(
      other_sessions_count_sql(" AND in_row_set(?2, request_row)", " AND in_row_set(?2, req.rowid)"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  bind_row_set(*statement, 2, set);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t others = *stepped ? std::max<std::int64_t>(statement->column_int64(0), 0) : 0;
  return set.size() - std::min(set.size(), static_cast<std::uint64_t>(others));
}

}  // namespace norvanta::storage::listing
