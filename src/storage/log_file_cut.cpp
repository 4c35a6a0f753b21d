#include "storage/log_file_cut.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace norvanta::storage {
namespace {

constexpr std::int64_t kLogHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
constexpr int kIndexRegionBytes = 32768;
constexpr std::size_t kIndexHeaderBytes = 48;

// What the wal-index header says of the log: native byte order, the page size at offset 14 (1 for
// 65536), the frames in use at 16, and at 32 the log header's salts as that header holds them.
// After the header's two copies, at 96, the checkpoint's count of frames copied to the database.
struct LogIndexHeader {
  std::int64_t page_bytes = 0;
  std::uint32_t frames = 0;
  std::array<unsigned char, 8> salts{};
  std::uint32_t frames_copied = 0;
};

StorageError failure(const std::string& what) { return StorageError::database(what); }
StorageError failure(const std::string& what, int rc) { return failure(what + ": " + sqlite3_errstr(rc)); }

// The header's two copies are written only under the write lock, so while it is held they agree.
StorageResult<LogIndexHeader> read_index_header(sqlite3* connection) {
  sqlite3_file* database = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &database) != SQLITE_OK ||
      database == nullptr || database->pMethods == nullptr || database->pMethods->iVersion < 2) {
    return std::unexpected(failure("the database file has no shared memory"));
  }
  void volatile* region = nullptr;
  if (const int rc = database->pMethods->xShmMap(database, 0, kIndexRegionBytes, 0, &region); rc != SQLITE_OK) {
    return std::unexpected(failure("the log's index could not be mapped", rc));
  }
  if (region == nullptr) return std::unexpected(failure("the log's index is not there"));
  std::array<unsigned char, 2 * kIndexHeaderBytes + 4> copies{};
  std::memcpy(copies.data(), const_cast<const void*>(region), copies.size());
  constexpr std::size_t kIsInit = 12;
  if (std::memcmp(copies.data(), copies.data() + kIndexHeaderBytes, kIndexHeaderBytes) != 0 || copies[kIsInit] != 1) {
    return std::unexpected(failure("the log's index header is not settled"));
  }
  std::uint16_t page = 0;
  LogIndexHeader header;
  std::memcpy(&page, copies.data() + 14, sizeof page);
  std::memcpy(&header.frames, copies.data() + 16, sizeof header.frames);
  std::memcpy(header.salts.data(), copies.data() + 32, header.salts.size());
  std::memcpy(&header.frames_copied, copies.data() + 2 * kIndexHeaderBytes, sizeof header.frames_copied);
  header.page_bytes = page == 1 ? 65536 : page;
  if (header.page_bytes < 512 || (header.page_bytes & (header.page_bytes - 1)) != 0) {
    return std::unexpected(failure("the log's index names no page size"));
  }
  return header;
}

StorageResult<sqlite3_file*> log_file_of(sqlite3* connection) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr) {
    return std::unexpected(failure("the log file is not open"));
  }
  return log;
}

// Makes sure the log header at the file's start cannot bring back frames the cut leaves behind.
StorageResult<void> settle_log_header(sqlite3_file* log, const LogIndexHeader& index) {
  std::array<unsigned char, kLogHeaderBytes> header{};
  const int read = log->pMethods->xRead(log, header.data(), static_cast<int>(header.size()), 0);
  if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ) return std::unexpected(failure("reading the log header", read));
  if (index.frames > 0) {
    // Frames in use: their writer wrote (and synced) the header of this run of the log first.
    if (std::memcmp(header.data() + 16, index.salts.data(), index.salts.size()) != 0) {
      return std::unexpected(failure("the log header is not the log's current one"));
    }
    return {};
  }
  const std::array<unsigned char, kLogHeaderBytes> cleared{};
  if (header == cleared) return {};
  // An earlier run's header, the log started over since: cleared on disk before anything is cut.
  if (const int rc = log->pMethods->xWrite(log, cleared.data(), static_cast<int>(cleared.size()), 0); rc != SQLITE_OK) {
    return std::unexpected(failure("clearing the log header", rc));
  }
  if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return std::unexpected(failure("syncing the log header", rc));
  }
  return {};
}

// Under the write lock: cuts up to a chunk from the end of the log file, never below its floor.
StorageResult<void> cut_under_write_lock(sqlite3* connection, LogCutSizes sizes, LogCut& outcome) {
  auto index = read_index_header(connection);
  if (!index) return std::unexpected(index.error());
  auto log = log_file_of(connection);
  if (!log) return std::unexpected(log.error());
  sqlite3_int64 size = 0;
  if (const int rc = (*log)->pMethods->xFileSize(*log, &size); rc != SQLITE_OK) {
    return std::unexpected(failure("the log file's size", rc));
  }
  const std::int64_t in_use =
      index->frames == 0 ? 0 : kLogHeaderBytes + std::int64_t{index->frames} * (index->page_bytes + kFrameHeaderBytes);
  outcome.bytes_before = outcome.bytes_after = size;
  outcome.floor_bytes = std::max(sizes.kept_bytes, in_use);
  if (size <= outcome.floor_bytes) return {};
  if (auto settled = settle_log_header(*log, *index); !settled) return settled;
  const std::int64_t cut_to = std::max<std::int64_t>(outcome.floor_bytes, size - sizes.chunk_bytes);
  if (const int rc = (*log)->pMethods->xTruncate(*log, cut_to); rc != SQLITE_OK) {
    return std::unexpected(failure("cutting the log file", rc));
  }
  outcome.bytes_after = cut_to;
  return {};
}

}  // namespace

StorageResult<bool> log_copied_in_full(Connection& connection) {
  bool copied = false;
  auto ran = connection.in_write_step(
      [&]() -> StorageResult<void> {
        auto index = read_index_header(connection.raw());
        if (!index) return std::unexpected(index.error());
        copied = index->frames_copied == index->frames;
        return {};
      },
      std::chrono::milliseconds(0));
  if (!ran) return std::unexpected(ran.error());
  return *ran && copied;
}

StorageResult<LogCut> cut_log_file_once(Connection& connection, LogCutSizes sizes, std::chrono::milliseconds patience) {
  LogCut outcome;
  auto ran = connection.in_write_step([&] { return cut_under_write_lock(connection.raw(), sizes, outcome); }, patience);
  if (!ran) return std::unexpected(ran.error());
  outcome.had_lock = *ran;
  return outcome;
}

}  // namespace norvanta::storage
