#pragma once
// Opening a test database and asking it what it holds, for the storage tests that work on the
// database file and its write-ahead log directly.

#include "storage/database.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvanta::storage {

inline constexpr std::int64_t kMiB = 1024 * 1024;

inline std::unique_ptr<Connection> must_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

// The first column of the first row of `sql`; throws with the library's text when it fails.
inline std::int64_t integer(Connection& conn, std::string_view sql) {
  auto statement = conn.prepare(sql);
  if (!statement || !statement->step().value_or(false)) {
    throw std::runtime_error("query failed: " + conn.last_error_text());
  }
  return statement->column_int64(0);
}

inline bool integrity_ok(Connection& conn) {
  return integer(conn, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'") == 1;
}

// The database as a crash would leave it now: its file and its log copied (not the log's index, so
// that opening the copy recovers from the log).
inline std::unique_ptr<Connection> open_as_after_a_crash(const std::filesystem::path& path,
                                                         const std::filesystem::path& into) {
  const auto copy = into / path.filename();
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path.string() + "-wal", copy.string() + "-wal");
  return must_open(copy);
}

// A wal hook (`sqlite3_wal_hook`) that keeps the log's length in pages after the last commit, as
// SQLite reports it, in the int it is given.
inline int log_pages_after_commit(void* pages, sqlite3*, const char*, int count) {
  *static_cast<int*>(pages) = count;
  return SQLITE_OK;
}

}  // namespace norvanta::storage
