// Duplicating a session row for row, in steps. Each table is copied by INSERT … SELECT over its
// own columns, read from the schema, so that a column added later is copied without a change here;
// the columns that name a row (ids) or its owner take `copied_id` of the id they hold
// (copied_ids.hpp), so a step needs nothing from the steps before it but how far they came.
//
// The copy's session row comes first, marked as a copy being written, which no listing reads;
// then the source's events a chunk at a time, each step copying a chunk of events with every row
// that hangs off them and indexing them as capture indexes what it stores (listing_rows.hpp): their
// listing rows, copied from the source's, and the URL and body indexes, each in one statement over
// the step's rows once the rows another writer left before them are indexed (a step's budget of
// those at most); the mark goes last. The events are those stored when the copy began, which
// are the ones its copied counters count. Every step first checks, in its own transaction, that
// the source is still listed: a deletion marks the source before any of its rows go, so a copy
// whose every step found it listed holds all of its events, and one that finds it gone gives up.

#include "storage/session_copy.hpp"

#include "core/time.hpp"
#include "storage/copied_ids.hpp"
#include "storage/listing_rows.hpp"
#include "storage/session_repository.hpp"
#include "storage/stepped_writes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

constexpr std::string_view kTableColumns = "SELECT name FROM pragma_table_info(?1) ORDER BY cid";
constexpr std::string_view kSourceListed = "SELECT COUNT(*) FROM sessions WHERE id = ?1 AND format = 'NATIVE'";
constexpr std::string_view kNewestEvent = "SELECT COALESCE(MAX(rowid), 0) FROM traffic_events";
// Whether the source is still listed and the copy still being written: 2 when both hold.
constexpr std::string_view kCopyStillWanted =
    "SELECT (SELECT COUNT(*) FROM sessions WHERE id = ?1 AND format = 'NATIVE') + "
    "(SELECT COUNT(*) FROM sessions WHERE id = ?2 AND format = 'COPYING')";
// The last of the (at most) ?4 next events of the source after row ?2, up to row ?3.
constexpr std::string_view kStepEnd =
    "SELECT MAX(rowid) FROM (SELECT rowid FROM traffic_events WHERE session_id = ?1 AND rowid > ?2 AND rowid <= ?3 "
    "ORDER BY rowid LIMIT ?4)";
// The listing rows of the step's events (?1 the source, ?3 and ?4 the step's events as above, ?5 the
// copy's key): the source's rows under the copy's session number ?2 and the copied rows' numbers.
// Only the rows above the mark: a row number that a deletion freed at the top of the table is given
// again, and a copied row at or below the mark has been listed by the table's triggers.
constexpr std::string_view kListCopiedRows = R"sql(INSERT INTO traffic_list (request_row, session_no, profile_no,
        method, host, status, size_bytes, total_ms, errored, bookmarked, timestamp, response_row)
    SELECT copied.rowid, ?2, tl.profile_no, tl.method, tl.host, tl.status, tl.size_bytes, tl.total_ms, tl.errored,
           tl.bookmarked, tl.timestamp,
           CASE WHEN tl.response_row IS NULL THEN NULL
                ELSE (SELECT r.rowid FROM responses r WHERE r.traffic_event_id = copied.traffic_event_id) END
    FROM traffic_events e INDEXED BY idx_traffic_events_session
        CROSS JOIN requests src ON src.traffic_event_id = e.id
        CROSS JOIN traffic_list tl ON tl.request_row = src.rowid
        CROSS JOIN requests copied ON copied.traffic_event_id = copied_id(?5, 1, e.rowid)
    WHERE e.session_id = ?1 AND e.rowid > ?3 AND e.rowid <= ?4
        AND copied.rowid > (SELECT last_row FROM traffic_list_mark))sql";
constexpr std::string_view kListingMark = "SELECT last_row FROM traffic_list_mark";
constexpr std::string_view kRaiseListingMark = "UPDATE traffic_list_mark SET last_row = ?1 WHERE last_row < ?1";
constexpr std::string_view kUnlistAboveMark =
    "DELETE FROM traffic_list WHERE request_row > (SELECT last_row FROM traffic_list_mark)";
constexpr std::string_view kFinishCopy = "UPDATE sessions SET format = 'NATIVE' WHERE id = ?1 AND format = 'COPYING'";
constexpr std::string_view kGiveUpCopy = "UPDATE sessions SET format = 'DELETING' WHERE id = ?1 AND format = 'COPYING'";

// How one table is copied: the columns whose value is not copied as it stands (an empty
// expression leaves the column out: a row number the table gives itself), and the FROM clause
// that chooses the rows (alias src).
struct TableCopy {
  std::string_view table;
  std::map<std::string_view, std::string_view> replaced;
  std::string_view from;
};

// The session row, under the copy's id, and its tag links. Parameters: ?1 the source session, ?2
// the copy's id, ?3 its name, ?4 the time of the copy.
const TableCopy kSessionCopies[] = {
    {"sessions",
     {{"id", "?2"}, {"name", "?3"}, {"created", "?4"}, {"updated", "?4"}, {"storage_key", "?2"}, {"format", "'COPYING'"}},
     "FROM sessions src WHERE src.id = ?1 AND src.format = 'NATIVE'"},
    {"session_tags", {{"session_id", "?2"}}, "FROM session_tags src WHERE src.session_id = ?1"},
};

// One step's events and every row that hangs off them. Parameters: ?1 the source session, ?2 the
// copy's id, ?3 the row after which the step's events begin, ?4 the row of its last event, ?5 the
// copy's key. Ids become `copied_id` of the row they name (kinds: 1 events, 2 WebSocket
// connections, 3 their messages, 4 gRPC calls, 5 their metadata, 6 their messages). The source's
// rows are read in its events' order (through the session index) and each table's rows follow it,
// so a copy keeps the source's order without sorting what it copies.
#define NORVANTA_STEP_EVENTS "FROM traffic_events e INDEXED BY idx_traffic_events_session "
#define NORVANTA_IN_STEP " WHERE e.session_id = ?1 AND e.rowid > ?3 AND e.rowid <= ?4"
#define NORVANTA_ID(kind, alias) "copied_id(?5, " #kind ", " alias ".rowid)"
const TableCopy kEventCopies[] = {
    {"traffic_events",
     {{"id", NORVANTA_ID(1, "src")}, {"session_id", "?2"}},
     "FROM traffic_events src INDEXED BY idx_traffic_events_session WHERE src.session_id = ?1 AND src.rowid > ?3 AND "
     "src.rowid <= ?4"},
    {"requests", {{"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN requests src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"responses", {{"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN responses src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"headers", {{"id", ""}, {"owner_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN headers src ON src.owner_type IN ('REQUEST', 'RESPONSE') AND src.owner_id = e.id"
     NORVANTA_IN_STEP},
    {"cookies", {{"id", ""}, {"owner_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN cookies src ON src.owner_type IN ('REQUEST', 'RESPONSE') AND src.owner_id = e.id"
     NORVANTA_IN_STEP},
    {"query_parameters", {{"id", ""}, {"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN query_parameters src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"traffic_event_errors", {{"id", ""}, {"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN traffic_event_errors src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"traffic_event_tags", {{"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN traffic_event_tags src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"websocket_connections", {{"id", NORVANTA_ID(2, "src")}, {"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN websocket_connections src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"websocket_messages", {{"id", NORVANTA_ID(3, "src")}, {"connection_id", NORVANTA_ID(2, "c")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN websocket_connections c ON c.traffic_event_id = e.id "
     "CROSS JOIN websocket_messages src ON src.connection_id = c.id" NORVANTA_IN_STEP},
    {"grpc_sessions", {{"id", NORVANTA_ID(4, "src")}, {"traffic_event_id", NORVANTA_ID(1, "e")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN grpc_sessions src ON src.traffic_event_id = e.id" NORVANTA_IN_STEP},
    {"grpc_metadata", {{"id", NORVANTA_ID(5, "src")}, {"grpc_session_id", NORVANTA_ID(4, "g")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN grpc_sessions g ON g.traffic_event_id = e.id "
     "CROSS JOIN grpc_metadata src ON src.grpc_session_id = g.id" NORVANTA_IN_STEP},
    {"grpc_messages", {{"id", NORVANTA_ID(6, "src")}, {"grpc_session_id", NORVANTA_ID(4, "g")}},
     NORVANTA_STEP_EVENTS "CROSS JOIN grpc_sessions g ON g.traffic_event_id = e.id "
     "CROSS JOIN grpc_messages src ON src.grpc_session_id = g.id" NORVANTA_IN_STEP},
};
#undef NORVANTA_ID
#undef NORVANTA_IN_STEP
#undef NORVANTA_STEP_EVENTS

// Events per step to begin with, and at most.
constexpr std::int64_t kFirstStep = 32;
constexpr std::int64_t kLargestStep = 10'000;

// A copy stopped with the program: what it wrote goes after the next start.
StorageError copy_stopped() { return StorageError::database("the copy was stopped"); }

StorageResult<std::vector<std::string>> table_columns(Connection& connection, std::string_view table) {
  auto statement = connection.prepare(kTableColumns);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, table);
  std::vector<std::string> columns;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return columns;
    columns.push_back(statement->column_text(0));
  }
}

// "INSERT INTO t (a, b) SELECT src.a, ?2 FROM t src …": the names come from the schema alone.
StorageResult<std::string> copy_sql(Connection& connection, const TableCopy& copy) {
  auto columns = table_columns(connection, copy.table);
  if (!columns) return std::unexpected(columns.error());
  std::string names;
  std::string values;
  for (const auto& column : *columns) {
    const auto replaced = copy.replaced.find(column);
    if (replaced != copy.replaced.end() && replaced->second.empty()) continue;
    const std::string quoted = "\"" + column + "\"";
    names += (names.empty() ? "" : ", ") + quoted;
    values += values.empty() ? "" : ", ";
    values += replaced != copy.replaced.end() ? std::string(replaced->second) : "src." + quoted;
  }
  return "INSERT INTO " + std::string(copy.table) + " (" + names + ") SELECT " + values + " " + std::string(copy.from);
}

// The statements of `copies`, made once per copy (the schema does not change meanwhile).
StorageResult<std::vector<std::string>> copy_statements(Connection& connection, std::span<const TableCopy> copies) {
  std::vector<std::string> statements;
  for (const auto& copy : copies) {
    auto sql = copy_sql(connection, copy);
    if (!sql) return std::unexpected(sql.error());
    statements.push_back(std::move(*sql));
  }
  return statements;
}

// What a copy works with from step to step.
struct CopyPlan {
  std::string source;
  std::string copy;
  CopyKey key{};
  std::int64_t last_event = 0;  // the newest event row when the copy began
  std::int64_t copied_up_to = 0;  // the row of the last event copied so far
  bool source_gone = false;  // the source stopped being listed before the copy was whole
  std::int64_t session_no = 0;  // the copy's number in the listing table
  NewestRows written;  // the copy's newest rows so far
  std::vector<std::string> event_statements;
};

// The copy's session row and tag links, marked as a copy being written; `source_gone` when the
// source is no longer a listed session.
StorageResult<void> begin_copy(Connection& connection, CopyPlan& plan, std::string_view name, Timestamp now) {
  auto newest = query_integer(connection, kNewestEvent);
  if (!newest) return std::unexpected(newest.error());
  plan.last_event = *newest;
  auto statements = copy_statements(connection, kSessionCopies);
  if (!statements) return std::unexpected(statements.error());
  const std::string time_text = format_time_column(now);
  for (std::size_t i = 0; i < statements->size(); ++i) {
    auto statement = connection.prepare((*statements)[i]);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, plan.source);
    statement->bind(2, plan.copy);
    statement->bind(3, name);
    statement->bind(4, time_text);
    if (auto ran = statement->run(); !ran) return ran;
    if (i == 0 && connection.changes() == 0) {
      plan.source_gone = true;  // listed when the copy was asked for
      return std::unexpected(StorageError::not_found());
    }
  }
  auto number = listing_session_number(connection, plan.copy);
  if (!number) return std::unexpected(number.error());
  plan.session_no = *number;
  return {};
}

// Whether the copy may go on: its source still listed and the copy still being written. A copy
// whose source went (deleted, or every session cleared) is marked as being deleted in the same
// transaction, so that no step after the source began to go is ever finished into a listed copy.
StorageResult<bool> still_wanted(Connection& connection, CopyPlan& plan) {
  auto wanted = connection.prepare(kCopyStillWanted);
  if (!wanted) return std::unexpected(wanted.error());
  wanted->bind(1, plan.source);
  wanted->bind(2, plan.copy);
  auto row = wanted->step();
  if (!row) return std::unexpected(row.error());
  if (*row && wanted->column_int64(0) == 2) return true;
  plan.source_gone = true;
  auto give_up = connection.prepare(kGiveUpCopy);
  if (!give_up) return std::unexpected(give_up.error());
  give_up->bind(1, plan.copy);
  if (auto ran = give_up->run(); !ran) return std::unexpected(ran.error());
  return false;
}

// The row of the last of the next (at most) `size` events to copy; none once all are copied.
StorageResult<std::optional<std::int64_t>> next_step_end(Connection& connection, const CopyPlan& plan,
                                                         std::int64_t size) {
  auto end = connection.prepare(kStepEnd);
  if (!end) return std::unexpected(end.error());
  end->bind(1, plan.source);
  end->bind(2, plan.copied_up_to);
  end->bind(3, plan.last_event);
  end->bind(4, size);
  auto stepped = end->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped || end->column_is_null(0)) return std::nullopt;
  return end->column_int64(0);
}

// Lists the step's copied events, which follow the mark (the step began with none above it), from
// their source's listing rows and raises the mark past them. Should a source row be missing from
// the listing table, the copy's rows stay above the mark for the next step to list through the
// joins, so that the mark never passes a row the table lacks.
StorageResult<void> list_copied_rows(Connection& connection, const CopyPlan& plan, std::int64_t step_end) {
  auto mark = query_integer(connection, kListingMark);
  if (!mark) return std::unexpected(mark.error());
  auto newest = newest_rows(connection);
  if (!newest) return std::unexpected(newest.error());
  auto list = connection.prepare(kListCopiedRows);
  if (!list) return std::unexpected(list.error());
  list->bind(1, plan.source);
  list->bind(2, plan.session_no);
  list->bind(3, plan.copied_up_to);
  list->bind(4, step_end);
  list->bind_blob(5, plan.key);
  if (auto listed = list->run(); !listed) return listed;
  const std::int64_t above = std::max<std::int64_t>(0, newest->request_row - *mark);
  if (connection.changes() != above) return connection.execute(kUnlistAboveMark);
  if (above == 0) return {};
  auto raise = connection.prepare(kRaiseListingMark);
  if (!raise) return std::unexpected(raise.error());
  raise->bind(1, newest->request_row);
  return raise->run();
}

// One step of at most `size` events: the rows another writer left unlisted first; then the next
// events with their rows, listed and indexed; once all are copied, the copy is listed. True while more remains; false
// once the copy is listed, or (with `source_gone`) given up because its source is no longer listed.
StorageResult<bool> copy_step(Connection& connection, CopyPlan& plan, std::int64_t size) {
  auto wanted = still_wanted(connection, plan);
  if (!wanted || !*wanted) return wanted;
  auto none_left = list_rows_left_by_others(connection, size);
  if (!none_left || !*none_left) return none_left ? StorageResult<bool>(true) : none_left;

  auto end = next_step_end(connection, plan, size);
  if (!end) return std::unexpected(end.error());
  if (!*end) {
    auto finish = connection.prepare(kFinishCopy);
    if (!finish) return std::unexpected(finish.error());
    finish->bind(1, plan.copy);
    if (auto ran = finish->run(); !ran) return std::unexpected(ran.error());
    return false;
  }
  const std::int64_t step_end = **end;
  auto before = newest_rows(connection);
  if (!before) return std::unexpected(before.error());
  for (const auto& sql : plan.event_statements) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, plan.source);
    statement->bind(2, plan.copy);
    statement->bind(3, plan.copied_up_to);
    statement->bind(4, step_end);
    statement->bind_blob(5, plan.key);
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  }
  if (auto listed = list_copied_rows(connection, plan, step_end); !listed) return std::unexpected(listed.error());
  plan.copied_up_to = step_end;
  auto newest = newest_rows(connection);
  if (!newest) return std::unexpected(newest.error());
  plan.written = *newest;
  if (auto indexed = index_step_search_rows(connection, *before, plan.written, size); !indexed) {
    return std::unexpected(indexed.error());
  }
  return true;
}

// Runs `write` as a single step of stepped work: it waits its turn for the write lock, however long
// another connection holds it, without holding the shared connection meanwhile, and gives way to
// the capture writer as the copy's steps do. False when `stop` came first.
StorageResult<bool> write_in_turn(const SharedDatabase& db, const std::function<StorageResult<void>(Connection&)>& write,
                                  const StopEarly& stop) {
  return write_in_steps(
      db,
      [&](Connection& connection, std::int64_t) -> StorageResult<bool> {
        if (auto written = write(connection); !written) return std::unexpected(written.error());
        return false;
      },
      StepSize::fixed(1), stop);
}

// A copy that failed is marked as being deleted (nothing when it is not a copy being written).
void give_up_copy(const SharedDatabase& db, const CopyPlan& plan, const StopEarly& stop) {
  (void)write_in_turn(
      db,
      [&](Connection& connection) -> StorageResult<void> {
        auto statement = connection.prepare(kGiveUpCopy);
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, plan.copy);
        return statement->run();
      },
      stop);
}

}  // namespace

StorageResult<void> list_session_written(const SharedDatabase& db, const Uuid& id) {
  const std::string id_text = id.to_string();
  auto listed = write_in_turn(
      db,
      [&](Connection& connection) -> StorageResult<void> {
        auto statement = connection.prepare(kFinishCopy);
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, id_text);
        return statement->run();
      },
      {});
  if (!listed) return std::unexpected(listed.error());
  return {};
}

std::expected<NetworkSession, CopyError> duplicate_session(const SharedDatabase& db, const Uuid& source,
                                                           std::string_view name, const StopEarly& stop,
                                                           std::optional<StepSize> steps) {
  const Uuid copy = Uuid::random_v4();
  CopyPlan plan;
  plan.source = source.to_string();
  plan.copy = copy.to_string();
  plan.key = new_copy_key();
  {
    // A source that is not a listed session is not found; one deleted between this look and the
    // copy's first write was deleted while being copied, which is what the user did.
    auto connection = db.read();
    auto listed = connection->prepare(kSourceListed);
    if (!listed) return std::unexpected(listed.error());
    listed->bind(1, plan.source);
    auto row = listed->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || listed->column_int64(0) == 0) return std::unexpected(StorageError::not_found());
    auto statements = copy_statements(*connection, kEventCopies);
    if (!statements) return std::unexpected(statements.error());
    plan.event_statements = std::move(*statements);
  }
  auto begun = write_in_turn(db, [&](Connection& connection) { return begin_copy(connection, plan, name, now_utc()); }, stop);
  if (plan.source_gone) return std::unexpected(SourceDeleted{});
  if (!begun) return std::unexpected(begun.error());
  if (!*begun) return std::unexpected(copy_stopped());
  auto copied = write_in_steps(
      db, [&](Connection& connection, std::int64_t size) { return copy_step(connection, plan, size); },
      steps.value_or(StepSize(kFirstStep, kLargestStep, kIndexedStepTarget)), stop);
  if (plan.source_gone) return std::unexpected(SourceDeleted{});
  if (!copied) {
    give_up_copy(db, plan, stop);
    return std::unexpected(copied.error());
  }
  if (!*copied) return std::unexpected(copy_stopped());
  auto found = find_session(db, copy);
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}

}  // namespace norvanta::storage
