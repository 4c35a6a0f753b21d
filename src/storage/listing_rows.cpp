#include "storage/listing_rows.hpp"

#include "storage/url_search_index.hpp"

#include <algorithm>
#include <optional>

namespace norvanta::storage {
namespace {

constexpr std::string_view kRowsAboveMark =
    "SELECT COALESCE(MAX(rowid), 0) - (SELECT last_row FROM traffic_list_mark) FROM requests";
// The newest of the `?1` oldest rows above the mark: the step's new mark.
constexpr std::string_view kStepEnd =
    "SELECT MAX(rowid) FROM (SELECT rowid FROM requests WHERE rowid > (SELECT last_row FROM traffic_list_mark) "
    "ORDER BY rowid LIMIT ?1)";
// The step's rows are those above the mark up to ?1. Their stored values are read once, through
// the joins, into a table of the connection's own (reading the joins once for each of the three
// statements below cost twice as much); their sessions and profiles get their numbers, then the
// rows are copied as the triggers copy one.
constexpr std::string_view kStepTable =
    "CREATE TEMP TABLE IF NOT EXISTS traffic_list_step AS SELECT * FROM traffic_list_values WHERE 0";
constexpr std::string_view kClearStep = "DELETE FROM temp.traffic_list_step";
constexpr std::string_view kFillStep =
    "INSERT INTO temp.traffic_list_step SELECT * FROM traffic_list_values "
    "WHERE request_row > (SELECT last_row FROM traffic_list_mark) AND request_row <= ?1 ORDER BY request_row";
constexpr std::string_view kNumberSessions = R"sql(INSERT INTO traffic_list_sessions (session_id)
    SELECT DISTINCT v.session_id FROM temp.traffic_list_step v
    WHERE NOT EXISTS (SELECT 1 FROM traffic_list_sessions s WHERE s.session_id = v.session_id))sql";
constexpr std::string_view kNumberProfiles = R"sql(INSERT INTO traffic_list_profiles (scheme, protocol, response_type, request_type)
    SELECT DISTINCT v.scheme, v.protocol, v.response_type, v.request_type FROM temp.traffic_list_step v
    WHERE NOT EXISTS (SELECT 1 FROM traffic_list_profiles p WHERE p.scheme IS v.scheme AND p.protocol IS v.protocol
            AND p.response_type IS v.response_type AND p.request_type IS v.request_type))sql";
// The same columns as the view `traffic_list_rows`, from the step's table.
constexpr std::string_view kCopyRows = R"sql(INSERT OR REPLACE INTO traffic_list
    SELECT v.request_row,
           (SELECT s.session_no FROM traffic_list_sessions s WHERE s.session_id = v.session_id),
           (SELECT p.profile_no FROM traffic_list_profiles p WHERE p.scheme IS v.scheme AND p.protocol IS v.protocol
                AND p.response_type IS v.response_type AND p.request_type IS v.request_type),
           v.method, v.host, v.status, v.size_bytes, v.total_ms, v.errored, v.bookmarked, v.timestamp, v.response_row
    FROM temp.traffic_list_step v ORDER BY v.request_row)sql";
constexpr std::string_view kRaiseMark = "UPDATE traffic_list_mark SET last_row = ?1 WHERE last_row < ?1";

}  // namespace

StorageResult<std::int64_t> count_listing_rows_above_mark(Connection& connection) {
  return query_integer(connection, kRowsAboveMark);
}

StorageResult<std::int64_t> list_rows_above_mark_step(Connection& connection, std::int64_t max_rows) {
  std::int64_t copied = 0;
  auto done = connection.in_transaction([&]() -> StorageResult<void> {
    auto last = query_integer(connection, kStepEnd, max_rows);
    if (!last) return std::unexpected(last.error());
    if (*last == 0) return {};  // nothing above the mark
    if (auto made = connection.execute(kStepTable); !made) return made;
    if (auto cleared = connection.execute(kClearStep); !cleared) return cleared;
    auto fill = connection.prepare(kFillStep);
    if (!fill) return std::unexpected(fill.error());
    fill->bind(1, *last);
    if (auto filled = fill->run(); !filled) return filled;
    for (const std::string_view sql : {kNumberSessions, kNumberProfiles, kCopyRows}) {
      auto statement = connection.prepare(sql);
      if (!statement) return std::unexpected(statement.error());
      if (auto ran = statement->run(); !ran) return ran;
      copied = connection.changes();
    }
    auto raise = connection.prepare(kRaiseMark);
    if (!raise) return std::unexpected(raise.error());
    raise->bind(1, *last);
    return raise->run();
  });
  if (!done) return std::unexpected(done.error());
  return copied;
}

StorageResult<std::int64_t> count_rows_behind_listing(Connection& connection) {
  auto rows = count_listing_rows_above_mark(connection);
  if (!rows) return rows;
  auto urls = count_urls_above_mark(connection);
  if (!urls) return urls;
  return std::max(*rows, *urls);
}

StorageResult<std::int64_t> catch_up_listing_step(Connection& connection, std::int64_t max_rows) {
  auto rows = list_rows_above_mark_step(connection, max_rows);
  if (!rows) return rows;
  auto urls = index_urls_above_mark_step(connection, max_rows);
  if (!urls) return urls;
  return std::max(*rows, *urls);
}

}  // namespace norvanta::storage
