#include "storage/listing_rows.hpp"

#include "core/time.hpp"
#include "storage/body_search_index.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_columns.hpp"
#include "storage/url_search_index.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>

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

constexpr std::string_view kNewestRequest = "SELECT COALESCE(MAX(rowid), 0) FROM requests";
// Marks left above their table's newest row once its top rows were deleted, brought down to it.
// No row lies between the two, so each still covers exactly the rows it covered.
constexpr std::string_view kLowerMarks[] = {
    "UPDATE traffic_list_mark SET last_row = (SELECT COALESCE(MAX(rowid), 0) FROM requests) "
    "WHERE last_row > (SELECT COALESCE(MAX(rowid), 0) FROM requests)",
    "UPDATE request_url_search_mark SET last_rowid = (SELECT COALESCE(MAX(rowid), 0) FROM requests) "
    "WHERE last_rowid > (SELECT COALESCE(MAX(rowid), 0) FROM requests)",
    "UPDATE request_body_search_mark SET last_rowid = (SELECT COALESCE(MAX(rowid), 0) FROM requests) "
    "WHERE last_rowid > (SELECT COALESCE(MAX(rowid), 0) FROM requests)",
    "UPDATE response_body_search_mark SET last_rowid = (SELECT COALESCE(MAX(rowid), 0) FROM responses) "
    "WHERE last_rowid > (SELECT COALESCE(MAX(rowid), 0) FROM responses)",
};
constexpr std::string_view kNewestResponse = "SELECT COALESCE(MAX(rowid), 0) FROM responses";

constexpr std::string_view kMark = "SELECT last_row FROM traffic_list_mark";
constexpr std::string_view kSessionNumber = "SELECT session_no FROM traffic_list_sessions WHERE session_id = ?1";
constexpr std::string_view kNumberSession = "INSERT INTO traffic_list_sessions (session_id) VALUES (?1)";
constexpr std::string_view kProfileNumber =
    "SELECT profile_no FROM traffic_list_profiles WHERE scheme IS ?1 AND protocol IS ?2 AND response_type IS ?3 "
    "AND request_type IS ?4";
constexpr std::string_view kNumberProfile =
    "INSERT INTO traffic_list_profiles (scheme, protocol, response_type, request_type) VALUES (?1, ?2, ?3, ?4)";
// An inserted event is stored without a bookmark: its insert leaves the column to its default.
constexpr std::string_view kInsertRow = R"sql(INSERT INTO traffic_list (request_row, session_no, profile_no, method,
    host, status, size_bytes, total_ms, errored, bookmarked, timestamp, response_row)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?11))sql";
constexpr std::string_view kSavepoint = "SAVEPOINT listing_rows";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO listing_rows";
constexpr std::string_view kReleaseSavepoint = "RELEASE listing_rows";

using Profile = TransactionListingRows::Profile;

void bind_profile(Statement& statement, const Profile& profile) {
  statement.bind(1, std::get<0>(profile));
  statement.bind(2, std::get<1>(profile));
  bind_optional_text(statement, 3, std::get<2>(profile));
  bind_optional_text(statement, 4, std::get<3>(profile));
}

// The number of the row that `find` selects, made with `make` when there is none yet.
template <class Bind>
StorageResult<std::int64_t> number_of(Connection& connection, std::string_view find, std::string_view make,
                                      Bind&& bind) {
  auto found = connection.prepare(find);
  if (!found) return std::unexpected(found.error());
  bind(*found);
  auto has_row = found->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (*has_row) return found->column_int64(0);
  auto made = connection.prepare(make);
  if (!made) return std::unexpected(made.error());
  bind(*made);
  if (auto ran = made->run(); !ran) return std::unexpected(ran.error());
  return connection.last_insert_rowid();
}

}  // namespace

StorageResult<std::int64_t> count_listing_rows_above_mark(Connection& connection) {
  return query_integer(connection, kRowsAboveMark);
}

StorageResult<std::int64_t> list_rows_above_mark(Connection& connection, std::int64_t max_rows) {
  auto last = query_integer(connection, kStepEnd, max_rows);
  if (!last) return std::unexpected(last.error());
  if (*last == 0) return 0;  // nothing above the mark
  if (auto made = connection.execute(kStepTable); !made) return std::unexpected(made.error());
  if (auto cleared = connection.execute(kClearStep); !cleared) return std::unexpected(cleared.error());
  auto fill = connection.prepare(kFillStep);
  if (!fill) return std::unexpected(fill.error());
  fill->bind(1, *last);
  if (auto filled = fill->run(); !filled) return std::unexpected(filled.error());
  std::int64_t copied = 0;
  for (const std::string_view sql : {kNumberSessions, kNumberProfiles, kCopyRows}) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
    copied = connection.changes();
  }
  auto raise = connection.prepare(kRaiseMark);
  if (!raise) return std::unexpected(raise.error());
  raise->bind(1, *last);
  if (auto raised = raise->run(); !raised) return std::unexpected(raised.error());
  if (copied > 0) connection.writer_turns()->count_listing_catch_up();
  return copied;
}

StorageResult<std::int64_t> list_rows_above_mark_step(Connection& connection, std::int64_t max_rows) {
  std::int64_t copied = 0;
  auto done = connection.in_write_transaction([&]() -> StorageResult<void> {
    auto listed = list_rows_above_mark(connection, max_rows);
    if (!listed) return std::unexpected(listed.error());
    copied = *listed;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return copied;
}

StorageResult<bool> list_rows_left_by_others(Connection& connection, std::int64_t budget) {
  for (const std::string_view sql : kLowerMarks) {
    if (auto lowered = connection.execute(sql); !lowered) return std::unexpected(lowered.error());
  }
  auto behind = count_listing_rows_above_mark(connection);
  if (!behind) return std::unexpected(behind.error());
  if (*behind <= 0) return true;
  auto listed = list_rows_above_mark(connection, budget);
  if (!listed) return std::unexpected(listed.error());
  return *listed >= *behind;
}

namespace {

// The body text a step of bulk work indexes of the rows left before it, per row of the step and at
// least.
constexpr std::int64_t kBodyTextPerStepRow = 1024;
constexpr std::int64_t kLeastBodyTextPerStep = 4 * 1024 * 1024;
constexpr std::string_view kRequestBodyMark = "SELECT last_rowid FROM request_body_search_mark";
constexpr std::string_view kResponseBodyMark = "SELECT last_rowid FROM response_body_search_mark";

// A request row and a response row, each the answer of its query.
StorageResult<NewestRows> rows_of(Connection& connection, std::string_view request_sql, std::string_view response_sql) {
  auto requests = query_integer(connection, request_sql);
  if (!requests) return std::unexpected(requests.error());
  auto responses = query_integer(connection, response_sql);
  if (!responses) return std::unexpected(responses.error());
  return NewestRows{*requests, *responses};
}

// The rows the body indexes cover: each side's mark.
StorageResult<NewestRows> search_body_marks(Connection& connection) {
  return rows_of(connection, kRequestBodyMark, kResponseBodyMark);
}

}  // namespace

StorageResult<NewestRows> newest_rows(Connection& connection) {
  return rows_of(connection, kNewestRequest, kNewestResponse);
}

StorageResult<void> index_step_search_rows(Connection& connection, const NewestRows& before,
                                          const NewestRows& written, std::int64_t step_rows) {
  // URLs are short: those left come with the step's own, in one statement.
  if (auto urls = index_urls_up_to_within(connection, written.request_row); !urls) return std::unexpected(urls.error());

  // Bodies left are indexed up to a budget of text that grows with the step (1 KiB a row), so that a
  // backlog nobody adds to (the rows of the work's own earlier steps among them) shrinks as the
  // steps go, and is a few MiB at least (a tenth of a second of tokenizing), so that one of small
  // bodies goes in a step or two, as one statement indexes it best.
  const std::int64_t text_budget = std::max(step_rows * kBodyTextPerStepRow, kLeastBodyTextPerStep);
  auto body_marks = search_body_marks(connection);
  if (!body_marks) return std::unexpected(body_marks.error());
  if (body_marks->request_row < before.request_row || body_marks->response_row < before.response_row) {
    auto indexed = index_bodies_above_mark_within(connection, std::numeric_limits<std::int64_t>::max(), text_budget);
    if (!indexed) return std::unexpected(indexed.error());
    body_marks = search_body_marks(connection);
    if (!body_marks) return std::unexpected(body_marks.error());
  }
  // A side whose mark is still below the step's rows is given its own mark: nothing is indexed there.
  const auto own_rows_up_to = [](std::int64_t mark, std::int64_t last_of_others, std::int64_t last_written) {
    return mark >= last_of_others ? std::max(mark, last_written) : mark;
  };
  return index_bodies_up_to_within(connection,
                                   own_rows_up_to(body_marks->request_row, before.request_row, written.request_row),
                                   own_rows_up_to(body_marks->response_row, before.response_row, written.response_row));
}

StorageResult<std::int64_t> listing_session_number(Connection& connection, std::string_view session_id) {
  return number_of(connection, kSessionNumber, kNumberSession, [&](Statement& s) { s.bind(1, session_id); });
}

void TransactionListingRows::add(const TrafficEvent& event, const StoredEventRows& rows) {
  const Response* response = event.response ? &*event.response : nullptr;
  rows_.push_back(Row{
      .rows = rows,
      .session_id = event.session_id,
      .profile = {event.request.scheme, std::string(protocol_name(event.protocol)),
                  response ? response->content_type : std::nullopt, event.request.content_type},
      .method = event.request.method,
      .host = event.request.host,
      .status = response ? std::optional(static_cast<std::int64_t>(response->status_code)) : std::nullopt,
      .size_bytes = response ? std::optional(sql_integer(response->size_bytes)) : std::nullopt,
      .total_ms = response ? response->timing.total_ms : std::nullopt,
      .errored = event.error_state != ErrorState::None,
      .timestamp = format_time_column(event.request.timestamp),
  });
}

void TransactionListingRows::append(TransactionListingRows&& other) {
  rows_.insert(rows_.end(), std::make_move_iterator(other.rows_.begin()), std::make_move_iterator(other.rows_.end()));
  other.rows_.clear();
}

void TransactionListingRows::write(Connection& connection) const {
  if (rows_.empty()) return;
  if (!connection.execute(kSavepoint)) return;
  if (!write_rows(connection)) (void)connection.execute(kRollbackToSavepoint);
  (void)connection.execute(kReleaseSavepoint);
}

StorageResult<void> TransactionListingRows::write_rows(Connection& connection) const {
  auto mark = query_integer(connection, kMark);
  if (!mark) return std::unexpected(mark.error());
  auto above = count_listing_rows_above_mark(connection);
  if (!above) return std::unexpected(above.error());
  // Exactly this transaction's rows lie above the mark, in order, or the steps copy them.
  if (*above != static_cast<std::int64_t>(rows_.size())) return {};
  const std::int64_t last = *mark + *above;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].rows.request_row != *mark + 1 + static_cast<std::int64_t>(i)) return {};
  }
  std::map<Uuid, std::int64_t> sessions;
  std::map<Profile, std::int64_t> profiles;
  for (const Row& row : rows_) {
    auto session = sessions.find(row.session_id);
    if (session == sessions.end()) {
      auto number = listing_session_number(connection, row.session_id.to_string());
      if (!number) return std::unexpected(number.error());
      session = sessions.emplace(row.session_id, *number).first;
    }
    auto profile = profiles.find(row.profile);
    if (profile == profiles.end()) {
      auto number = number_of(connection, kProfileNumber, kNumberProfile,
                              [&](Statement& s) { bind_profile(s, row.profile); });
      if (!number) return std::unexpected(number.error());
      profile = profiles.emplace(row.profile, *number).first;
    }
    auto insert = connection.prepare(kInsertRow);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, row.rows.request_row);
    insert->bind(2, session->second);
    insert->bind(3, profile->second);
    insert->bind(4, row.method);
    insert->bind(5, row.host);
    insert->bind(6, row.status);
    insert->bind(7, row.size_bytes);
    insert->bind(8, row.total_ms);
    insert->bind(9, row.errored);
    insert->bind(10, row.timestamp);
    insert->bind(11, row.rows.response_row);
    if (auto inserted = insert->run(); !inserted) return inserted;
  }
  auto raise = connection.prepare(kRaiseMark);
  if (!raise) return std::unexpected(raise.error());
  raise->bind(1, last);
  return raise->run();
}

StorageResult<std::int64_t> catch_up_listing_step(Connection& connection, std::int64_t max_rows,
                                                  const StopEarly& stop_early) {
  const auto stopped = [&] { return stop_early && stop_early(); };
  auto rows = list_rows_above_mark_step(connection, max_rows);
  if (!rows || stopped()) return rows;
  auto urls = index_urls_above_mark_step(connection, max_rows, stop_early);
  if (!urls || stopped()) return urls ? std::max(*rows, *urls) : urls;
  auto bodies = index_bodies_above_mark_step(connection, max_rows, stop_early);
  if (!bodies) return bodies;
  return std::max({*rows, *urls, *bodies});
}

StorageResult<bool> session_holds_most_events(Connection& connection, const Uuid& session_id) {
  auto statement = connection.prepare(
      "SELECT COALESCE((SELECT request_count FROM sessions WHERE id = ?1), 0) * 2 > "
      "(SELECT COALESCE(MAX(rowid), 0) FROM requests)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return *stepped && statement->column_int64(0) != 0;
}

}  // namespace norvanta::storage
