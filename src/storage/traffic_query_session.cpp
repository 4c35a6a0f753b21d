// A session's listing page in request-time order, merged from its per-method runs.

#include "storage/traffic_query_session.hpp"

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

// The session's rows above the listing table's mark (few: capture writes its own listing rows),
// tested one by one.
constexpr std::string_view kSessionRowsAbove =
    "SELECT req.rowid AS row_no, req.timestamp AS sort_key FROM requests req NOT INDEXED\n"
    "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
    "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\n"
    "    WHERE req.rowid > (SELECT last_row FROM traffic_list_mark) AND te.session_id = ?";

// The rows of a set (?2) outside the session (?1): the listing's rows of the other sessions through
// its smallest index (profile, then session), and the rows above its mark one by one.
constexpr std::string_view kSetRowsOfOtherSessions =
    "WITH s(no) AS (SELECT COALESCE((SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1), -1)) "
    "SELECT (SELECT COUNT(*) FROM traffic_list INDEXED BY idx_traffic_list_profile_session "
    "WHERE profile_no IN (SELECT profile_no FROM traffic_list_profiles) AND session_no < (SELECT no FROM s) "
    "AND in_row_set(?2, request_row)) + "
    "(SELECT COUNT(*) FROM traffic_list INDEXED BY idx_traffic_list_profile_session "
    "WHERE profile_no IN (SELECT profile_no FROM traffic_list_profiles) AND session_no > (SELECT no FROM s) "
    "AND in_row_set(?2, request_row)) + "
    "(SELECT COUNT(*) FROM requests req NOT INDEXED JOIN traffic_events te ON te.id = req.traffic_event_id "
    "WHERE req.rowid > (SELECT last_row FROM traffic_list_mark) AND te.session_id != ?1 AND in_row_set(?2, req.rowid))";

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

// The page's statement: the first `run` entries of each method's run and the rows above the mark,
// merged in time order and cut to the page; then only the page's events are read whole.
std::string merged_page_sql(std::size_t methods, const Condition* also, bool descending) {
  const std::string direction = descending ? " DESC" : " ASC";
  const std::string order = "sort_key" + direction + ", row_no" + direction;
  const std::string listing_test = also ? " AND " + also->listing->first : "";
  const std::string above_test = also ? " AND " + std::string(also->written(Form::RowCheck)) : "";
  std::string runs;
  for (std::size_t i = 0; i < methods; ++i) {
    runs += "SELECT * FROM (SELECT tl.request_row AS row_no, tl.timestamp AS sort_key FROM traffic_list tl\n"
            "    INDEXED BY idx_traffic_list_session_method WHERE tl.session_no = ? AND tl.method = ?" +
            listing_test + "\n    ORDER BY " + order + " LIMIT ?)\nUNION ALL\n";
  }
  return std::string(kPageColumns) + "FROM (" + runs + std::string(kSessionRowsAbove) + above_test + "\nORDER BY " + order +
         "\nLIMIT ? OFFSET ?) g\n    CROSS JOIN requests req ON req.rowid = g.row_no\n"
         "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
         "    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id\nORDER BY " +
         order_terms(TrafficSortField::Timestamp, descending);
}

}  // namespace

StorageResult<bool> list_session_by_time(Connection& connection, const Uuid& session_id, const Condition* also,
                                         bool descending, std::uint64_t offset, std::uint64_t page_size,
                                         std::vector<TrafficEvent>& events) {
  auto number = session_number(connection, session_id);
  if (!number) return std::unexpected(number.error());
  if (!*number) return false;
  auto methods = session_methods(connection, **number);
  if (!methods) return std::unexpected(methods.error());
  const std::uint64_t run = offset + page_size;
  if (methods->size() > static_cast<std::size_t>(kMaxMethods)) return false;
  BoundValues values;
  for (const std::string& method : *methods) {
    values.insert(values.end(), {BoundValue(**number), BoundValue(method)});
    if (also) values.insert(values.end(), also->listing->second.begin(), also->listing->second.end());
    values.emplace_back(sql_integer(run));
  }
  values.emplace_back(session_id.to_string());
  if (also) values.insert(values.end(), also->bound(Form::RowCheck).begin(), also->bound(Form::RowCheck).end());
  auto appended = append_page_rows(connection, merged_page_sql(methods->size(), also, descending), values, offset,
                                   page_size, events);
  if (!appended) return std::unexpected(appended.error());
  return true;
}

StorageResult<std::uint64_t> count_session_rows_by_others(Connection& connection, const Uuid& session_id,
                                                          const RowSet& set) {
  auto statement = connection.prepare(kSetRowsOfOtherSessions);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  bind_row_set(*statement, 2, set);
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t others = *stepped ? statement->column_int64(0) : 0;
  return others <= 0 ? set.size() : set.size() - std::min<std::uint64_t>(set.size(), static_cast<std::uint64_t>(others));
}

}  // namespace norvanta::storage::listing
