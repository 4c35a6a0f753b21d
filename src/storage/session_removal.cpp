#include "storage/session_removal.hpp"

#include "storage/stepped_writes.hpp"

#include <sqlite3.h>

#include <string>

namespace norvanta::storage {
namespace {

constexpr std::string_view kMarkDeleted =
    "UPDATE sessions SET format = 'DELETING' WHERE id = ?1 AND format = 'NATIVE'";
constexpr std::string_view kMarkAllDeleted =
    "UPDATE sessions SET format = 'DELETING' WHERE format IN ('NATIVE', 'COPYING')";
constexpr std::string_view kMarkCopiesDeleted = "UPDATE sessions SET format = 'DELETING' WHERE format = 'COPYING'";
constexpr std::string_view kUnlisted = "SELECT id FROM sessions WHERE format = 'DELETING'";

// Headers and cookies name their event by (owner_type, owner_id) without a foreign key, so the
// cascade does not reach them: they go first, by the same events, the session's oldest rows read
// through its index in row order.
constexpr std::string_view kDeleteStepHeaders =
    "DELETE FROM headers WHERE owner_type IN ('REQUEST', 'RESPONSE') AND owner_id IN "
    "(SELECT id FROM traffic_events WHERE session_id = ?1 ORDER BY rowid LIMIT ?2)";
constexpr std::string_view kDeleteStepCookies =
    "DELETE FROM cookies WHERE owner_type IN ('REQUEST', 'RESPONSE') AND owner_id IN "
    "(SELECT id FROM traffic_events WHERE session_id = ?1 ORDER BY rowid LIMIT ?2)";
constexpr std::string_view kDeleteStepEvents =
    "DELETE FROM traffic_events WHERE id IN (SELECT id FROM traffic_events WHERE session_id = ?1 ORDER BY rowid LIMIT ?2)";
constexpr std::string_view kDeleteUnlistedSession = "DELETE FROM sessions WHERE id = ?1 AND format != 'NATIVE'";

// Events per step to begin with, and at most: a step of a few thousand events with their rows
// takes tens of milliseconds.
constexpr std::int64_t kFirstStep = 64;
constexpr std::int64_t kLargestStep = 20'000;

// Deletes up to `size` of the session's events with their rows; once fewer remain, the session row
// too. True while events remain.
StorageResult<bool> delete_step(Connection& connection, const std::string& id, std::int64_t size) {
  std::int64_t deleted = 0;
  for (const std::string_view sql : {kDeleteStepHeaders, kDeleteStepCookies, kDeleteStepEvents}) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, id);
    statement->bind(2, size);
    if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
    deleted = connection.changes();
  }
  if (deleted >= size) return true;
  auto statement = connection.prepare(kDeleteUnlistedSession);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id);
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return false;
}

}  // namespace

StorageResult<void> mark_session_deleted(const SharedDatabase& database, const Uuid& id) {
  return write_within_busy_timeout(database, [&](Connection& connection) -> StorageResult<void> {
    auto statement = connection.prepare(kMarkDeleted);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, id.to_string());
    if (auto ran = statement->run(); !ran) return ran;
    if (connection.changes() == 0) return std::unexpected(StorageError::not_found());
    return {};
  });
}

StorageResult<void> mark_all_sessions_deleted(const SharedDatabase& database) {
  return write_within_busy_timeout(database, [](Connection& connection) -> StorageResult<void> {
    auto statement = connection.prepare(kMarkAllDeleted);
    if (!statement) return std::unexpected(statement.error());
    return statement->run();
  });
}

StorageResult<void> mark_unfinished_copies_deleted(const SharedDatabase& database) {
  auto connection = database.lock();
  auto statement = connection->prepare(kMarkCopiesDeleted);
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

StorageResult<bool> remove_session_in_steps(const SharedDatabase& database, const Uuid& id, const StopEarly& stop,
                                            std::optional<StepSize> steps) {
  const std::string id_text = id.to_string();
  return write_in_steps(
      database, [&](Connection& connection, std::int64_t size) { return delete_step(connection, id_text, size); },
      steps.value_or(StepSize(kFirstStep, kLargestStep)), stop);
}

StorageResult<std::vector<Uuid>> unlisted_sessions(const SharedDatabase& database) {
  auto connection = database.read();
  auto statement = connection->prepare(kUnlisted);
  if (!statement) return std::unexpected(statement.error());
  std::vector<Uuid> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    if (auto id = Uuid::parse(statement->column_text(0))) ids.push_back(*id);
  }
}

StorageResult<bool> remove_sessions_in_steps(const SharedDatabase& database, const std::vector<Uuid>& ids,
                                             const StopEarly& stop) {
  for (const Uuid& id : ids) {
    auto removed = remove_session_in_steps(database, id, stop);
    if (!removed || !*removed) return removed;
  }
  return true;
}

}  // namespace norvanta::storage
