#include "storage/migrations.hpp"

namespace norvanta::storage {
namespace {

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT (datetime('now')))";
constexpr std::string_view kCurrentVersion = "SELECT COALESCE(MAX(version), 0) FROM schema_migrations";
constexpr std::string_view kRecordApplied = "INSERT INTO schema_migrations (version) VALUES (?1)";

// The highest recorded version; an unreadable one counts as 0, so every script is tried again
// (the scripts' IF NOT EXISTS makes that harmless for tables and indexes).
std::int64_t current_version(Connection& connection) {
  auto stmt = connection.prepare(kCurrentVersion);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int64(0);
}

}  // namespace

StorageResult<void> run_migrations(Connection& connection, std::span<const Migration> migrations) {
  if (auto created = connection.execute(kCreateBookkeeping); !created) return created;
  const std::int64_t current = current_version(connection);
  for (const auto& migration : migrations) {
    if (migration.version <= current) continue;
    // The script and its version row commit together: a script that fails part-way leaves
    // nothing behind, and the next open runs it again from the start.
    auto outcome = connection.in_write_transaction([&]() -> StorageResult<void> {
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
