#include "storage/database_file_room.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

namespace norvanta::storage {
namespace {

// The system layer takes at most 128 KiB in one write (it cuts the length to 17 bits).
constexpr std::int64_t kZerosPerWrite = 64 * 1024;

StorageError failure(const std::string& what, int rc) {
  return StorageError::database(what + ": " + sqlite3_errstr(rc));
}

StorageResult<sqlite3_file*> database_file_of(Connection& connection) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::unexpected(StorageError::database("the database file is not open"));
  }
  return file;
}

}  // namespace

StorageResult<void> write_room_ahead(Connection& connection, std::int64_t pages_ahead) {
  auto file = database_file_of(connection);
  if (!file) return std::unexpected(file.error());
  auto page_bytes = query_integer(connection, "PRAGMA page_size");
  if (!page_bytes) return std::unexpected(page_bytes.error());
  auto latest = query_integer(connection, "PRAGMA page_count");
  if (!latest) return std::unexpected(latest.error());
  sqlite3_int64 size = 0;
  if (const int rc = (*file)->pMethods->xFileSize(*file, &size); rc != SQLITE_OK) {
    return std::unexpected(failure("the database file's size", rc));
  }
  const std::int64_t to = (*latest + pages_ahead) * *page_bytes;
  if (to <= size) return {};
  static const std::vector<char> zeros(kZerosPerWrite);
  for (std::int64_t offset = size; offset < to; offset += kZerosPerWrite) {
    const int bytes = static_cast<int>(std::min(kZerosPerWrite, to - offset));
    if (const int rc = (*file)->pMethods->xWrite(*file, zeros.data(), bytes, offset); rc != SQLITE_OK) {
      return std::unexpected(failure("writing room in the database file", rc));
    }
  }
  if (const int rc = (*file)->pMethods->xSync(*file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return std::unexpected(failure("syncing room in the database file", rc));
  }
  return {};
}

}  // namespace norvanta::storage
