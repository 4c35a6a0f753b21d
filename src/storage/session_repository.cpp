#include "storage/session_repository.hpp"

#include "storage/session_removal.hpp"
#include "storage/sql_integer.hpp"

#include <sqlite3.h>

#include <optional>

namespace norvanta::storage {
namespace {

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, name, created, updated, request_count, size_bytes, error_count, error_state, source, format, storage_key)\n"
    "             VALUES (?1, ?2, ?3, ?4, 0, 0, 0, 'NONE', NULL, ?5, ?6)";
constexpr std::string_view kFindSession =
    "SELECT id, name, created, updated, request_count, size_bytes, error_count, error_state, source\n"
    "                 FROM sessions WHERE id = ?1 AND format = 'NATIVE'";
constexpr std::string_view kSessionEventIds =
    "SELECT id FROM traffic_events WHERE session_id = ?1 ORDER BY created_at ASC";
constexpr std::string_view kSessionTags =
    "SELECT t.name, t.color FROM tags t\n"
    "             JOIN session_tags st ON st.tag_id = t.id\n"
    "             WHERE st.session_id = ?1";
constexpr std::string_view kListSessions =
    "SELECT id, name, created, updated, request_count, size_bytes, error_count, error_state, source\n"
    "             FROM sessions WHERE format = 'NATIVE' ORDER BY updated DESC";
constexpr std::string_view kSearchSessions =
    "SELECT id, name, created, updated, request_count, size_bytes, error_count, error_state, source\n"
    "             FROM sessions WHERE format = 'NATIVE' AND name LIKE ?1 ESCAPE '\\' ORDER BY updated DESC";
constexpr std::string_view kRenameSession = "UPDATE sessions SET name = ?1, updated = ?2 WHERE id = ?3 AND format = 'NATIVE'";
constexpr std::string_view kTouchSession = "UPDATE sessions SET updated = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateSessionMetadata =
    "UPDATE sessions SET name = ?1, updated = ?2, request_count = ?3, size_bytes = ?4,\n"
    "                error_count = ?5, error_state = ?6 WHERE id = ?7";

std::string time_column(Timestamp t) { return format_time_column(t); }

// One row of the nine session columns; none when a column has the wrong storage type.
std::optional<NetworkSession> map_session_row(const Statement& row) {
  constexpr int kText[] = {0, 1, 2, 3, 7};
  for (int column : kText)
    if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
  for (int column : {4, 5, 6})
    if (row.column_type(column) != SQLITE_INTEGER) return std::nullopt;
  if (!row.column_is_null(8) && row.column_type(8) != SQLITE_TEXT) return std::nullopt;

  NetworkSession session;
  session.id = uuid_or_nil(row.column_text(0));
  session.metadata.name = row.column_text(1);
  session.metadata.created = parse_time(row.column_text(2)).value_or(now_utc());
  session.metadata.updated = parse_time(row.column_text(3)).value_or(now_utc());
  session.metadata.request_count = static_cast<std::uint64_t>(row.column_int64(4));
  session.metadata.size_bytes = static_cast<std::uint64_t>(row.column_int64(5));
  session.metadata.error_count = static_cast<std::uint64_t>(row.column_int64(6));
  session.metadata.error_state =
      row.column_text(7) == "HAS_ERRORS" ? SessionErrorState::HasErrors : SessionErrorState::None;
  session.source = row.column_optional_text(8);
  return session;
}

StorageResult<std::vector<NetworkSession>> collect_sessions(Statement& stmt) {
  std::vector<NetworkSession> sessions;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto session = map_session_row(stmt)) sessions.push_back(std::move(*session));
  }
  return sessions;
}

// "%", "_" and the escape character "\" of the query stand for themselves; the pattern matches
// anywhere in the name.
std::string like_pattern(std::string_view query) {
  std::string escaped;
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "%" + escaped + "%";
}

}  // namespace

std::string_view session_error_state_text(SessionErrorState state) {
  return state == SessionErrorState::HasErrors ? "HAS_ERRORS" : "NONE";
}

namespace {

StorageResult<NetworkSession> insert_session_as(const SharedDatabase& db, std::string_view name,
                                                std::string_view format) {
  const Timestamp now = now_utc();
  const Uuid id = Uuid::random_v4();
  const std::string id_text = id.to_string();
  const std::string time_text = time_column(now);
  auto conn = db.lock();
  auto stmt = conn->prepare(kInsertSession);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id_text);
  stmt->bind(2, name);
  stmt->bind(3, time_text);
  stmt->bind(4, time_text);
  stmt->bind(5, format);
  stmt->bind(6, id_text);
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  NetworkSession session;
  session.id = id;
  session.metadata.name = std::string(name);
  session.metadata.created = now;
  session.metadata.updated = now;
  return session;
}

}  // namespace

StorageResult<NetworkSession> insert_session(const SharedDatabase& db, std::string_view name) {
  return insert_session_as(db, name, "NATIVE");
}

StorageResult<NetworkSession> insert_session_being_written(const SharedDatabase& db, std::string_view name) {
  return insert_session_as(db, name, "COPYING");
}

StorageResult<NetworkSession> find_session(const SharedDatabase& db, const Uuid& id) {
  const std::string id_text = id.to_string();
  auto conn = db.read();
  NetworkSession session;
  {
    auto stmt = conn->prepare(kFindSession);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id_text);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StorageError::not_found());
    auto mapped = map_session_row(*stmt);
    if (!mapped) return std::unexpected(StorageError::database("session row could not be read"));
    session = std::move(*mapped);
  }
  {
    auto stmt = conn->prepare(kSessionEventIds);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id_text);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (stmt->column_type(0) != SQLITE_TEXT) continue;
      if (auto event_id = Uuid::parse(stmt->column_text(0))) session.traffic_event_ids.push_back(*event_id);
    }
  }
  {
    auto stmt = conn->prepare(kSessionTags);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id_text);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (stmt->column_type(0) != SQLITE_TEXT) continue;
      session.tags.push_back(Tag{stmt->column_text(0), stmt->column_optional_text(1)});
    }
  }
  return session;
}

StorageResult<std::vector<NetworkSession>> list_all_sessions(const SharedDatabase& db) {
  auto conn = db.read();
  auto stmt = conn->prepare(kListSessions);
  if (!stmt) return std::unexpected(stmt.error());
  return collect_sessions(*stmt);
}

StorageResult<std::vector<NetworkSession>> search_sessions_by_name(const SharedDatabase& db, std::string_view query) {
  const std::string pattern = like_pattern(query);
  auto conn = db.read();
  auto stmt = conn->prepare(kSearchSessions);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, pattern);
  return collect_sessions(*stmt);
}

StorageResult<void> update_session_name(const SharedDatabase& db, const Uuid& id, std::string_view new_name) {
  const std::string time_text = time_column(now_utc());
  auto conn = db.lock();
  auto stmt = conn->prepare(kRenameSession);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, new_name);
  stmt->bind(2, time_text);
  stmt->bind(3, id.to_string());
  if (auto ran = stmt->run(); !ran) return ran;
  if (conn->changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<void> touch_session(const SharedDatabase& db, const Uuid& id, Timestamp updated) {
  auto conn = db.lock();
  auto stmt = conn->prepare(kTouchSession);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, time_column(updated));
  stmt->bind(2, id.to_string());
  if (auto ran = stmt->run(); !ran) return ran;
  if (conn->changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<void> update_session_metadata(const SharedDatabase& db, const Uuid& id, const NetworkSession& session) {
  const auto& m = session.metadata;
  auto conn = db.lock();
  auto stmt = conn->prepare(kUpdateSessionMetadata);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, m.name);
  stmt->bind(2, time_column(m.updated));
  stmt->bind(3, sql_integer(m.request_count));
  stmt->bind(4, sql_integer(m.size_bytes));
  stmt->bind(5, sql_integer(m.error_count));
  stmt->bind(6, session_error_state_text(m.error_state));
  stmt->bind(7, id.to_string());
  if (auto ran = stmt->run(); !ran) return ran;
  if (conn->changes() == 0) return std::unexpected(StorageError::not_found());
  return {};
}

StorageResult<void> delete_session_by_id(const SharedDatabase& db, const Uuid& id, const StopEarly& stop) {
  if (auto marked = mark_session_deleted(db, id); !marked) return marked;
  auto removed = remove_session_in_steps(db, id, stop);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

StorageResult<void> delete_all_sessions(const SharedDatabase& db, const StopEarly& stop) {
  if (auto marked = mark_all_sessions_deleted(db); !marked) return marked;
  auto marked_ids = unlisted_sessions(db);
  if (!marked_ids) return std::unexpected(marked_ids.error());
  auto removed = remove_sessions_in_steps(db, *marked_ids, stop);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace norvanta::storage
