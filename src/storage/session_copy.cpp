// Duplicating a session row for row. Each table is copied by one INSERT … SELECT over its own
// columns, read from the schema, so that a column added later is copied without a change here;
// the columns that name a row (ids) or its owner are replaced by the new ids, which a temporary
// table maps from the old ones.

#include "storage/session_copy.hpp"

#include "core/time.hpp"
#include "storage/listing_rows.hpp"
#include "storage/session_repository.hpp"

#include <map>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

constexpr std::string_view kCreateIdMap =
    "CREATE TEMP TABLE IF NOT EXISTS copied_ids (old TEXT PRIMARY KEY, new TEXT NOT NULL)";
constexpr std::string_view kClearIdMap = "DELETE FROM temp.copied_ids";
constexpr std::string_view kMapId = "INSERT INTO temp.copied_ids (old, new) VALUES (?1, ?2)";
constexpr std::string_view kTableColumns = "SELECT name FROM pragma_table_info(?1) ORDER BY cid";

// The ids of every row the copy gives a new id, each query taking the source session as ?1.
constexpr std::string_view kIdsToMap[] = {
    "SELECT id FROM traffic_events WHERE session_id = ?1",
    "SELECT c.id FROM websocket_connections c JOIN traffic_events e ON e.id = c.traffic_event_id "
    "WHERE e.session_id = ?1",
    "SELECT m.id FROM websocket_messages m JOIN websocket_connections c ON c.id = m.connection_id "
    "JOIN traffic_events e ON e.id = c.traffic_event_id WHERE e.session_id = ?1",
    "SELECT g.id FROM grpc_sessions g JOIN traffic_events e ON e.id = g.traffic_event_id WHERE e.session_id = ?1",
    "SELECT d.id FROM grpc_metadata d JOIN grpc_sessions g ON g.id = d.grpc_session_id "
    "JOIN traffic_events e ON e.id = g.traffic_event_id WHERE e.session_id = ?1",
    "SELECT m.id FROM grpc_messages m JOIN grpc_sessions g ON g.id = m.grpc_session_id "
    "JOIN traffic_events e ON e.id = g.traffic_event_id WHERE e.session_id = ?1",
};

// How one table is copied: the columns whose value is not copied as it stands (an empty
// expression leaves the column out: a row number the table gives itself), and what follows
// "FROM <table> src" to choose the rows. Parameters: ?1 the source session, ?2 the copy's id,
// ?3 its name, ?4 the time of the copy.
struct TableCopy {
  std::string_view table;
  std::map<std::string_view, std::string_view> replaced;
  std::string_view rows;
};

const TableCopy kTableCopies[] = {
    {"sessions",
     {{"id", "?2"}, {"name", "?3"}, {"created", "?4"}, {"updated", "?4"}, {"storage_key", "?2"}},
     "WHERE src.id = ?1"},
    {"session_tags", {{"session_id", "?2"}}, "WHERE src.session_id = ?1"},
    {"traffic_events",
     {{"id", "e.new"}, {"session_id", "?2"}},
     "JOIN temp.copied_ids e ON e.old = src.id ORDER BY src.rowid"},
    {"requests", {{"traffic_event_id", "e.new"}}, "JOIN temp.copied_ids e ON e.old = src.traffic_event_id ORDER BY src.rowid"},
    {"responses", {{"traffic_event_id", "e.new"}}, "JOIN temp.copied_ids e ON e.old = src.traffic_event_id ORDER BY src.rowid"},
    {"headers", {{"id", ""}, {"owner_id", "e.new"}}, "JOIN temp.copied_ids e ON e.old = src.owner_id ORDER BY src.id"},
    {"cookies", {{"id", ""}, {"owner_id", "e.new"}}, "JOIN temp.copied_ids e ON e.old = src.owner_id ORDER BY src.id"},
    {"query_parameters",
     {{"id", ""}, {"traffic_event_id", "e.new"}},
     "JOIN temp.copied_ids e ON e.old = src.traffic_event_id ORDER BY src.id"},
    {"traffic_event_errors",
     {{"id", ""}, {"traffic_event_id", "e.new"}},
     "JOIN temp.copied_ids e ON e.old = src.traffic_event_id ORDER BY src.id"},
    {"traffic_event_tags", {{"traffic_event_id", "e.new"}}, "JOIN temp.copied_ids e ON e.old = src.traffic_event_id"},
    {"websocket_connections",
     {{"id", "c.new"}, {"traffic_event_id", "e.new"}},
     "JOIN temp.copied_ids c ON c.old = src.id JOIN temp.copied_ids e ON e.old = src.traffic_event_id "
     "ORDER BY src.rowid"},
    {"websocket_messages",
     {{"id", "m.new"}, {"connection_id", "c.new"}},
     "JOIN temp.copied_ids m ON m.old = src.id JOIN temp.copied_ids c ON c.old = src.connection_id ORDER BY src.rowid"},
    {"grpc_sessions",
     {{"id", "g.new"}, {"traffic_event_id", "e.new"}},
     "JOIN temp.copied_ids g ON g.old = src.id JOIN temp.copied_ids e ON e.old = src.traffic_event_id "
     "ORDER BY src.rowid"},
    {"grpc_metadata",
     {{"id", "d.new"}, {"grpc_session_id", "g.new"}},
     "JOIN temp.copied_ids d ON d.old = src.id JOIN temp.copied_ids g ON g.old = src.grpc_session_id ORDER BY src.rowid"},
    {"grpc_messages",
     {{"id", "m.new"}, {"grpc_session_id", "g.new"}},
     "JOIN temp.copied_ids m ON m.old = src.id JOIN temp.copied_ids g ON g.old = src.grpc_session_id ORDER BY src.rowid"},
};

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
  return "INSERT INTO " + std::string(copy.table) + " (" + names + ") SELECT " + values + " FROM " +
         std::string(copy.table) + " src " + std::string(copy.rows);
}

StorageResult<void> map_new_ids(Connection& connection, const Uuid& source) {
  std::vector<std::string> old_ids;
  for (const std::string_view sql : kIdsToMap) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, source.to_string());
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      old_ids.push_back(statement->column_text(0));
    }
  }
  for (const auto& old_id : old_ids) {
    auto statement = connection.prepare(kMapId);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, old_id);
    statement->bind(2, Uuid::random_v4().to_string());
    if (auto ran = statement->run(); !ran) return ran;
  }
  return {};
}

StorageResult<void> copy_rows(Connection& connection, const Uuid& source, const Uuid& copy, std::string_view name,
                              Timestamp now) {
  if (auto done = connection.execute(kCreateIdMap); !done) return done;
  if (auto done = connection.execute(kClearIdMap); !done) return done;
  if (auto done = map_new_ids(connection, source); !done) return done;
  const std::string source_text = source.to_string();
  const std::string copy_text = copy.to_string();
  const std::string time_text = format_time_column(now);
  for (const auto& table : kTableCopies) {
    auto sql = copy_sql(connection, table);
    if (!sql) return std::unexpected(sql.error());
    auto statement = connection.prepare(*sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, source_text);
    statement->bind(2, copy_text);
    statement->bind(3, name);
    statement->bind(4, time_text);
    if (auto ran = statement->run(); !ran) return ran;
    if (table.table == "sessions" && connection.changes() == 0) return std::unexpected(StorageError::not_found());
  }
  return connection.execute(kClearIdMap);
}

}  // namespace

StorageResult<NetworkSession> duplicate_session(const SharedDatabase& db, const Uuid& source, std::string_view name) {
  const Uuid copy = Uuid::random_v4();
  {
    auto connection = db.lock();
    auto copied = connection->in_write_transaction(
        [&]() -> StorageResult<void> { return copy_rows(*connection, source, copy, name, now_utc()); });
    if (!copied) return std::unexpected(copied.error());
  }
  (void)catch_up_listing(db);  // the copy is stored; its index rows can also come later
  return find_session(db, copy);
}

}  // namespace norvanta::storage
