#include "storage/migrations.hpp"

namespace norvanta::storage {
namespace {

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))";
constexpr std::string_view kIsApplied = "SELECT 1 FROM schema_migrations WHERE version = ?1";
constexpr std::string_view kRecordApplied = "INSERT INTO schema_migrations (version) VALUES (?1)";

StorageResult<bool> is_applied(Connection& connection, int version) {
  auto stmt = connection.prepare(kIsApplied);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, version);
  return stmt->step();
}

}  // namespace

StorageResult<void> run_migrations(Connection& connection, std::span<const Migration> migrations) {
  if (auto created = connection.execute(kCreateBookkeeping); !created) return created;
  for (const auto& migration : migrations) {
    auto applied = is_applied(connection, migration.version);
    if (!applied) return std::unexpected(applied.error());
    if (*applied) continue;
    auto outcome = connection.in_transaction([&]() -> StorageResult<void> {
      if (auto ran = connection.execute(migration.sql); !ran) return ran;
      auto record = connection.prepare(kRecordApplied);
      if (!record) return std::unexpected(record.error());
      record->bind(1, migration.version);
      return record->run();
    });
    if (!outcome) return outcome;
  }
  return {};
}

StorageResult<void> run_migrations(Connection& connection) { return run_migrations(connection, schema_migrations()); }

}  // namespace norvanta::storage
