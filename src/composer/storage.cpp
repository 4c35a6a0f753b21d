// The composer's tables.

#include "composer/storage.hpp"

#include "storage/sql_integer.hpp"

#include <sqlite3.h>

namespace norvanta::composer {

namespace {

constexpr std::string_view kListHistory =
    "SELECT id, request_json, response_status, response_status_text, duration_ms, response_size_bytes, error, timestamp "
    "FROM composer_history ORDER BY timestamp DESC LIMIT ?1";
constexpr std::string_view kInsertHistory =
    "INSERT INTO composer_history (id, request_json, response_status, response_status_text, duration_ms, "
    "response_size_bytes, error, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kPruneHistory =
    "DELETE FROM composer_history WHERE id NOT IN (SELECT id FROM composer_history ORDER BY timestamp DESC LIMIT ?1)";
constexpr std::string_view kClearHistory = "DELETE FROM composer_history";
constexpr std::string_view kDeleteHistory = "DELETE FROM composer_history WHERE id = ?1";
constexpr std::string_view kHistoryHasId = "SELECT 1 FROM composer_history WHERE id = ?1";
constexpr std::string_view kInsertSaved =
    "INSERT INTO composer_saved_requests (id, name, description, tags, request_json, created, updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kUpdateSaved =
    "UPDATE composer_saved_requests SET name = ?1, description = ?2, tags = ?3, request_json = ?4, updated = ?5 "
    "WHERE id = ?6";
constexpr std::string_view kDeleteSaved = "DELETE FROM composer_saved_requests WHERE id = ?1";
constexpr std::string_view kListSaved =
    "SELECT id, name, description, tags, request_json, created, updated FROM composer_saved_requests "
    "ORDER BY updated DESC";
constexpr std::string_view kUpsertEnvironment =
    "INSERT INTO composer_environments (id, name, variables_json) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, variables_json = excluded.variables_json";
constexpr std::string_view kListEnvironments =
    "SELECT id, name, variables_json FROM composer_environments ORDER BY name ASC";
constexpr std::string_view kDeleteEnvironment = "DELETE FROM composer_environments WHERE id = ?1";

StorageResult<void> delete_by_id(const SharedDatabase& db, std::string_view sql, const Uuid& id) {
  auto conn = db.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id.to_string());
  if (auto ran = stmt->run(); !ran) return ran;
  if (conn->changes() == 0) return std::unexpected(storage::StorageError::not_found());
  return {};
}

bool is_text(const storage::Statement& stmt, int column) { return stmt.column_type(column) == SQLITE_TEXT; }
bool is_integer_or_null(const storage::Statement& stmt, int column) {
  const int type = stmt.column_type(column);
  return type == SQLITE_INTEGER || type == SQLITE_NULL;
}
bool is_text_or_null(const storage::Statement& stmt, int column) {
  const int type = stmt.column_type(column);
  return type == SQLITE_TEXT || type == SQLITE_NULL;
}

std::optional<ComposerHistoryEntry> history_row(const storage::Statement& row) {
  const int duration_type = row.column_type(4);
  if (!is_text(row, 0) || !is_text(row, 1) || !is_text(row, 7) || !is_integer_or_null(row, 2) ||
      !is_integer_or_null(row, 5) || !is_text_or_null(row, 3) || !is_text_or_null(row, 6) ||
      (duration_type != SQLITE_FLOAT && duration_type != SQLITE_INTEGER && duration_type != SQLITE_NULL)) {
    return std::nullopt;
  }
  auto id = Uuid::parse(row.column_text(0));
  if (!id) return std::nullopt;
  auto request = composer_request_from_json(row.column_text(1));
  auto timestamp = parse_time(row.column_text(7));
  if (!request || !timestamp) return std::nullopt;
  ComposerHistoryEntry entry;
  entry.id = *id;
  entry.request = std::move(*request);
  if (!row.column_is_null(2)) entry.response_status = static_cast<std::uint16_t>(row.column_int64(2));
  entry.response_status_text = row.column_optional_text(3);
  if (duration_type != SQLITE_NULL) entry.duration_ms = row.column_double(4);
  if (!row.column_is_null(5)) entry.response_size_bytes = static_cast<std::uint64_t>(row.column_int64(5));
  entry.error = row.column_optional_text(6);
  entry.timestamp = *timestamp;
  return entry;
}

std::optional<SavedRequest> saved_row(const storage::Statement& row) {
  for (int column : {0, 1, 3, 4, 5, 6}) {
    if (!is_text(row, column)) return std::nullopt;
  }
  if (!is_text_or_null(row, 2)) return std::nullopt;
  auto id = Uuid::parse(row.column_text(0));
  if (!id) return std::nullopt;
  auto request = composer_request_from_json(row.column_text(4));
  auto created = parse_time(row.column_text(5));
  auto updated = parse_time(row.column_text(6));
  if (!request || !created || !updated) return std::nullopt;
  auto tags = string_list_from_json(row.column_text(3));
  return SavedRequest{*id,
                      row.column_text(1),
                      row.column_optional_text(2),
                      tags ? std::move(*tags) : std::vector<std::string>{},
                      std::move(*request),
                      *created,
                      *updated};
}

std::optional<Environment> environment_row(const storage::Statement& row) {
  for (int column : {0, 1, 2}) {
    if (!is_text(row, column)) return std::nullopt;
  }
  auto id = Uuid::parse(row.column_text(0));
  if (!id) return std::nullopt;
  auto variables = environment_variables_from_json(row.column_text(2));
  return Environment{*id, row.column_text(1), variables ? std::move(*variables) : std::vector<EnvironmentVariable>{}};
}

// Steps through the rows, keeping those that read; a failure while stepping ends the list.
template <class T, class ReadRow>
std::vector<T> readable_rows(storage::Statement& stmt, ReadRow&& read_row) {
  std::vector<T> out;
  while (true) {
    auto has_row = stmt.step();
    if (!has_row || !*has_row) break;
    if (auto item = read_row(stmt)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

StorageResult<std::vector<ComposerHistoryEntry>> list_composer_history_rows(const SharedDatabase& db, std::uint64_t limit) {
  auto conn = db.read();
  auto stmt = conn->prepare(kListHistory);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, storage::sql_integer(limit));
  return readable_rows<ComposerHistoryEntry>(*stmt, history_row);
}

StorageResult<void> insert_composer_history(const SharedDatabase& db, const ComposerHistoryEntry& entry,
                                            std::uint64_t limit) {
  const std::string request_json = write_composer_request_json(entry.request);
  auto conn = db.lock();
  {
    auto insert = conn->prepare(kInsertHistory);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, entry.id.to_string());
    insert->bind(2, request_json);
    if (entry.response_status) insert->bind(3, static_cast<std::int64_t>(*entry.response_status));
    else insert->bind_null(3);
    insert->bind(4, entry.response_status_text);
    insert->bind(5, entry.duration_ms);
    if (entry.response_size_bytes) insert->bind(6, storage::sql_integer(*entry.response_size_bytes));
    else insert->bind_null(6);
    insert->bind(7, entry.error);
    insert->bind(8, format_time_column(entry.timestamp));
    if (auto ran = insert->run(); !ran) return ran;
  }
  auto prune = conn->prepare(kPruneHistory);
  if (!prune) return std::unexpected(prune.error());
  prune->bind(1, storage::sql_integer(limit));
  return prune->run();
}

StorageResult<void> clear_composer_history_rows(const SharedDatabase& db) {
  auto conn = db.lock();
  auto stmt = conn->prepare(kClearHistory);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

StorageResult<void> delete_composer_history_row(const SharedDatabase& db, const Uuid& id) {
  return delete_by_id(db, kDeleteHistory, id);
}

StorageResult<bool> composer_history_has(const SharedDatabase& db, const Uuid& id) {
  auto conn = db.read();
  auto stmt = conn->prepare(kHistoryHasId);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id.to_string());
  return stmt->step();
}

SavedRequestRow new_saved_request_row(std::string name, std::optional<std::string> description,
                                      std::vector<std::string> tags, ComposerRequest request) {
  const Timestamp now = now_utc();
  return saved_request_row(
      SavedRequest{Uuid::random_v4(), std::move(name), std::move(description), std::move(tags), std::move(request), now, now});
}

SavedRequestRow saved_request_row(SavedRequest saved) {
  std::string tags_json = string_list_json_text(saved.tags);
  std::string request_json = write_composer_request_json(saved.request);
  return SavedRequestRow{std::move(saved), std::move(tags_json), std::move(request_json)};
}

StorageResult<void> insert_saved_request_row(const SharedDatabase& db, const SavedRequestRow& row) {
  const std::string time = format_time_column(row.saved.created);
  auto conn = db.lock();
  auto stmt = conn->prepare(kInsertSaved);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row.saved.id.to_string());
  stmt->bind(2, row.saved.name);
  stmt->bind(3, row.saved.description);
  stmt->bind(4, row.tags_json);
  stmt->bind_in_place(5, row.request_json);  // `row` outlives the statement's use here
  stmt->bind(6, time);
  stmt->bind(7, time);
  return stmt->run();
}

StorageResult<void> update_saved_request_row(const SharedDatabase& db, const SavedRequestRow& row) {
  const std::string updated = format_time_column(now_utc());
  auto conn = db.lock();
  auto stmt = conn->prepare(kUpdateSaved);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row.saved.name);
  stmt->bind(2, row.saved.description);
  stmt->bind(3, row.tags_json);
  stmt->bind_in_place(4, row.request_json);  // `row` outlives the statement's use here
  stmt->bind(5, updated);
  stmt->bind(6, row.saved.id.to_string());
  if (auto ran = stmt->run(); !ran) return ran;
  if (conn->changes() == 0) return std::unexpected(storage::StorageError::not_found());
  return {};
}

StorageResult<void> delete_saved_request_row(const SharedDatabase& db, const Uuid& id) {
  return delete_by_id(db, kDeleteSaved, id);
}

StorageResult<std::vector<SavedRequest>> list_saved_request_rows(const SharedDatabase& db) {
  auto conn = db.read();
  auto stmt = conn->prepare(kListSaved);
  if (!stmt) return std::unexpected(stmt.error());
  return readable_rows<SavedRequest>(*stmt, saved_row);
}

StorageResult<void> upsert_environment_row(const SharedDatabase& db, const Environment& environment) {
  const std::string variables_json = environment_variables_json_text(environment.variables);
  auto conn = db.lock();
  auto stmt = conn->prepare(kUpsertEnvironment);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, environment.id.to_string());
  stmt->bind(2, environment.name);
  stmt->bind(3, variables_json);
  return stmt->run();
}

StorageResult<std::vector<Environment>> list_environment_rows(const SharedDatabase& db) {
  auto conn = db.read();
  auto stmt = conn->prepare(kListEnvironments);
  if (!stmt) return std::unexpected(stmt.error());
  return readable_rows<Environment>(*stmt, environment_row);
}

StorageResult<void> delete_environment_row(const SharedDatabase& db, const Uuid& id) {
  return delete_by_id(db, kDeleteEnvironment, id);
}

}  // namespace norvanta::composer
